// Tests of the model-file readers: the dequantizers against the `gguf` Python package, GGUF and
// safetensors files written by other tools, truncated and hostile files, the safetensors writer,
// and the real model file that CI fetches.
//
// The reference data comes from tests/cpp/engine_fixtures/make_quant_blocks.py, run once per test
// binary into a temporary folder. Without python3 and the gguf package those tests fail.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "service/engine/dequantize.hpp"
#include "service/engine/file_error.hpp"
#include "service/engine/gguf.hpp"
#include "service/engine/mapped_file.hpp"
#include "service/engine/safetensors.hpp"

namespace orvel_engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Used both as the last part of the model's path and as the name given to the parser for its
// errors.
const char* const kModelName = "SmolLM2-135M-Instruct.Q4_1.gguf";

// ---- helpers ------------------------------------------------------------------------------------

Bytes read_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty vector and no error, so callers have to check the
  // size they get.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> read_floats(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  // Rounds down to whole floats: 10 bytes give 2 values and the last 2 bytes are dropped. The
  // bytes are copied because a byte buffer may not be read through a float pointer, and they are
  // taken in the machine's own byte order.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Runs the fixture script with `arguments`; gives "" or why it failed.
std::string run_script(const std::string& arguments) {
  // The script's path is quoted here, but `arguments` reaches the shell as it is, so callers put
  // quotes around their own paths.
  const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/cpp/engine_fixtures/make_quant_blocks.py";
  const int status = std::system(("python3 '" + script + "' " + arguments).c_str());
  if (status == 0) return "";
  // `std::system` gives a wait status, not an exit code. A shell that cannot find python3 exits
  // with 127, which arrives as 32512 and is turned back by WEXITSTATUS. Death by a signal, or a
  // shell that could not be started, takes the other branch.
  const std::string how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                            : "ended with wait status " + std::to_string(status);
  return "`python3 make_quant_blocks.py " + arguments + "` " + how +
         "; these tests need python3 with the numpy and gguf packages";
}

// Equal bit for bit, except that any NaN matches any NaN (the package's f16 conversion may quiet
// a signalling NaN). Reports the first few differences rather than every one.
void expect_same_floats(const std::vector<float>& actual, const float* expected, std::size_t count) {
  // Stops before the loop can index past the shorter side. An ASSERT leaves just this helper, so
  // the calling test goes on after it.
  ASSERT_EQ(actual.size(), count);
  int reported = 0;
  std::size_t differences = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Comparing bytes tells -0 from 0, which `==` would not. NaNs are handled first because their
    // payload bits may differ; a NaN on one side alone still counts as a difference.
    const bool same = std::isnan(actual[i]) ? std::isnan(expected[i])
                                            : std::memcmp(&actual[i], &expected[i], sizeof(float)) == 0;
    if (same) continue;
    ++differences;
    if (reported++ < 5) ADD_FAILURE() << "value " << i << ": got " << actual[i] << ", expected " << expected[i];
  }
  // Gives the full count once, so a tensor that is wrong throughout shows five values and a total,
  // not thousands of lines.
  EXPECT_EQ(differences, 0u);
}

void expect_same_floats(const std::vector<float>& actual, const std::vector<float>& expected) {
  expect_same_floats(actual, expected.data(), expected.size());
}

// Serves both file classes, since each offers `read_f32` and tensors that know their `elements`.
// Tests that ignore the result call it to make the reader go through the tensor's data.
template <class File, class Tensor>
std::vector<float> read_tensor(const File& file, const Tensor& tensor) {
  std::vector<float> values(tensor.elements);
  file.read_f32(tensor, values.data());
  return values;
}

// The folder the fixture script writes into, made and removed with the test binary.
struct Fixtures {
  // The constructor keeps the script's failure as text and does not throw, so each test that needs
  // the fixtures can report the reason itself.
  fs::path folder;
  std::string failure;

  Fixtures() {
    // The process id keeps two runs of the binary at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("engine_files_test." + std::to_string(::getpid()));
    failure = run_script("'" + folder.string() + "'");
  }
  ~Fixtures() {
    // With an error code passed in, a failed removal is dropped and not thrown out of a
    // destructor, which would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Fixtures& fixtures() {
  // Made on the first call, so a run filtered to tests without fixtures never starts python3.
  // Later calls get the same object, and it is destroyed when the process exits.
  static const Fixtures made;
  return made;
}

// Tests that read the fixtures; each fails at once when the script could not make them.
class Generated : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test's body from running, so the bodies can take the
  // fixture files as made.
  void SetUp() override { ASSERT_EQ(fixtures().failure, ""); }
  static fs::path fixture(const std::string& name) { return fixtures().folder / name; }
};

