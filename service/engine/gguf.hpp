// GGUF model files (versions 2 and 3, little-endian): metadata and tensors, read in place from
// the file's bytes.
//
// A GGUF file is a header (magic "GGUF", version, tensor and key counts), the metadata as typed
// key/value pairs, one record per tensor (name, dims, type, offset), then the tensor data, which
// starts at the next multiple of the alignment (`general.alignment`, default 32). Every count,
// length and offset is checked against the bytes before use, so damaged or hostile files are
// refused with a FileError rather than read past their end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/engine/dequantize.hpp"

namespace orvel_engine {

// GGUF's metadata value types, by their ids in the file.
enum class GgufType : std::uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  kFloat64 = 12,
};

// One metadata value as stored; read it through GgufFile's accessors. A scalar is kept as an
// array of one, in the vector its type belongs to: integers and bools in `integers` (a uint64 as
// its bits, so values of 2^63 and above are negative there), floats in `numbers`, strings in
// `strings`.
struct GgufValue {
  bool array = false;
  GgufType type = GgufType::kUint8;  // the scalar's type, or the array's elements' type
  std::vector<std::int64_t> integers;
  std::vector<double> numbers;
  std::vector<std::string> strings;
};

struct GgufTensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // GGUF order: dims[0] varies fastest (the row length)
  TensorType type = TensorType::F32;
  std::uint64_t offset = 0;    // of the first byte, from the start of the file
  std::uint64_t bytes = 0;     // the data's size
  std::uint64_t elements = 0;  // the product of dims (1 for no dims)
};

class GgufFile {
 public:
  // Parses the `size` bytes at `data`, which must outlive the GgufFile (read_f32 reads them);
  // `name` is how errors name the file. Throws FileError when the bytes are not a GGUF file
  // orvel-local reads: another version, a damaged or inconsistent header, or a tensor of a type
  // dequantize() does not convert.
  static GgufFile parse(const std::uint8_t* data, std::size_t size, std::string name);

  std::uint32_t version() const { return version_; }
  const std::string& name() const { return name_; }

  // Metadata. Each accessor gives nullopt (or null) when the key is missing or holds another
  // kind of value: string() a string, integer() an integer of any width that fits in int64,
  // number() a float or an integer, boolean() a bool; strings() an array of strings, integers()
  // an array of integers that all fit in int64, numbers() an array of floats or integers.
  bool has(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  const std::vector<std::string>* strings(const std::string& key) const;
  std::optional<std::vector<std::int64_t>> integers(const std::string& key) const;
  std::optional<std::vector<double>> numbers(const std::string& key) const;
  const std::map<std::string, GgufValue>& metadata() const { return metadata_; }

  // Tensors, in the file's order.
  const std::vector<GgufTensor>& tensors() const { return tensors_; }
  const GgufTensor* find(const std::string& name) const;

  // Writes the tensor's `elements` values, converted to f32, to `out`. The tensor must be one of
  // this file's.
  void read_f32(const GgufTensor& tensor, float* out) const;

 private:
  GgufFile(const std::uint8_t* data, std::size_t size, std::string name)
      : data_(data), size_(size), name_(std::move(name)) {}
  const GgufValue* scalar(const std::string& key) const;
  const GgufValue* array(const std::string& key) const;

  friend class GgufParser;
  const std::uint8_t* data_;
  std::size_t size_;
  std::string name_;
  std::uint32_t version_ = 0;
  std::map<std::string, GgufValue> metadata_;
  std::vector<GgufTensor> tensors_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace orvel_engine
