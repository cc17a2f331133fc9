// Fuzz target for the safetensors reader and writer: arbitrary bytes parsed as a model file.
//
// Parsing may refuse the bytes but must never crash, hang, read past them or allocate without
// bound. A file that parses describes only what its bytes hold: every tensor lies inside them with
// the size its shape and dtype need, in the order of their data. A file whose tensors are small
// survives a round trip through the writer: written as f32 and parsed again, it has the same
// metadata, and each tensor the same shape and the same values, bit for bit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/file_error.hpp"
#include "service/engine/safetensors.hpp"

namespace {

using orvel_engine::SafetensorsEntry;
using orvel_engine::SafetensorsFile;
using orvel_engine::SafetensorsTensor;

// Converting is linear in the tensors' size and says nothing new beyond a few values.
constexpr std::uint64_t kMaxConverted = std::uint64_t(1) << 16;

// As check.hpp's, which this target does not include: it names the wire codecs, which the model
// files do not link.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

void check_tensor(const SafetensorsFile& file, const SafetensorsTensor& tensor, std::size_t size) {
  const std::string what = "tensor \"" + tensor.name + "\"";
  if (tensor.offset > size || tensor.bytes > size - tensor.offset) fail(what + " lies outside the file");
  std::uint64_t elements = 1;
  for (std::int64_t dim : tensor.shape) {
    if (dim < 0) fail(what + " has a negative dimension");
    elements *= std::uint64_t(dim);
  }
  if (elements != tensor.elements) fail(what + " has an element count other than its shape's product");
  if (tensor.bytes != tensor.elements * orvel_engine::block_bytes(tensor.type)) {
    fail(what + " has a byte size other than its shape and dtype need");
  }
  if (file.find(tensor.name) != &tensor) fail(what + " is not found by its name");
}

std::vector<float> read(const SafetensorsFile& file, const SafetensorsTensor& tensor) {
  std::vector<float> values(tensor.elements);
  file.read_f32(tensor, values.data());
  return values;
}

// Writes the file's tensors as f32 and parses the result: the same tensors, shapes and values.
void check_round_trip(const SafetensorsFile& file) {
  std::vector<std::vector<float>> values;
  std::vector<SafetensorsEntry> entries;
  for (const SafetensorsTensor& tensor : file.tensors()) values.push_back(read(file, tensor));
  for (std::size_t i = 0; i < values.size(); ++i) {
    entries.push_back({file.tensors()[i].name, file.tensors()[i].shape, values[i].data()});
  }
  std::string written;
  try {
    written = orvel_engine::safetensors_header(entries, file.metadata(), "rewritten");
  } catch (const orvel_engine::FileError& error) {
    fail(std::string("a file that parsed does not write: ") + error.what());
  }
  for (const auto& tensor_values : values) {
    written.append(reinterpret_cast<const char*>(tensor_values.data()), tensor_values.size() * sizeof(float));
  }
  const std::vector<std::uint8_t> bytes(written.begin(), written.end());
  std::optional<SafetensorsFile> again;
  try {
    again.emplace(SafetensorsFile::parse(bytes.data(), bytes.size(), "rewritten"));
  } catch (const orvel_engine::FileError& error) {
    fail(std::string("a written file does not parse: ") + error.what());
  }
  if (again->metadata() != file.metadata()) fail("the round trip changed the metadata");
  if (again->tensors().size() != file.tensors().size()) fail("the round trip changed the tensor count");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const SafetensorsTensor& original = file.tensors()[i];
    const SafetensorsTensor* copy = again->find(original.name);
    if (copy == nullptr || copy->shape != original.shape || copy->type != orvel_engine::TensorType::F32) {
      fail("the round trip changed tensor \"" + original.name + "\"");
    }
    const std::vector<float> copied = read(*again, *copy);
    if (!copied.empty() && std::memcmp(copied.data(), values[i].data(), copied.size() * sizeof(float)) != 0) {
      fail("the round trip changed the values of tensor \"" + original.name + "\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<SafetensorsFile> file;
  try {
    file.emplace(SafetensorsFile::parse(data, size, "fuzz.safetensors"));
  } catch (const orvel_engine::FileError&) {
    return 0;  // refused: what it must do with bytes that are not a safetensors file it reads
  }
  std::uint64_t elements = 0;  // in all tensors, up to a little past the cap
  const SafetensorsTensor* previous = nullptr;
  for (const SafetensorsTensor& tensor : file->tensors()) {
    check_tensor(*file, tensor, size);
    if (previous != nullptr && previous->offset > tensor.offset) fail("tensors are not in the order of their data");
    previous = &tensor;
    elements += std::min(tensor.elements, kMaxConverted + 1);
  }
  if (elements > kMaxConverted) return 0;
  check_round_trip(*file);
  return 0;
}