// Expects `parse` to throw a FileError whose text starts with the file's name and contains
// `message`.
template <class Parse>
void expect_refused(Parse parse, const std::string& file, const std::string& message) {
  // An exception other than FileError is not caught here. It passes through to GoogleTest, which
  // fails the test, so a reader that throws the wrong type is noticed too.
  try {
    parse();
    ADD_FAILURE() << "accepted; expected a FileError containing: " << message;
  } catch (const FileError& error) {
    const std::string text = error.what();
    // `rfind` with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" check. The colon and space are part of it.
    EXPECT_EQ(text.rfind(file + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(message), std::string::npos) << text;
  }
}

// ---- tensor types and dequantization -------------------------------------------------------------

struct TypeCase {
  // `elements` and `bytes` describe one block, the smallest unit of a type that can be decoded on
  // its own.
  TensorType type;
  const char* name;
  std::size_t elements;
  std::size_t bytes;
};

// The plain types are blocks of a single value. For the others the size of a row follows from the
// block: 64 values of Q4_0 are 2 blocks of 18 bytes, so 36 bytes. The names also pick the fixture
// files in the dequantizer test, so they must match what the script writes.
const TypeCase kTypes[] = {
    {TensorType::F32, "F32", 1, 4},       {TensorType::F16, "F16", 1, 2},       {TensorType::BF16, "BF16", 1, 2},
    {TensorType::Q4_0, "Q4_0", 32, 18},   {TensorType::Q4_1, "Q4_1", 32, 20},   {TensorType::Q5_0, "Q5_0", 32, 22},
    {TensorType::Q5_1, "Q5_1", 32, 24},   {TensorType::Q8_0, "Q8_0", 32, 34},   {TensorType::Q4_K, "Q4_K", 256, 144},
    {TensorType::Q5_K, "Q5_K", 256, 176}, {TensorType::Q6_K, "Q6_K", 256, 210},
};

TEST(TensorTypes, SupportedTypesHaveGgmlSizesAndNames) {
  for (const TypeCase& type : kTypes) {
    SCOPED_TRACE(type.name);
    EXPECT_TRUE(supported(static_cast<std::uint32_t>(type.type)));
    EXPECT_EQ(block_elements(type.type), type.elements);
    EXPECT_EQ(block_bytes(type.type), type.bytes);
    EXPECT_STREQ(type_name(type.type), type.name);
  }
}

TEST(TensorTypes, OtherIdsAreUnsupportedButNamedWhereGgmlNamesThem) {
  // The ids lie between and beyond the supported ones, up to the largest 32-bit value. For an id
  // that cannot be read, `block_elements` has to give 0, and code that divides by it must check
  // `supported` first.
  for (std::uint32_t id : {4u, 9u, 10u, 11u, 15u, 16u, 28u, 31u, 39u, 41u, 42u, 1000u, 0xffffffffu}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(supported(id));
    EXPECT_EQ(block_elements(static_cast<TensorType>(id)), 0u);
  }
  // A name is known for some types that cannot be read, so that a refusal can tell the user which
  // type the file has. An id without a name gives "unknown" and not a null pointer.
  EXPECT_STREQ(type_name(static_cast<TensorType>(16)), "IQ2_XXS");
  EXPECT_STREQ(type_name(static_cast<TensorType>(39)), "MXFP4");
  EXPECT_STREQ(type_name(static_cast<TensorType>(42)), "unknown");
}

// The results are bit-exact: the package computes in f32 with each product and sum rounded in the
// same order as GGML's reference, as dequantize() does. F16 and BF16 cover every bit pattern.
TEST_F(Generated, DequantizersMatchTheGgufPackage) {
  for (const TypeCase& type : kTypes) {
    SCOPED_TRACE(type.name);
    const Bytes blocks = read_bytes(fixture(std::string("blocks/") + type.name + ".bin"));
    const std::vector<float> expected = read_floats(fixture(std::string("blocks/") + type.name + ".f32"));
    // A missing fixture reads as an empty vector. Without this check the sizes below would agree
    // at 0 and the comparison would pass having compared nothing.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.size() % type.elements, 0u);
    // Ties the two files together before `dequantize` gets bare pointers: 512 values of Q4_0 need
    // 512 / 32 * 18 = 288 bytes. A shorter block file would be read past its end.
    ASSERT_EQ(blocks.size(), expected.size() / type.elements * type.bytes);
    std::vector<float> values(expected.size());
    dequantize(type.type, blocks.data(), values.size(), values.data());
    expect_same_floats(values, expected);
  }
}

// ---- GGUF ----------------------------------------------------------------------------------------

TEST_F(Generated, GgufWrittenByTheGgufPackageReadsBack) {
  // The parser gets a bare pointer and a size. The mapping is declared first, so it is destroyed
  // last and the bytes stay mapped while `file` is in use.
  const MappedFile mapped = MappedFile::open(fixture("fixture.gguf").string());
  const GgufFile file = GgufFile::parse(mapped.data(), mapped.size(), "fixture.gguf");
  EXPECT_EQ(file.version(), 3u);

  EXPECT_EQ(file.string("general.architecture"), "llama");
  // 64 differs from the 32 that applies when the key is absent, so the offsets checked further
  // down show that the key is honoured.
  EXPECT_EQ(file.integer("general.alignment"), 64);
  EXPECT_EQ(file.integer("test.u8"), 200);
  EXPECT_EQ(file.integer("test.i8"), -100);
  EXPECT_EQ(file.integer("test.u16"), 60000);
  EXPECT_EQ(file.integer("test.i16"), -30000);
  // Above the largest signed 32-bit value: read as signed, it would come back as -294967296.
  EXPECT_EQ(file.integer("test.u32"), 4000000000);
  EXPECT_EQ(file.integer("test.i32"), -2000000000);
  EXPECT_EQ(file.integer("test.i64"), -(std::int64_t(1) << 40));
  EXPECT_EQ(file.integer("test.u64"), std::nullopt) << "2^64 - 1 does not fit in int64";
  // The same key is readable as a double, though rounded. Neither the stored value nor the literal
  // fits in 53 bits, and both become 2^64.
  EXPECT_EQ(file.number("test.u64"), 18446744073709551615.0);
  EXPECT_EQ(file.number("test.i16"), -30000.0);
  // Exact comparison works because 0.5 has an exact f32 form. The 0.1 below has none, so it is
  // stored as f64 to compare equal.
  EXPECT_EQ(file.number("test.f32"), 0.5);
  EXPECT_EQ(file.number("test.f64"), 0.1);
  EXPECT_EQ(file.boolean("test.bool"), true);
  EXPECT_EQ(file.string("test.string"), "h\xc3\xa9llo");
  EXPECT_TRUE(file.has("test.strings"));
  EXPECT_FALSE(file.has("test.missing"));

  // An array of strings is returned by pointer, null when the key is missing or of another kind,
  // so it is checked before it is read.
  ASSERT_NE(file.strings("test.strings"), nullptr);
  EXPECT_EQ(*file.strings("test.strings"), (std::vector<std::string>{"a", "", "\xc3\xbc"}));
  EXPECT_EQ(file.integers("test.i32s"), (std::vector<std::int64_t>{1, -2, 3}));
  EXPECT_EQ(file.numbers("test.i32s"), (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(file.numbers("test.f32s"), (std::vector<double>{0.25, 1.5}));
  EXPECT_EQ(file.numbers("test.f64s"), (std::vector<double>{0.1, -2.0}));
  // One element that does not fit refuses the whole array; the 1 before it is not handed back
  // alone. As doubles both elements are exact, since 2^63 is a power of two.
  EXPECT_EQ(file.integers("test.u64s"), std::nullopt) << "2^63 does not fit in int64";
  EXPECT_EQ(file.numbers("test.u64s"), (std::vector<double>{1, 9223372036854775808.0}));

  // A value of another kind, or a scalar asked for as an array (and back), is not there.
  EXPECT_EQ(file.integer("test.string"), std::nullopt);
  EXPECT_EQ(file.string("test.u8"), std::nullopt);
  // Conversions go one way at most: integers can be read as numbers, as with "test.i32s" above,
  // but floats are not read as integers, and booleans and integers do not stand in for each other.
  EXPECT_EQ(file.number("test.bool"), std::nullopt);
  EXPECT_EQ(file.boolean("test.u8"), std::nullopt);
  EXPECT_EQ(file.integer("test.i32s"), std::nullopt);
  EXPECT_EQ(file.strings("test.string"), nullptr);
  EXPECT_EQ(file.integers("test.bools"), std::nullopt);
  EXPECT_EQ(file.integers("test.f32s"), std::nullopt);
  EXPECT_EQ(file.string("test.missing"), std::nullopt);

  struct Expected {
    const char* name;
    std::vector<std::uint64_t> dims;
    TensorType type;
  };
  // The first dimension is the length of a row, so it must be a whole number of blocks. `{64, 2}`
  // in Q8_0 is 2 rows of 2 blocks, 4 * 34 = 136 bytes. The list is in the order of the file, which
  // the loop relies on.
  const Expected expected[] = {
      {"f32.weight", {4, 3, 2}, TensorType::F32},    {"f16.weight", {4, 2}, TensorType::F16},
      {"bf16.weight", {2, 3}, TensorType::BF16},     {"q8_0.weight", {64, 2}, TensorType::Q8_0},
      {"q4_1.weight", {32, 1}, TensorType::Q4_1},    {"q4_k.weight", {256, 1}, TensorType::Q4_K},
      {"q6_k.weight", {256, 1}, TensorType::Q6_K},
  };
  ASSERT_EQ(file.tensors().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const GgufTensor& tensor = file.tensors()[i];
    EXPECT_EQ(tensor.name, expected[i].name);
    EXPECT_EQ(tensor.dims, expected[i].dims);
    EXPECT_EQ(tensor.type, expected[i].type);
    EXPECT_EQ(tensor.offset % 64, 0u);
    // Comparing addresses shows that `find` hands out the element of `tensors()` itself, not a
    // copy.
    EXPECT_EQ(file.find(expected[i].name), &tensor);
    expect_same_floats(read_tensor(file, tensor), read_floats(fixture(std::string("fixture.gguf.") + tensor.name + ".f32")));
  }
  EXPECT_EQ(file.find("missing.weight"), nullptr);
}

// Bytes of a GGUF file, field by field.
struct GgufBytes {
  // Each method appends and returns the object, so a file is written as one chain in the order of
  // its fields. Nothing is checked: counts, lengths and types go in as given, which is what lets
  // the cases below contradict themselves.
  Bytes bytes;

  GgufBytes& u8(std::uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  GgufBytes& u32(std::uint32_t value) {
    // Lowest byte first, whatever the machine's own order: 3 is written as 03 00 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(value >> (8 * i)));
    return *this;
  }
  GgufBytes& u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(value >> (8 * i)));
    return *this;
  }
  GgufBytes& text(const std::string& value) {
    // A string is its length in 8 bytes and then its characters, with no terminator, so "s" takes
    // 9 bytes.
    u64(value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  GgufBytes& header(std::uint64_t tensors, std::uint64_t keys, std::uint32_t version = 3) {
    bytes.insert(bytes.end(), {'G', 'G', 'U', 'F'});
    // The fixed part is 24 bytes: 4 of magic, 4 of version and two counts of 8. The counts are
    // promises that the caller has to keep, or break, with the calls that follow.
    return u32(version).u64(tensors).u64(keys);
  }
  // The 4 between the key and the value is the type id that announces a u32.
  GgufBytes& key_u32(const std::string& key, std::uint32_t value) { return text(key).u32(4).u32(value); }
  // `offset` counts from the start of the tensor data, so the first tensor has 0 wherever the
  // header ends. `type` is a plain number and not a TensorType, so that ids outside the enum can
  // be written.
  GgufBytes& tensor(const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
    text(name).u32(std::uint32_t(dims.size()));
    for (std::uint64_t dim : dims) u64(dim);
    return u32(type).u64(offset);
  }
  // Pads to `alignment` and appends `size` bytes of tensor data.
  GgufBytes& data(std::size_t size, std::size_t alignment = 32) {
    // Goes last in a chain, because the padding depends on all that was written before. After 74
    // bytes of header with alignment 32, (74 + 31) / 32 * 32 = 96, and 16 bytes of data make the
    // file 112 bytes long.
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment + size, 0);
    return *this;
  }
};

// 1152921504606846976, the number the two count messages below spell out. No file could hold so
// many entries, so a reader must refuse the count before it reserves memory for it.
const std::uint64_t kHuge = std::uint64_t(1) << 60;
constexpr std::uint32_t kF32 = 0, kQ8_0 = 8;

struct Hostile {
  // Names the case in the trace when an expectation fails.
  const char* what;
  Bytes bytes;
  std::string message;  // "" when the bytes are valid
};

// The damaged files, with a few valid ones among them that sit close to a limit, so that a check
// made too strict fails as well as one made too loose. Each message is a part of the expected
// text, enough to show that the file was refused for this reason and not for some other.
std::vector<Hostile> hostile_ggufs() {
  using G = GgufBytes;
  // Several sizes are chosen to wrap. 2^32 * 2^32 is 0 in 64 bits, and 2^62 floats of 4 bytes are
  // 2^64 bytes, again 0. The offset `~31` is 2^64 - 32, a multiple of 32, and added to data that
  // starts at 64 it wraps to 32, inside the file. The row of 31 values has 31 * 32 = 992 in all,
  // which is 31 whole blocks, so a check of the total alone would let it through.
  return {
      {"valid", G().header(1, 1).key_u32("a", 1).tensor("t", {4}, kF32, 0).data(16).bytes, ""},
      {"no tensors, no padding", G().header(0, 1).key_u32("a", 1).bytes, ""},
      {"empty", {}, "ends inside the header"},
      {"other magic", G().u32(0x4c4d4747).u32(3).u64(0).u64(0).bytes, "is not a GGUF file"},
      {"version 1", G().header(0, 0, 1).bytes, "GGUF version 1, which orvel-local does not read"},
      {"version 4", G().header(0, 0, 4).bytes, "GGUF version 4"},
      {"big-endian", G().header(0, 0, 0x03000000).bytes, "big-endian"},
      {"2^60 tensors", G().header(kHuge, 0).data(64).bytes, "claims 1152921504606846976 tensors"},
      {"2^60 keys", G().header(0, kHuge).data(64).bytes, "claims 1152921504606846976 metadata keys"},
      {"key longer than the file", G().header(0, 1).u64(kHuge).u32(4).u32(0).bytes, "ends inside a metadata key"},
      {"string longer than the file", G().header(0, 1).text("s").u32(8).u64(~std::uint64_t(0)).bytes,
       "ends inside the metadata value of \"s\""},
      {"2^61 array elements", G().header(0, 1).text("a").u32(9).u32(4).u64(kHuge * 2).u32(0).bytes,
       "elements in the array \"a\""},
      {"array of arrays", G().header(0, 1).text("a").u32(9).u32(9).u64(1).u32(4).u64(1).u32(0).bytes, "array of arrays"},
      {"unknown value type", G().header(0, 1).text("a").u32(13).u32(0).bytes, "the unknown type 13"},
      {"bool of 2", G().header(0, 1).text("b").u32(7).u8(2).bytes, "neither 0 nor 1"},
      {"duplicate key", G().header(0, 2).key_u32("a", 1).key_u32("a", 2).bytes, "the metadata key \"a\" twice"},
      {"alignment 48", G().header(1, 1).key_u32("general.alignment", 48).tensor("t", {4}, kF32, 0).data(16, 16).bytes,
       "general.alignment is not a power of two"},
      {"alignment 0", G().header(0, 1).key_u32("general.alignment", 0).bytes, "general.alignment is not a power of two"},
      {"alignment as text", G().header(0, 1).text("general.alignment").u32(8).text("32").bytes,
       "general.alignment is not a power of two"},
      {"alignment 16", G().header(2, 1).key_u32("general.alignment", 16).tensor("t", {4}, kF32, 0)
                           .tensor("u", {4}, kF32, 16).data(32, 16).bytes, ""},
      {"5 dims", G().header(1, 0).tensor("t", {1, 1, 1, 1, 1}, kF32, 0).data(4).bytes, "has 5 dimensions"},
      {"dims overflow", G().header(1, 0).tensor("t", {1ull << 32, 1ull << 32, 1ull << 32}, kF32, 0).data(4).bytes,
       "tensor \"t\" has too many elements"},
      {"bytes overflow", G().header(1, 0).tensor("t", {1ull << 62}, kF32, 0).data(4).bytes,
       "tensor \"t\" has too many elements"},
      {"data past the end", G().header(1, 0).tensor("t", {8}, kF32, 0).data(16).bytes, "past the end of the file"},
      {"offset past the end", G().header(1, 0).tensor("t", {4}, kF32, 1024).data(16).bytes, "past the end of the file"},
      {"offset wraps around", G().header(1, 0).tensor("t", {4}, kF32, ~std::uint64_t(31)).data(16).bytes,
       "past the end of the file"},
      {"misaligned offset", G().header(1, 0).tensor("t", {1}, kF32, 4).data(16).bytes,
       "starts at offset 4, not a multiple of the alignment 32"},
      {"unknown tensor type", G().header(1, 0).tensor("t", {4}, 99, 0).data(16).bytes, "has the unknown type 99"},
      {"row not whole blocks", G().header(1, 0).tensor("t", {31, 32}, kQ8_0, 0).data(1088).bytes,
       "rows of 31 values, not a multiple of the 32-value blocks of Q8_0"},
      {"duplicate tensor", G().header(2, 0).tensor("t", {4}, kF32, 0).tensor("t", {4}, kF32, 32).data(48).bytes,
       "two tensors named \"t\""},
      {"no data section", G().header(1, 0).tensor("t", {0}, kF32, 0).bytes, "ends before its tensor data"},
  };
}

// A file without tensors may end right after its header, but one with a tensor must reach the
// padded start of the data, even when that tensor has no elements. The list holds a case for each.
TEST(GgufHostile, DamagedOrHostileHeadersAreRefusedWithTheirReason) {
  for (const Hostile& test : hostile_ggufs()) {
    SCOPED_TRACE(test.what);
    auto parse = [&] { return GgufFile::parse(test.bytes.data(), test.bytes.size(), "model.gguf"); };
    if (test.message.empty()) {
      const GgufFile file = parse();
      // Accepting the header is not enough: the tensors' data is read as well, so a wrong offset
      // in an accepted file shows up here.
      for (const GgufTensor& tensor : file.tensors()) read_tensor(file, tensor);
    } else {
      expect_refused(parse, "model.gguf", test.message);
    }
  }
}

TEST(GgufHostile, AnUnsupportedTypeNamesTheTensorTheTypeAndWhatIsRead) {
  // Id 16 has a name but no decoder, which is the case where the message can say most.
  const Bytes bytes = GgufBytes().header(1, 0).tensor("blk.0.attn_q.weight", {256}, 16, 0).data(66).bytes;
  try {
    GgufFile::parse(bytes.data(), bytes.size(), "model.gguf");
    FAIL() << "accepted";
  } catch (const FileError& error) {
    // The whole text is compared, including the list of readable types in its order. Supporting
    // another type means changing this string along with `kTypes` and the list of unsupported ids.
    EXPECT_STREQ(error.what(),
                 "model.gguf: tensor \"blk.0.attn_q.weight\" has type IQ2_XXS (16), which orvel-local does not read; "
                 "it reads F32, F16, BF16, Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, Q4_K, Q5_K, Q6_K");
  }
}

// Every prefix of a valid file is refused or parses; one that parses holds all the tensors' data.
// (Each prefix is its own allocation of its exact size, so AddressSanitizer sees any read past it.)
template <class File>
void check_prefixes(const Bytes& whole, std::uint64_t data_end) {
  // Runs from the empty prefix to the whole file, both included. Every step copies and parses a
  // prefix, so the work grows with the square of the file's size and the fixtures have to stay
  // small.
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    const Bytes prefix(whole.begin(), whole.begin() + std::ptrdiff_t(size));
    try {
      const File file = File::parse(prefix.data(), prefix.size(), "prefix");
      // Both directions are checked against `data_end`. A shorter prefix that parses means a
      // missing bounds check, and a longer one that is refused means a check that asks for bytes
      // no tensor needs.
      EXPECT_GE(size, data_end) << "a prefix missing tensor data parsed";
      for (const auto& tensor : file.tensors()) read_tensor(file, tensor);
    } catch (const FileError&) {
      // Catches FileError alone, so any other exception on a cut file fails the test.
      EXPECT_LT(size, data_end) << "a prefix holding every tensor was refused";
    }
  }
}

template <class File>
std::uint64_t data_end(const Bytes& whole) {
  const File file = File::parse(whole.data(), whole.size(), "whole");
  std::uint64_t end = 0;
  // Takes the largest end, so the tensors may lie in any order, and gives 0 when there are none.
  // `tensor.offset` counts from the start of the file here, unlike the offset stored in a GGUF
  // header, and so the result can be compared with a prefix's size.
  for (const auto& tensor : file.tensors()) end = std::max(end, tensor.offset + tensor.bytes);
  return end;
}

TEST_F(Generated, EveryPrefixOfAGgufFileIsRefusedOrParsed) {
  const Bytes whole = read_bytes(fixture("fixture.gguf"));
  // The end of the data is passed, not the file's size, so bytes after the last tensor may be cut
  // off without a refusal.
  check_prefixes<GgufFile>(whole, data_end<GgufFile>(whole));
}

TEST_F(Generated, EveryPrefixOfASafetensorsFileIsRefusedOrParsed) {
  const Bytes whole = read_bytes(fixture("fixture.safetensors"));
  // In this fixture the last tensor ends with the file, so no proper prefix may parse.
  ASSERT_EQ(data_end<SafetensorsFile>(whole), whole.size());
  check_prefixes<SafetensorsFile>(whole, whole.size());
}

// ---- the real model ------------------------------------------------------------------------------

fs::path model_path() {
  const char* home = std::getenv("HOME");
  // Without HOME the path becomes relative to the current folder. The null check is needed because
  // a path cannot be built from a null pointer.
  return fs::path(home == nullptr ? "" : home) / ".cache/orvel-local/models" / kModelName;
}

std::vector<std::string> read_tokens(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  std::vector<std::string> tokens;
  // Each token is a length of 4 bytes followed by that many characters: "ab" moves `at` on by 6.
  // The loop ends when fewer than 4 bytes are left for another length.
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    std::uint32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    // Built with an explicit length, so a zero byte inside a token is kept and does not cut it
    // short.
    tokens.emplace_back(reinterpret_cast<const char*>(bytes.data()) + at + 4, length);
    at += 4 + length;
  }
  return tokens;
}

// Rows `rows` (each dims[0] values) of the tensor equal the package's.
void expect_rows(const GgufFile& file, const std::string& name, const std::vector<std::size_t>& rows) {
  SCOPED_TRACE(name);
  const GgufTensor* tensor = file.find(name);
  ASSERT_NE(tensor, nullptr);
  const std::vector<float> values = read_tensor(file, *tensor);
  // The sample holds just the chosen rows, one after the other, so row `i` of it belongs to row
  // `rows[i]` of the tensor.
  const std::vector<float> expected = read_floats(fixtures().folder / ("sample." + name + ".f32"));
  const std::size_t row = tensor->dims[0];
  // Fails when the rows asked for here and those given to the script with `--sample` differ in
  // number. It also keeps the pointer passed below within `expected`.
  ASSERT_EQ(expected.size(), rows.size() * row);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(rows[i]));
    // With rows {0, 1, 1000, 49151} of 576 values, i = 2 compares the tensor's values from 1000 *
    // 576 = 576000 on with the sample's from 2 * 576 = 1152 on.
    const std::vector<float> got(values.begin() + std::ptrdiff_t(rows[i] * row), values.begin() + std::ptrdiff_t((rows[i] + 1) * row));
    expect_same_floats(got, expected.data() + i * row, row);
  }
}

