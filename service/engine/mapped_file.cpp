// MappedFile: open, fstat, mmap, and close the descriptor at once (the mapping keeps the file).
#include "service/engine/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "service/engine/file_error.hpp"

namespace orvel_engine {

namespace {

// Closes a descriptor on every way out of open().
struct Descriptor {
  // Negative when ::open failed, in which case there is nothing to close.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so call it before anything else can change it. In open() the message is built
// before unwinding closes the descriptor.
std::string system_error(const char* doing) { return std::string(doing) + ": " + std::strerror(errno); }

}  // namespace

MappedFile MappedFile::open(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw FileError(path, system_error("cannot open"));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw FileError(path, system_error("cannot read its size"));
  // Only a regular file's st_size is relied on as the length to map.
  if (!S_ISREG(status.st_mode)) throw FileError(path, "is not a regular file");
  auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return MappedFile();  // mmap refuses a length of 0
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (address == MAP_FAILED) throw FileError(path, system_error("cannot map"));
  return MappedFile(static_cast<const std::uint8_t*>(address), size);
}

// Leaves the source empty, so its destructor unmaps nothing and each mapping has one owner.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Self-assignment would otherwise unmap the very bytes being kept.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

// Clearing both fields makes a second call harmless and leaves the object equal to a
// default-constructed one.
void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orvel_engine
