// GgufFile: the parser, the metadata accessors and tensor conversion.
//
// The parser trusts nothing it reads: a count is compared with the bytes left before anything is
// allocated for it (each element takes at least a known number of bytes), every product and sum
// of sizes is checked for overflow, and every tensor's data must lie within the file.
#include "service/engine/gguf.hpp"

#include <cstring>
#include <limits>

#include "service/engine/file_error.hpp"

namespace orvel_engine {

namespace {

// Four separate characters rather than a string literal, so sizeof is 4 with no terminating zero:
// header() takes and compares exactly that many bytes.
constexpr char kMagic[4] = {'G', 'G', 'U', 'F'};
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::uint32_t kMaxDims = 4;  // as in GGML
// Keeps a tensor's element count within int64. With 2^62 elements so far and a dim of 2, the limit
// divided by 2 is 2^62 - 1, so tensor_record() refuses before multiplying.
constexpr std::uint64_t kMaxElements = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The fewest bytes an element of `type` takes in the file: what bounds an array's count.
std::size_t least_bytes(GgufType type) {
  switch (type) {
    case GgufType::kUint8:
    case GgufType::kInt8:
    case GgufType::kBool: return 1;
    case GgufType::kUint16:
    case GgufType::kInt16: return 2;
    case GgufType::kUint32:
    case GgufType::kInt32:
    case GgufType::kFloat32: return 4;
    case GgufType::kUint64:
    case GgufType::kInt64:
    case GgufType::kFloat64:
    case GgufType::kString: return 8;  // a string's length
    case GgufType::kArray: return 12;  // element type and count
  }
  // Not reached for the ids value_type() lets through. The result must never be 0, because
  // check_count() divides by it.
  return 1;
}

// Bools are left out although they share the `integers` vector, so integer() and number() give
// nullopt for a bool instead of 0 or 1.
bool is_integer(GgufType type) {
  switch (type) {
    case GgufType::kUint8:
    case GgufType::kInt8:
    case GgufType::kUint16:
    case GgufType::kInt16:
    case GgufType::kUint32:
    case GgufType::kInt32:
    case GgufType::kUint64:
    case GgufType::kInt64: return true;
    default: return false;
  }
}

bool is_float(GgufType type) { return type == GgufType::kFloat32 || type == GgufType::kFloat64; }

// A uint64 is stored as its bits; those of 2^63 and above do not fit in int64.
bool fits_int64(GgufType type, std::int64_t stored) { return type != GgufType::kUint64 || stored >= 0; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Little-endian fields from the file's bytes, never past their end. `context` names what is
// being read, for the error when the bytes run out.
class Reader {
 public:
  // Keeps the pointer and a reference to the name, copying neither: both must outlive the Reader.
  Reader(const std::uint8_t* data, std::size_t size, const std::string& file) : data_(data), size_(size), file_(file) {}

  std::size_t position() const { return position_; }
  // Cannot wrap below zero, since take() never moves position_ beyond size_.
  std::size_t remaining() const { return size_ - position_; }
  void set_context(std::string context) { context_ = std::move(context); }

  // Every read goes through here. The length is compared with what is left instead of being added
  // to position_, where a length near 2^64 would wrap round and pass. The result points into the
  // file's own bytes, and a refused read leaves the position where it was.
  const std::uint8_t* take(std::uint64_t bytes) {
    if (bytes > remaining()) {
      throw FileError(file_, "the file ends inside " + context_ + " (it has " + std::to_string(size_) + " bytes)");
    }
    const std::uint8_t* start = data_ + position_;
    position_ += static_cast<std::size_t>(bytes);
    return start;
  }

  // Built byte by byte, so neither the host's byte order nor the field's alignment in memory
  // matters: 03 00 00 00 gives 3 everywhere. The final cast restores the sign, so the byte FF read
  // as int8 gives -1.
  template <class Integer>
  Integer integer() {
    const std::uint8_t* bytes = take(sizeof(Integer));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Integer); ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
    return static_cast<Integer>(value);
  }

  // Bits must be the unsigned type of the same width as Float, since memcpy fills all of `value`
  // from it. Going through the integer keeps the byte order handling in one place.
  template <class Float, class Bits>
  Float floating() {
    const Bits bits = integer<Bits>();
    Float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // take() checks the length before the string is built, so an absurd length throws instead of
  // allocating. The bytes are kept as they are, zeros included.
  std::string string() {
    const auto length = integer<std::uint64_t>();
    const std::uint8_t* bytes = take(length);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

  // Refuses a count of things that take at least `each` bytes apiece which the rest of the file
  // could not hold, before anything is allocated for them.
  void check_count(std::uint64_t count, std::size_t each, const std::string& what) {
    // Divides instead of multiplying, as count * each could overflow. With 100 bytes left and 24
    // apiece, 4 pass and 5 are refused. Passing is only a bound: larger elements can still run out
    // of bytes later, in take().
    if (count > remaining() / each) {
      throw FileError(file_, "claims " + std::to_string(count) + " " + what + ", more than the rest of the file holds");
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  const std::string& file_;
  std::size_t position_ = 0;
  std::string context_ = "the header";
};

}  // namespace

// Fills a GgufFile in one forward pass: header, metadata, tensor records, then the placing of the
// data, whose start is known only once the last record has been read. A failure throws with the
// file half filled, so GgufFile::parse() hands the file out only after parse() returns. An
// instance serves once, as its reader never goes back.
class GgufParser {
 public:
  explicit GgufParser(GgufFile& file) : file_(file), reader_(file.data_, file.size_, file.name_) {}

  void parse() {
    const auto [tensor_count, key_count] = header();
    // 8 + 4 + 1 bytes.
    reader_.check_count(key_count, 13, "metadata keys");  // key length, type and a byte at least
    for (std::uint64_t i = 0; i < key_count; ++i) key_value();
    // Waits for the whole metadata, since the alignment may be any of its keys.
    const std::uint64_t alignment = data_alignment();
    // 8 + 4 + 4 + 8 bytes, for an empty name and no dims. The check must precede the reserve
    // below, which would otherwise allocate whatever the file claims.
    reader_.check_count(tensor_count, 24, "tensors");  // name length, dim count, type and offset
    file_.tensors_.reserve(static_cast<std::size_t>(tensor_count));
    for (std::uint64_t i = 0; i < tensor_count; ++i) tensor_record(i);
    // Without tensors no data section is needed, so a file that ends right after its metadata,
    // with no padding, is accepted.
    if (!file_.tensors_.empty()) place_tensors(alignment);
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const { throw FileError(file_.name_, problem); }

  std::pair<std::uint64_t, std::uint64_t> header() {
    const std::uint8_t* magic = reader_.take(sizeof kMagic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) fail("is not a GGUF file (it does not start with \"GGUF\")");
    const auto version = reader_.integer<std::uint32_t>();
    // A big-endian 3 is stored as 00 00 00 03, which the little-endian read turns into 0x03000000.
    // Testing for it first gives a clearer error than an odd version number.
    if (version == 0x02000000 || version == 0x03000000) fail("is a big-endian GGUF file, which orvel-local does not read");
    if (version != 2 && version != 3) {
      fail("is GGUF version " + std::to_string(version) + ", which orvel-local does not read; it reads versions 2 and 3");
    }
    file_.version_ = version;
    const auto tensor_count = reader_.integer<std::uint64_t>();
    const auto key_count = reader_.integer<std::uint64_t>();
    return {tensor_count, key_count};
  }

  void key_value() {
    reader_.set_context("a metadata key");
    std::string key = reader_.string();
    // Without this, the emplace at the end would silently keep the first value and drop the
    // second.
    if (file_.metadata_.count(key) != 0) fail("has the metadata key " + quoted(key) + " twice");
    reader_.set_context("the metadata value of " + quoted(key));
    GgufValue value;
    auto type = value_type(key);
    // A scalar is read as one element, which is why the scalar accessors may take element [0]
    // without looking at the size.
    std::uint64_t count = 1;
    if (type == GgufType::kArray) {
      value.array = true;
      type = value_type(key);
      // GgufValue has one flat vector per kind and a single element type, so it cannot hold nested
      // arrays.
      if (type == GgufType::kArray) fail("metadata value " + quoted(key) + " is an array of arrays, which orvel-local does not read");
      count = reader_.integer<std::uint64_t>();
      reader_.check_count(count, least_bytes(type), "elements in the array " + quoted(key));
    }
    value.type = type;
    elements(value, count);
    file_.metadata_.emplace(std::move(key), std::move(value));
  }

  // The ids run from 0 to 12 without gaps, so one comparison ensures that the cast yields a named
  // enumerator and the switches on the type cover it.
  GgufType value_type(const std::string& key) {
    const auto id = reader_.integer<std::uint32_t>();
    if (id > static_cast<std::uint32_t>(GgufType::kFloat64)) {
      fail("metadata value " + quoted(key) + " has the unknown type " + std::to_string(id));
    }
    return static_cast<GgufType>(id);
  }

  // The count must have been checked already: the helpers reserve room for it at once. It
  // therefore also fits in size_t, being no larger than the bytes left.
  void elements(GgufValue& value, std::uint64_t count) {
    const auto n = static_cast<std::size_t>(count);
    switch (value.type) {
      case GgufType::kUint8: return integers<std::uint8_t>(value, n);
      case GgufType::kInt8: return integers<std::int8_t>(value, n);
      case GgufType::kUint16: return integers<std::uint16_t>(value, n);
      case GgufType::kInt16: return integers<std::int16_t>(value, n);
      case GgufType::kUint32: return integers<std::uint32_t>(value, n);
      case GgufType::kInt32: return integers<std::int32_t>(value, n);
      case GgufType::kUint64: return integers<std::uint64_t>(value, n);
      case GgufType::kInt64: return integers<std::int64_t>(value, n);
      case GgufType::kFloat32: return numbers<float, std::uint32_t>(value, n);
      case GgufType::kFloat64: return numbers<double, std::uint64_t>(value, n);
      case GgufType::kBool: return booleans(value, n);
      case GgufType::kString:
        value.strings.reserve(n);
        for (std::size_t i = 0; i < n; ++i) value.strings.push_back(reader_.string());
        return;
      case GgufType::kArray: break;  // refused by the caller
    }
  }

  // Widening to int64 preserves every value except a uint64 of 2^63 or more, which turns negative.
  // The accessors use the stored type to tell such a value from a true negative.
  template <class Integer>
  void integers(GgufValue& value, std::size_t count) {
    value.integers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) value.integers.push_back(static_cast<std::int64_t>(reader_.integer<Integer>()));
  }

  template <class Float, class Bits>
  void numbers(GgufValue& value, std::size_t count) {
    value.numbers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) value.numbers.push_back(reader_.floating<Float, Bits>());
  }

  // Stored among the integers as 0 or 1; only the type kBool tells them apart from numbers.
  void booleans(GgufValue& value, std::size_t count) {
    value.integers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto byte = reader_.integer<std::uint8_t>();
      if (byte > 1) fail("has a bool metadata value of " + std::to_string(byte) + ", neither 0 nor 1");
      value.integers.push_back(byte);
    }
  }

  std::uint64_t data_alignment() const {
    const char* key = "general.alignment";
    if (!file_.has(key)) return kDefaultAlignment;
    const auto alignment = file_.integer(key);
    // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32.
    // Zero would pass that test and then divide by zero in place_tensors(), so it is refused
    // first. A value that is missing an integer type, or too large for int64, arrives as nullopt
    // and gets the same error.
    if (!alignment || *alignment <= 0 || (*alignment & (*alignment - 1)) != 0) {
      fail(std::string(key) + " is not a power of two");
    }
    return static_cast<std::uint64_t>(*alignment);
  }

  void tensor_record(std::uint64_t index) {
    reader_.set_context("the record of tensor " + std::to_string(index));
    GgufTensor tensor;
    tensor.name = reader_.string();
    // Until the name has been read, errors can identify the tensor only by its index.
    reader_.set_context("the record of tensor " + quoted(tensor.name));
    if (file_.index_.count(tensor.name) != 0) fail("has two tensors named " + quoted(tensor.name));
    const auto dim_count = reader_.integer<std::uint32_t>();
    if (dim_count > kMaxDims) {
      fail("tensor " + quoted(tensor.name) + " has " + std::to_string(dim_count) + " dimensions, more than " +
           std::to_string(kMaxDims));
    }
    tensor.elements = 1;
    for (std::uint32_t i = 0; i < dim_count; ++i) {
      const auto dim = reader_.integer<std::uint64_t>();
      // The dim is tested for 0 before dividing by it. A zero dim makes the product 0, and it
      // stays 0 whatever dims follow.
      if (dim != 0 && tensor.elements > kMaxElements / dim) fail("tensor " + quoted(tensor.name) + " has too many elements");
      tensor.elements *= dim;
      tensor.dims.push_back(dim);
    }
    const auto type = reader_.integer<std::uint32_t>();
    // May be outside the enumerators until check_type() has accepted it, which is why the raw id
    // is passed along too.
    tensor.type = static_cast<TensorType>(type);
    tensor.offset = reader_.integer<std::uint64_t>();
    // Needs dims and elements complete, and sets the tensor's bytes, which place_tensors() relies
    // on.
    check_type(tensor, type);
    // The index is the position the push_back below will fill, and the name is copied here before
    // the tensor is moved away. Swapping the two lines would break both.
    file_.index_.emplace(tensor.name, file_.tensors_.size());
    file_.tensors_.push_back(std::move(tensor));
  }

  void check_type(GgufTensor& tensor, std::uint32_t type) const {
    const std::string what = "tensor " + quoted(tensor.name);
    if (!supported(type)) {
      const std::string name = type_name(tensor.type);
      fail(what + " has " + (name == "unknown" ? "the unknown type " + std::to_string(type)
                                               : "type " + name + " (" + std::to_string(type) + ")") +
           ", which orvel-local does not read; it reads " + supported_type_names());
    }
    // Blocks do not run across rows, so the row length must divide evenly, not just the total.
    // With blocks of 32 values, rows of 4096 make 128 blocks each and rows of 100 are refused. A
    // tensor without dims counts as one row of one value.
    const std::uint64_t row = tensor.dims.empty() ? 1 : tensor.dims[0];
    if (row % block_elements(tensor.type) != 0) {
      fail(what + " has rows of " + std::to_string(row) + " values, not a multiple of the " +
           std::to_string(block_elements(tensor.type)) + "-value blocks of " + type_name(tensor.type));
    }
    // Exact, because elements is a multiple of the row length just checked.
    const std::uint64_t blocks = tensor.elements / block_elements(tensor.type);
    if (blocks > std::numeric_limits<std::uint64_t>::max() / block_bytes(tensor.type)) fail(what + " has too many elements");
    tensor.bytes = blocks * block_bytes(tensor.type);
  }

  // The data starts at the first multiple of the alignment after the records; each tensor's
  // offset counts from there, is itself a multiple of the alignment, and its bytes lie within
  // the file. Offsets are made absolute.
  void place_tensors(std::uint64_t alignment) {
    const std::size_t end = reader_.position();
    // If the records end at byte 100 with alignment 32, the padding is 28 and the data starts at
    // 128. The outer remainder turns a padding of 32 into 0 when the end is already aligned.
    const std::uint64_t padding = (alignment - end % alignment) % alignment;
    if (padding > reader_.remaining()) fail("ends before its tensor data");
    const std::uint64_t start = end + padding;
    // Cannot wrap, since the padding was found to fit in what remains.
    const std::uint64_t data_size = file_.size_ - start;
    for (GgufTensor& tensor : file_.tensors_) {
      const std::string what = "tensor " + quoted(tensor.name);
      if (tensor.offset % alignment != 0) {
        fail(what + " starts at offset " + std::to_string(tensor.offset) + ", not a multiple of the alignment " +
             std::to_string(alignment));
      }
      // The offset is tested first so that the subtraction cannot wrap; adding offset and bytes
      // could overflow. A tensor of 0 bytes may sit exactly at the end.
      if (tensor.offset > data_size || tensor.bytes > data_size - tensor.offset) {
        fail(what + " has " + std::to_string(tensor.bytes) + " bytes at offset " + std::to_string(tensor.offset) +
             ", past the end of the file");
      }
      tensor.offset += start;
    }
  }

  GgufFile& file_;
  Reader reader_;
};

// The parser, whose reader refers to the file's name, is gone before the file is returned, so
// moving the file leaves no reference behind.
GgufFile GgufFile::parse(const std::uint8_t* data, std::size_t size, std::string name) {
  GgufFile file(data, size, std::move(name));
  GgufParser(file).parse();
  return file;
}

bool GgufFile::has(const std::string& key) const { return metadata_.count(key) != 0; }

// Null for an array as well as for a missing key. A result other than null has exactly one
// element.
const GgufValue* GgufFile::scalar(const std::string& key) const {
  auto found = metadata_.find(key);
  return found == metadata_.end() || found->second.array ? nullptr : &found->second;
}

// The array found may be empty, so callers must not assume a first element.
const GgufValue* GgufFile::array(const std::string& key) const {
  auto found = metadata_.find(key);
  return found == metadata_.end() || !found->second.array ? nullptr : &found->second;
}

std::optional<std::string> GgufFile::string(const std::string& key) const {
  const GgufValue* value = scalar(key);
  if (value == nullptr || value->type != GgufType::kString) return std::nullopt;
  return value->strings[0];
}

std::optional<std::int64_t> GgufFile::integer(const std::string& key) const {
  const GgufValue* value = scalar(key);
  if (value == nullptr || !is_integer(value->type) || !fits_int64(value->type, value->integers[0])) return std::nullopt;
  return value->integers[0];
}

std::optional<double> GgufFile::number(const std::string& key) const {
  const GgufValue* value = scalar(key);
  if (value == nullptr) return std::nullopt;
  if (is_float(value->type)) return value->numbers[0];
  // Undoes the storage as bits: a stored -1 is 2^64 - 1 here. Integers beyond 2^53 may be rounded
  // by the conversion to double.
  if (value->type == GgufType::kUint64) return double(static_cast<std::uint64_t>(value->integers[0]));
  if (is_integer(value->type)) return double(value->integers[0]);
  return std::nullopt;
}

std::optional<bool> GgufFile::boolean(const std::string& key) const {
  const GgufValue* value = scalar(key);
  if (value == nullptr || value->type != GgufType::kBool) return std::nullopt;
  return value->integers[0] != 0;
}

// Points into the metadata instead of copying, so it is valid only while this GgufFile lives. An
// empty array gives an empty vector, not null.
const std::vector<std::string>* GgufFile::strings(const std::string& key) const {
  const GgufValue* value = array(key);
  return value == nullptr || value->type != GgufType::kString ? nullptr : &value->strings;
}

std::optional<std::vector<std::int64_t>> GgufFile::integers(const std::string& key) const {
  const GgufValue* value = array(key);
  if (value == nullptr || !is_integer(value->type)) return std::nullopt;
  for (std::int64_t stored : value->integers) {
    // One value that does not fit refuses the whole array, so a caller never sees a wrapped
    // number.
    if (!fits_int64(value->type, stored)) return std::nullopt;
  }
  return value->integers;
}

std::optional<std::vector<double>> GgufFile::numbers(const std::string& key) const {
  const GgufValue* value = array(key);
  if (value == nullptr) return std::nullopt;
  if (is_float(value->type)) return value->numbers;
  if (!is_integer(value->type)) return std::nullopt;
  std::vector<double> numbers;
  numbers.reserve(value->integers.size());
  for (std::int64_t stored : value->integers) {
    numbers.push_back(value->type == GgufType::kUint64 ? double(static_cast<std::uint64_t>(stored)) : double(stored));
  }
  return numbers;
}

// The pointer refers to this file's own list and must not outlive it.
const GgufTensor* GgufFile::find(const std::string& name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &tensors_[found->second];
}

void GgufFile::read_f32(const GgufTensor& tensor, float* out) const {
  // A tensor of another file could lie anywhere: check rather than trust.
  if (tensor.offset > size_ || tensor.bytes > size_ - tensor.offset || !supported(static_cast<std::uint32_t>(tensor.type))) {
    throw FileError(name_, "has no tensor " + quoted(tensor.name) + " at offset " + std::to_string(tensor.offset));
  }
  // The offset is already absolute, as place_tensors() left it. `out` needs room for
  // tensor.elements floats; nothing here can check that.
  dequantize(tensor.type, data_ + tensor.offset, static_cast<std::size_t>(tensor.elements), out);
}

}  // namespace orvel_engine