// CI fetches the model, so its absence is a failure, not a reason to skip.
TEST_F(Generated, TheRealModelReadsAsTheGgufPackageReadsIt) {
  const fs::path path = model_path();
  ASSERT_TRUE(fs::exists(path)) << path << " is missing; fetch it before running these tests";
  // A second run of the script, into the folder the fixtures already use, so its files are removed
  // along with them. The rows named here must be the same, in the same order, as those given to
  // `expect_rows` below.
  ASSERT_EQ(run_script("'" + fixtures().folder.string() + "' --model '" + path.string() +
                       "' --sample token_embd.weight:0,1,1000,49151 --sample blk.0.ffn_down.weight:0,575"),
            "");

  const MappedFile mapped = MappedFile::open(path.string());
  const GgufFile file = GgufFile::parse(mapped.data(), mapped.size(), kModelName);
  EXPECT_EQ(file.string("general.architecture"), "llama");
  EXPECT_EQ(file.integer("llama.block_count"), 30);
  EXPECT_EQ(file.integer("llama.embedding_length"), 576);
  EXPECT_EQ(file.boolean("tokenizer.ggml.add_bos_token"), false);
  // A missing key becomes 0, which is too far from 1e-5 to pass. The tolerance is there because
  // 1e-5 has no exact binary form and its rounding depends on the width it is stored in.
  EXPECT_NEAR(file.number("llama.attention.layer_norm_rms_epsilon").value_or(0), 1e-5, 1e-9);
  const std::vector<std::string>* tokens = file.strings("tokenizer.ggml.tokens");
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->size(), 49152u);
  EXPECT_EQ(*tokens, read_tokens(fixtures().folder / "tokens.bin"));
  // An absent array counts as size 0 here and fails the comparison, with no separate check for it.
  EXPECT_EQ(file.integers("tokenizer.ggml.token_type").value_or(std::vector<std::int64_t>{}).size(), 49152u);

  const GgufTensor* embedding = file.find("token_embd.weight");
  ASSERT_NE(embedding, nullptr);
  EXPECT_EQ(embedding->dims, (std::vector<std::uint64_t>{576, 49152}));
  // The embedding is Q8_0 although the file's name says Q4_1: the type belongs to each tensor, not
  // to the file.
  EXPECT_EQ(embedding->type, TensorType::Q8_0);
  // Takes the first and the last of the 49152 rows along with two between them, so an error in the
  // tensor's start or in its length shows up.
  expect_rows(file, "token_embd.weight", {0, 1, 1000, 49151});
  expect_rows(file, "blk.0.ffn_down.weight", {0, 575});

  // Every tensor converts to finite values.
  EXPECT_EQ(file.tensors().size(), 272u);
  // Covers the tensors that are not compared with the package. Reading a block at the wrong place
  // often gives infinities or NaNs, which this catches without reference data.
  for (const GgufTensor& tensor : file.tensors()) {
    SCOPED_TRACE(tensor.name);
    const std::vector<float> values = read_tensor(file, tensor);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
  }
}

