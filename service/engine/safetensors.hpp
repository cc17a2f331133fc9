// safetensors files: an 8-byte little-endian header length, a JSON header naming each tensor's
// dtype, shape and byte range, then the tensor data. Reads F32, F16 and BF16 tensors in place from
// the file's bytes, and writes F32 files.
//
// The header is a JSON object: "__metadata__" maps strings to strings; every other key is a
// tensor, {"dtype": "F32", "shape": [2, 3], "data_offsets": [begin, end]}, its offsets counted
// from the end of the header. Shapes are row-major (the last dimension varies fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/engine/dequantize.hpp"

namespace orvel_engine {

struct SafetensorsTensor {
  std::string name;
  std::vector<std::int64_t> shape;  // row-major: the last dimension varies fastest
  TensorType type = TensorType::F32;  // F32, F16 or BF16
  std::uint64_t offset = 0;           // of the first byte, from the start of the file
  std::uint64_t bytes = 0;
  std::uint64_t elements = 0;  // the product of shape (1 for a scalar)
};

class SafetensorsFile {
 public:
  // Parses the `size` bytes at `data`, which must outlive the SafetensorsFile (read_f32 reads
  // them); `name` is how errors name the file. Throws FileError when the bytes are not a
  // safetensors file, a tensor's byte range disagrees with its shape and dtype or lies outside
  // the file, or a dtype is not one orvel-local reads.
  static SafetensorsFile parse(const std::uint8_t* data, std::size_t size, std::string name);

  const std::string& name() const { return name_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // Tensors in the order of their data in the file.
  const std::vector<SafetensorsTensor>& tensors() const { return tensors_; }
  const SafetensorsTensor* find(const std::string& name) const;

  // Writes the tensor's `elements` values, converted to f32, to `out`. The tensor must be one of
  // this file's.
  void read_f32(const SafetensorsTensor& tensor, float* out) const;

 private:
  SafetensorsFile(const std::uint8_t* data, std::size_t size, std::string name)
      : data_(data), size_(size), name_(std::move(name)) {}

  friend class SafetensorsParser;
  const std::uint8_t* data_;
  std::size_t size_;
  std::string name_;
  std::map<std::string, std::string> metadata_;
  std::vector<SafetensorsTensor> tensors_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One tensor to write: `data` holds the product of `shape` f32 values, row-major.
struct SafetensorsEntry {
  std::string name;
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
};

// The bytes before the tensor data of a file holding `entries` (F32, their data back to back in
// the given order) and `metadata` (left out of the header when empty): the header's length, then
// its compact JSON padded with spaces to a multiple of 8 bytes. Throws FileError (naming `file`)
// for a name used twice or named "__metadata__", a negative dimension, or text that is not UTF-8.
std::string safetensors_header(const std::vector<SafetensorsEntry>& entries,
                               const std::map<std::string, std::string>& metadata, const std::string& file);

// Writes such a file at `path` (replacing any file there) and flushes it to the disk; the caller
// makes the write atomic, by writing to a temporary name and renaming. Throws FileError.
void write_safetensors(const std::string& path, const std::vector<SafetensorsEntry>& entries,
                       const std::map<std::string, std::string>& metadata);

}  // namespace orvel_engine
