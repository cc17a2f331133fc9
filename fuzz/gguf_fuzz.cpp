// Fuzz target for the GGUF reader: arbitrary bytes parsed as a model file.
//
// Parsing may refuse the bytes but must never crash, hang, read past them or allocate without
// bound. A file that parses describes only what its bytes hold: every tensor lies inside them
// with the size its dims and type need, small tensors convert (f32 ones to their own bytes), and
// the metadata accessors agree with the stored values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/file_error.hpp"
#include "service/engine/gguf.hpp"

namespace {

using orvel_engine::GgufFile;
using orvel_engine::GgufTensor;
using orvel_engine::GgufType;
using orvel_engine::GgufValue;

// Converting is linear in the tensor's size and says nothing new beyond a few blocks.
constexpr std::uint64_t kMaxConverted = std::uint64_t(1) << 16;

// As check.hpp's, which this target does not include: it names the wire codecs, which the model
// files do not link.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

void check_tensor(const GgufFile& file, const GgufTensor& tensor, const std::uint8_t* data, std::size_t size) {
  const std::string what = "tensor \"" + tensor.name + "\"";
  if (tensor.offset > size || tensor.bytes > size - tensor.offset) fail(what + " lies outside the file");
  std::uint64_t elements = 1;
  for (std::uint64_t dim : tensor.dims) elements *= dim;
  if (elements != tensor.elements) fail(what + " has an element count other than its dims' product");
  const std::uint64_t block = orvel_engine::block_elements(tensor.type);
  if (block == 0 || tensor.elements % block != 0 ||
      tensor.bytes != tensor.elements / block * orvel_engine::block_bytes(tensor.type)) {
    fail(what + " has a byte size other than its type and dims need");
  }
  if (file.find(tensor.name) != &tensor) fail(what + " is not found by its name");
  if (tensor.elements == 0 || tensor.elements > kMaxConverted) return;
  std::vector<float> values(tensor.elements);
  file.read_f32(tensor, values.data());
  if (tensor.type == orvel_engine::TensorType::F32 &&
      std::memcmp(values.data(), data + tensor.offset, tensor.bytes) != 0) {
    fail(what + " is f32 but converts to other bytes");
  }
}

bool is_integer(GgufType type) {
  return type != GgufType::kFloat32 && type != GgufType::kFloat64 && type != GgufType::kBool &&
         type != GgufType::kString && type != GgufType::kArray;
}

void check_value(const GgufFile& file, const std::string& key, const GgufValue& value) {
  const std::string what = "metadata \"" + key + "\"";
  if (!file.has(key)) fail(what + " is listed but not there");
  const std::size_t count = value.integers.size() + value.numbers.size() + value.strings.size();
  if (!value.array && count != 1) fail(what + " is a scalar holding " + std::to_string(count) + " values");
  const bool text = value.type == GgufType::kString;
  if (value.array) {
    const auto* strings = file.strings(key);
    if (text != (strings != nullptr) || (strings != nullptr && strings->size() != count)) fail(what + ": strings() disagrees");
    if (file.string(key) || file.integer(key) || file.number(key) || file.boolean(key)) fail(what + " reads as a scalar");
    if (is_integer(value.type) && file.numbers(key)->size() != count) fail(what + ": numbers() disagrees");
  } else {
    if (text != file.string(key).has_value()) fail(what + ": string() disagrees");
    if ((value.type == GgufType::kBool) != file.boolean(key).has_value()) fail(what + ": boolean() disagrees");
    if (file.integer(key) && !is_integer(value.type)) fail(what + " reads as an integer");
    if (file.strings(key) || file.integers(key) || file.numbers(key)) fail(what + " reads as an array");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<GgufFile> file;
  try {
    file.emplace(GgufFile::parse(data, size, "fuzz.gguf"));
  } catch (const orvel_engine::FileError&) {
    return 0;  // refused: what it must do with bytes that are not a GGUF file it reads
  }
  for (const GgufTensor& tensor : file->tensors()) check_tensor(*file, tensor, data, size);
  for (const auto& [key, value] : file->metadata()) check_value(*file, key, value);
  return 0;
}