// ---- safetensors ---------------------------------------------------------------------------------

TEST_F(Generated, SafetensorsWrittenByHandReadsBack) {
  const MappedFile mapped = MappedFile::open(fixture("fixture.safetensors").string());
  const SafetensorsFile file = SafetensorsFile::parse(mapped.data(), mapped.size(), "fixture.safetensors");
  // `__metadata__` is returned as a map of its own and does not appear among the tensors, whose
  // number is checked below.
  EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"note", "hand-made"}}));
  struct Expected {
    const char* name;
    std::vector<std::int64_t> shape;
    TensorType type;
  };
  // In the order of their data, not of the header's keys.
  const Expected expected[] = {
      {"single", {}, TensorType::F32}, {"brain", {4}, TensorType::BF16}, {"half", {2, 3}, TensorType::F16}};
  ASSERT_EQ(file.tensors().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const SafetensorsTensor& tensor = file.tensors()[i];
    EXPECT_EQ(tensor.name, expected[i].name);
    EXPECT_EQ(tensor.shape, expected[i].shape);
    EXPECT_EQ(tensor.type, expected[i].type);
    EXPECT_EQ(file.find(expected[i].name), &tensor);
    expect_same_floats(read_tensor(file, tensor), read_floats(fixture(std::string("fixture.safetensors.") + tensor.name + ".f32")));
  }
  EXPECT_EQ(file.find("missing"), nullptr);
}

