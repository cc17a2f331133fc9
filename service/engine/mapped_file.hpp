// A whole file mapped read-only into memory, so that readers parse it in place and tensors are
// converted straight from the page cache without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel_engine {

class MappedFile {
 public:
  // Maps the regular file at `path`; throws FileError naming the path when it cannot be opened,
  // is not a regular file, or cannot be mapped. An empty file maps to size() 0.
  static MappedFile open(const std::string& path);

  MappedFile() = default;  // maps nothing
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The bytes stay valid until this object is destroyed or assigned to. If another process
  // truncates the file meanwhile, touching the lost pages raises SIGBUS: model files are not
  // expected to change under a running service.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvel_engine
