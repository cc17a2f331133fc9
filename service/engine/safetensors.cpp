// SafetensorsFile's parser and the F32 writer.
//
// The JSON header is parsed by nlohmann/json; its parse callback refuses, while parsing, a tensor
// name given twice (which a JSON object would otherwise silently collapse to the last) and
// nesting deeper than the format uses. Sizes from the header are checked for overflow and against
// the bytes before use.
#include "service/engine/safetensors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/engine/file_error.hpp"

namespace orvel_engine {

namespace {

// Turns the bytes of a safetensors file into a checked list of tensors with a name index, and
// writes F32 tensors out as a new file. Reading goes from the length prefix to the JSON header,
// then through each tensor's dtype, shape and byte range, and ends by sorting and indexing;
// lookups and conversion to float rely on that result. Writing builds the complete header before
// it opens the file, then writes the data in the order the header's offsets assume. Problems on
// either path are thrown as FileError with the file's name.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tensor data is written as it is in memory");

using nlohmann::json;

constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;  // the reference implementation's limit
constexpr std::uint64_t kMaxElements = std::uint64_t(std::numeric_limits<std::int64_t>::max());
constexpr const char* kMetadataKey = "__metadata__";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Puts the value together byte by byte, lowest first, so the pointer needs no alignment: bytes
// 0x10, 0x01 and six zeros give 272.
std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
  return value;
}

struct Dtype {
  const char* name;
  TensorType type;
  std::uint64_t bytes;
};

// The parser accepts exactly these spellings. The size is per element and must match what
// dequantize() reads for that type.
constexpr Dtype kDtypes[] = {{"F32", TensorType::F32, 4}, {"F16", TensorType::F16, 2}, {"BF16", TensorType::BF16, 2}};

}  // namespace

// Fills the SafetensorsFile it refers to, which must outlive it. Meant for one parse() per file,
// since tensors are appended to the list.
class SafetensorsParser {
 public:
  explicit SafetensorsParser(SafetensorsFile& file) : file_(file) {}