// A scratch folder for one test, removed after it.
struct ScratchFolder {
  // The process id and the test's name together keep tests and parallel runs apart.
  // `current_test_info()` is null outside a running test, so an object of this type has to be made
  // inside one.
  fs::path path = fs::temp_directory_path() /
                  ("engine_files_test." + std::to_string(::getpid()) + "." +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The member's initializer has already run here, so `path` is set before the folder is created.
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(SafetensorsWriter, WritesTheReferenceLayoutAndReadsBack) {
  ScratchFolder folder;
  // Values that a careless conversion would change: a negative zero, an infinity, and 1e-40, which
  // is too small for a normal float and is lost when such values are flushed to zero.
  const std::vector<float> matrix = {1, -0.0f, 2.5f, std::numeric_limits<float>::infinity(), -3, 1e-40f};
  const float scalar = 7;
  // The entries hold pointers and not values, so `matrix` and `scalar` must live until the file is
  // written. The last entry may have a null pointer because its shape has a 0 in it and there is
  // nothing to read.
  const std::vector<SafetensorsEntry> entries = {
      {"b.weight", {2, 3}, matrix.data()}, {"a", {}, &scalar}, {"empty", {0, 4}, nullptr}};
  const std::string path = (folder.path / "model.safetensors").string();
  write_safetensors(path, entries, {{"format", "pt"}});

  // Compact JSON in the given order, padded with spaces so the data starts at a multiple of 8.
  const Bytes bytes = read_bytes(path);
  // The offsets count from the start of the data: 6 floats end at 24, the scalar adds 4 to reach
  // 28, and the empty tensor starts and ends there.
  const std::string json =
      "{\"__metadata__\":{\"format\":\"pt\"},"
      "\"b.weight\":{\"dtype\":\"F32\",\"shape\":[2,3],\"data_offsets\":[0,24]},"
      "\"a\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[24,28]},"
      "\"empty\":{\"dtype\":\"F32\",\"shape\":[0,4],\"data_offsets\":[28,28]}}";
  // Rounds up to a multiple of 8: 201 would become 208, and 208 would stay. The length field in
  // front is itself 8 bytes, so aligning the header aligns the data.
  const std::size_t padded = (json.size() + 7) / 8 * 8;
  ASSERT_EQ(bytes.size(), 8 + padded + 28);
  // Puts together the two lowest bytes of the length, which is enough for a header shorter than
  // 65536 bytes.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, int(padded));
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 8 + std::ptrdiff_t(padded)),
            json + std::string(padded - json.size(), ' '));