  void parse() {
    if (file_.size_ < 8) fail("is too short for a safetensors file (" + std::to_string(file_.size_) + " bytes)");
    const std::uint64_t header_bytes = load64(file_.data_);
    // Subtracting from the size, which is at least 8 here, avoids the wrap that 8 + header_bytes
    // could have. A file of 100 bytes may claim at most 92.
    if (header_bytes > file_.size_ - 8) {
      fail("claims a header of " + std::to_string(header_bytes) + " bytes, longer than the file");
    }
    if (header_bytes > kMaxHeaderBytes) fail("has a header of " + std::to_string(header_bytes) + " bytes, too long");
    // Must be set before the tensors are read, because place() counts their offsets from here.
    data_start_ = 8 + header_bytes;
    const json header = parse_header(reinterpret_cast<const char*>(file_.data_ + 8), static_cast<std::size_t>(header_bytes));
    if (!header.is_object()) fail("has a header that is not a JSON object");
    for (const auto& [key, value] : header.items()) {
      if (key == kMetadataKey) {
        metadata(value);
      } else {
        tensor(key, value);
      }
    }
    order_tensors();
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const { throw FileError(file_.name_, problem); }

  json parse_header(const char* text, std::size_t length) {
    std::set<std::string> names;
    auto check = [&](int depth, json::parse_event_t event, json& parsed) {
      // The format nests three deep: the header, a tensor, its shape or offsets.
      const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
      // The header opens at depth 0, a tensor at 1 and its shape at 2, so anything opening at 3 is
      // too deep.
      if (opens && depth >= 3) fail("has a header nested deeper than the format's");
      // Only keys at depth 1 are tensor names; deeper ones such as dtype recur under each tensor.
      if (event == json::parse_event_t::key && depth == 1 && !names.insert(parsed.get<std::string>()).second) {
        fail("names " + quoted(parsed.get<std::string>()) + " twice in its header");
      }
      // False would drop the value from the parsed result.
      return true;
    };
    try {
      return json::parse(text, text + length, check);
    } catch (const json::exception& error) {
      fail("has a header that is not valid JSON (" + std::string(error.what()) + ")");
    }
  }

  void metadata(const json& value) {
    if (!value.is_object()) fail("has __metadata__ that is not a JSON object");
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) fail("has __metadata__ " + quoted(key) + " that is not a string");
      file_.metadata_.emplace(key, text.get<std::string>());
    }
  }

  void tensor(const std::string& name, const json& value) {
    const std::string what = "tensor " + quoted(name);
    if (!value.is_object()) fail(what + " is not described by a JSON object");
    SafetensorsTensor tensor;
    tensor.name = name;
    const Dtype dtype = tensor_dtype(what, value);
    tensor.type = dtype.type;
    // Starting at 1 gives an empty shape, a scalar, one element; a dimension of 0 makes the count
    // 0.
    tensor.elements = 1;
    auto shape = value.find("shape");
    if (shape == value.end() || !shape->is_array()) fail(what + " has no shape");
    for (const json& dim : *shape) {
      if (!dim.is_number_unsigned() || dim.get<std::uint64_t>() > kMaxElements) fail(what + " has a shape that is not a list of sizes");
      const auto size = dim.get<std::uint64_t>();
      // Divides before multiplying so the product cannot wrap, and skips 0 as a divisor. For
      // [2^32, 2^32] the second size exceeds the limit of 2^31 - 1 and is refused.
      if (size != 0 && tensor.elements > kMaxElements / size) fail(what + " has too many elements");
      tensor.elements *= size;
      tensor.shape.push_back(static_cast<std::int64_t>(size));
    }
    tensor.bytes = tensor.elements * dtype.bytes;  // below 2^63 * 4: no overflow
    // Dividing back detects a wrapped product: 2^62 F32 elements times 4 wraps to 0, and 0 / 4 is
    // not 2^62.
    if (tensor.bytes / dtype.bytes != tensor.elements) fail(what + " has too many elements");
    place(what, value, tensor);
    file_.tensors_.push_back(std::move(tensor));
  }

  Dtype tensor_dtype(const std::string& what, const json& value) const {
    auto dtype = value.find("dtype");
    if (dtype == value.end() || !dtype->is_string()) fail(what + " has no dtype");
    const auto& text = dtype->get_ref<const std::string&>();
    for (const Dtype& known : kDtypes) {
      if (text == known.name) return known;
    }
    // One tensor of another dtype refuses the whole file, even if nobody would read that tensor.
    fail(what + " has dtype " + text + ", which orvel-local does not read; it reads F32, F16 and BF16");
  }

  // The tensor's bytes, [begin, end) after the header, must lie in the file and be as many as
  // its shape and dtype need.
  void place(const std::string& what, const json& value, SafetensorsTensor& tensor) const {
    auto offsets = value.find("data_offsets");
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned()) {
      fail(what + " has no data_offsets [begin, end]");
    }
    const auto begin = (*offsets)[0].get<std::uint64_t>();
    const auto end = (*offsets)[1].get<std::uint64_t>();
    const std::uint64_t data_size = file_.size_ - data_start_;
    // Checking begin against end first keeps the subtraction below from wrapping. An end equal to
    // data_size is allowed.
    if (begin > end || end > data_size) {
      fail(what + " has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) + "] outside the file's " +
           std::to_string(data_size) + " bytes of data");
    }
    if (end - begin != tensor.bytes) {
      fail(what + " has " + std::to_string(end - begin) + " bytes of data, but its shape and dtype need " +
           std::to_string(tensor.bytes));
    }
    // From here on the offset counts from the start of the file, as read_f32() expects.
    tensor.offset = data_start_ + begin;
  }

  void order_tensors() {
    auto& tensors = file_.tensors_;
    std::sort(tensors.begin(), tensors.end(), [](const SafetensorsTensor& a, const SafetensorsTensor& b) {
      // Tensors without elements can share an offset with another, so the name breaks the tie and
      // the order stays the same on each run.
      return a.offset != b.offset ? a.offset < b.offset : a.name < b.name;
    });
    // The index holds positions in the sorted list, so it can only be built after the sort, and
    // reordering the list would break it.
    for (std::size_t i = 0; i < tensors.size(); ++i) file_.index_.emplace(tensors[i].name, i);
  }

  SafetensorsFile& file_;
  std::uint64_t data_start_ = 0;
};

SafetensorsFile SafetensorsFile::parse(const std::uint8_t* data, std::size_t size, std::string name) {
  SafetensorsFile file(data, size, std::move(name));
  SafetensorsParser(file).parse();
  return file;
}

// The pointer leads into this file's tensor list, so it must not outlive the file; an unknown name
// gives null.
const SafetensorsTensor* SafetensorsFile::find(const std::string& name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &tensors_[found->second];
}

// `out` must have room for tensor.elements floats.
void SafetensorsFile::read_f32(const SafetensorsTensor& tensor, float* out) const {
  // A tensor of another file could lie anywhere: check rather than trust.
  if (tensor.offset > size_ || tensor.bytes > size_ - tensor.offset) {
    throw FileError(name_, "has no tensor " + quoted(tensor.name) + " at offset " + std::to_string(tensor.offset));
  }
  dequantize(tensor.type, data_ + tensor.offset, static_cast<std::size_t>(tensor.elements), out);
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

std::uint64_t entry_elements(const SafetensorsEntry& entry, const std::string& file) {
  std::uint64_t elements = 1;
  for (std::int64_t dim : entry.shape) {
    if (dim < 0) throw FileError(file, "tensor " + quoted(entry.name) + " has a negative dimension");
    const auto size = static_cast<std::uint64_t>(dim);
    // Dividing by sizeof(float) as well keeps the byte count, not just the element count, within
    // 2^63 - 1.
    if (size != 0 && elements > kMaxElements / sizeof(float) / size) {
      throw FileError(file, "tensor " + quoted(entry.name) + " has too many elements");
    }
    elements *= size;
  }
  // Null data is accepted only for a tensor without elements, for which nothing is written.
  if (elements != 0 && entry.data == nullptr) throw FileError(file, "tensor " + quoted(entry.name) + " has no data");
  return elements;
}

// Closes a descriptor on every way out of write_safetensors().
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const void* data, std::size_t size, const std::string& path) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    // An interrupted call wrote nothing and is repeated. A short write is no error either: after 6
    // of 10 bytes the loop goes on with the other 4.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw FileError(path, std::string("cannot write: ") + std::strerror(errno));
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string safetensors_header(const std::vector<SafetensorsEntry>& entries,
                               const std::map<std::string, std::string>& metadata, const std::string& file) {
  // The ordered variant keeps tensors in the order of `entries`, which is also the order of their
  // data.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header[kMetadataKey] = metadata;
  std::set<std::string> names;
  std::uint64_t offset = 0;
  for (const SafetensorsEntry& entry : entries) {
    if (entry.name == kMetadataKey || !names.insert(entry.name).second) {
      throw FileError(file, "cannot hold a tensor named " + quoted(entry.name) + (entry.name == kMetadataKey ? "" : " twice"));
    }
    const std::uint64_t bytes = entry_elements(entry, file) * sizeof(float);
    // Ranges follow each other without gaps: shapes [2, 3] and [4] get [0, 24] and [24, 40].
    header[entry.name] = {{"dtype", "F32"}, {"shape", entry.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text;
  try {
    text = header.dump();
  } catch (const nlohmann::ordered_json::type_error&) {
    throw FileError(file, "cannot hold a tensor name or metadata text that is not UTF-8");
  }
  // Spaces, which JSON allows at the end, pad the text so the data starts at a multiple of 8. A
  // text of 61 bytes gets 3; one of 64 gets none, thanks to the outer remainder.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string bytes(8, '\0');
  // The reverse of load64(); the length includes the padding.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(std::uint64_t(text.size()) >> (8 * i));
  return bytes + text;
}

void write_safetensors(const std::string& path, const std::vector<SafetensorsEntry>& entries,
                       const std::map<std::string, std::string>& metadata) {
  // Built before the open below, whose O_TRUNC empties an existing file, so entries that are
  // refused leave that file as it was.
  const std::string header = safetensors_header(entries, metadata, path);
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) throw FileError(path, std::string("cannot create: ") + std::strerror(errno));
  write_all(file.fd, header.data(), header.size(), path);
  for (const SafetensorsEntry& entry : entries) {
    write_all(file.fd, entry.data, entry_elements(entry, path) * sizeof(float), path);
  }
  if (::fsync(file.fd) != 0) throw FileError(path, std::string("cannot flush to disk: ") + std::strerror(errno));
  // Takes the descriptor out of the guard, so that it is closed once, here, where a failing close
  // can still be reported.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) throw FileError(path, std::string("cannot close: ") + std::strerror(errno));
}

}  // namespace orvel_engine