  const SafetensorsFile file = SafetensorsFile::parse(bytes.data(), bytes.size(), "model.safetensors");
  EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"format", "pt"}}));
  ASSERT_EQ(file.tensors().size(), 3u);
  // Compared bit for bit, so the negative zero and the tiny value must come back as they went in.
  expect_same_floats(read_tensor(file, *file.find("b.weight")), matrix);
  expect_same_floats(read_tensor(file, *file.find("a")), {scalar});
  EXPECT_EQ(file.find("empty")->elements, 0u);
  EXPECT_EQ(file.find("empty")->shape, (std::vector<std::int64_t>{0, 4}));
}

TEST(SafetensorsWriter, RefusesWhatTheFormatCannotHold) {
  ScratchFolder folder;
  const std::string path = (folder.path / "out.safetensors").string();
  const float value = 1;
  struct Case {
    const char* what;
    std::vector<SafetensorsEntry> entries;
    std::map<std::string, std::string> metadata;
    std::string message;
  };
  // `__metadata__` is refused as a tensor's name because the header uses that key for the
  // metadata. The byte FF cannot occur in UTF-8 at all, and C3 opens a sequence of two bytes whose
  // second is absent. A null pointer is refused here because the shape `{1}` promises a value.
  const Case cases[] = {
      {"duplicate name", {{"x", {}, &value}, {"x", {}, &value}}, {}, "tensor named \"x\" twice"},
      {"metadata name", {{"__metadata__", {}, &value}}, {}, "tensor named \"__metadata__\""},
      {"negative dim", {{"x", {-1}, &value}}, {}, "negative dimension"},
      {"no data", {{"x", {1}, nullptr}}, {}, "has no data"},
      {"not UTF-8", {{"\xff", {}, &value}}, {}, "not UTF-8"},
      {"metadata not UTF-8", {}, {{"k", "\xc3"}}, "not UTF-8"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The writer has no separate name for its errors, so they must start with the path it was
    // given.
    expect_refused([&] { write_safetensors(path, test.entries, test.metadata); }, path, test.message);
  }
  // The parent folders do not exist and the writer is expected to report that, not to create them.
  const std::string nowhere = (folder.path / "no/such/folder/x").string();
  expect_refused([&] { write_safetensors(nowhere, {}, {}); }, nowhere, "cannot create");
}

// A safetensors file of the header `json` followed by `data` zero bytes.
Bytes safetensors_bytes(const std::string& json, std::size_t data = 0) {
  Bytes bytes(8);
  // The header's length comes first, in 8 bytes with the lowest first: "{}" is written as 02 and
  // seven zeros, then the two characters. No spaces are added after the JSON, so the valid cases
  // also show that the reader takes an unpadded header.
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(std::uint64_t(json.size()) >> (8 * i));
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.resize(bytes.size() + data, 0);
  return bytes;
}

std::vector<Hostile> hostile_safetensors() {
  // The shape and the offsets are pasted in as raw JSON, so a case can pass a fraction, a nested
  // list or a number that no integer type could hold.
  auto tensor = [](const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return "{\"t\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}}";
  };
  Bytes length_past_end = safetensors_bytes("{}");
  // The file is 10 bytes long, with 2 after the length field. Claiming 3 goes past the end by a
  // single byte.
  length_past_end[0] = 3;
  // A length of 2^64 - 1. Adding the 8 bytes of the field to it would wrap to 7, which is less
  // than the file's size, so the reader has to compare without that sum.
  Bytes huge_length(8, 0xff);
  // The large shapes wrap as well: 4294967296 twice is 2^32 * 2^32, 0 in 64 bits, and
  // 4611686018427387904 is 2^62, which times 4 bytes is 0 again. 18446744073709551616 is 2^64, one
  // more than 64 bits can hold. In the valid case 2 * 3 values of 2 bytes fill the 12 bytes given.
  // The 100000 brackets would exhaust the stack of a parser that recursed for each one, so the
  // depth has to be limited while parsing.
  return {
      {"valid", safetensors_bytes(tensor("F16", "[2,3]", "[0,12]"), 12), ""},
      {"empty header", safetensors_bytes("{}"), ""},
      {"too short", Bytes(7, 0), "too short for a safetensors file"},
      {"length past the end", length_past_end, "claims a header of 3 bytes, longer than the file"},
      {"length 2^64 - 1", huge_length, "longer than the file"},
      {"not JSON", safetensors_bytes("{\"t\":"), "not valid JSON"},
      {"not an object", safetensors_bytes("[]"), "not a JSON object"},
      {"tensor not an object", safetensors_bytes("{\"t\":[]}"), "tensor \"t\" is not described by a JSON object"},
      {"other dtype", safetensors_bytes(tensor("I32", "[1]", "[0,4]"), 4),
       "tensor \"t\" has dtype I32, which orvel-local does not read; it reads F32, F16 and BF16"},
      {"no dtype", safetensors_bytes("{\"t\":{\"shape\":[],\"data_offsets\":[0,4]}}", 4), "has no dtype"},
      {"negative dim", safetensors_bytes(tensor("F32", "[-1]", "[0,0]")), "shape that is not a list of sizes"},
      {"fractional dim", safetensors_bytes(tensor("F32", "[1.5]", "[0,4]"), 4), "shape that is not a list of sizes"},
      {"dim past 2^64", safetensors_bytes(tensor("F32", "[18446744073709551616]", "[0,4]"), 4),
       "shape that is not a list of sizes"},
      {"elements overflow", safetensors_bytes(tensor("F32", "[4294967296,4294967296]", "[0,4]"), 4), "too many elements"},
      {"bytes overflow", safetensors_bytes(tensor("F32", "[4611686018427387904]", "[0,4]"), 4), "too many elements"},
      {"offsets reversed", safetensors_bytes(tensor("F32", "[1]", "[4,0]"), 4), "outside the file's 4 bytes of data"},
      {"offsets past the end", safetensors_bytes(tensor("F32", "[2]", "[0,8]"), 4), "outside the file's 4 bytes"},
      {"size disagrees", safetensors_bytes(tensor("F32", "[2]", "[0,4]"), 8), "has 4 bytes of data, but its shape and dtype need 8"},
      {"one offset", safetensors_bytes(tensor("F32", "[1]", "[0]"), 4), "has no data_offsets"},
      {"metadata not text", safetensors_bytes("{\"__metadata__\":{\"k\":1}}"), "__metadata__ \"k\" that is not a string"},
      {"metadata not an object", safetensors_bytes("{\"__metadata__\":[]}"), "__metadata__ that is not a JSON object"},
      {"duplicate name", safetensors_bytes("{\"t\":{},\"t\":{}}"), "names \"t\" twice"},
      {"nested too deep", safetensors_bytes(tensor("F32", "[[1]]", "[0,4]"), 4), "nested deeper"},
      {"nested very deep", safetensors_bytes(std::string(100000, '[') + std::string(100000, ']')), "nested deeper"},
  };
}

TEST(SafetensorsHostile, DamagedOrHostileHeadersAreRefusedWithTheirReason) {
  for (const Hostile& test : hostile_safetensors()) {
    SCOPED_TRACE(test.what);
    // The lambda takes the case by reference and is called within the same round of the loop. It
    // runs directly for a valid file, or inside `expect_refused` for a damaged one.
    auto parse = [&] { return SafetensorsFile::parse(test.bytes.data(), test.bytes.size(), "model.safetensors"); };
    if (test.message.empty()) {
      const SafetensorsFile file = parse();
      for (const SafetensorsTensor& tensor : file.tensors()) read_tensor(file, tensor);
    } else {
      expect_refused(parse, "model.safetensors", test.message);
    }
  }
}

// ---- mapped files --------------------------------------------------------------------------------

TEST(MappedFile, MapsAFileAndRefusesWhatIsNotOne) {
  ScratchFolder folder;
  const fs::path path = folder.path / "bytes";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is mapped.
  std::ofstream(path, std::ios::binary) << "GGUF\x03";
  MappedFile mapped = MappedFile::open(path.string());
  ASSERT_EQ(mapped.size(), 5u);
  EXPECT_EQ(std::memcmp(mapped.data(), "GGUF\x03", 5), 0);

  // The mapping changes hands and is not made twice, so one object is left to release it. The old
  // one must become empty, or both destructors would unmap the same memory.
  MappedFile moved = std::move(mapped);
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(mapped.data(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from mapping is empty
  EXPECT_EQ(mapped.size(), 0u);

  std::ofstream(folder.path / "empty");
  // A file of no bytes needs its own path, since `mmap` refuses a length of 0. It counts as an
  // empty mapping and not as an error, and the parsers are left to say that the file is too short.
  EXPECT_EQ(MappedFile::open((folder.path / "empty").string()).size(), 0u);
  const std::string missing = (folder.path / "missing").string();
  expect_refused([&] { MappedFile::open(missing); }, missing, "cannot open: No such file");
  // A folder can be opened for reading, so the failure to open does not catch it and the kind of
  // file has to be checked as well.
  expect_refused([&] { MappedFile::open(folder.path.string()); }, folder.path.string(), "is not a regular file");
}

}  // namespace
}  // namespace orvel_engine
