/*
 * Empties the target, writes until all the text is taken, then syncs; a failure after the open can
 * leave a partial file behind.
 */
#include "service/engine/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvel_engine {

void write_durably(const std::string& path, std::string_view text) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    // One call may take only part: if 4 of 10 bytes go, the next sends 6 from offset 4.
    ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Empty text skips the loop but is still synced.
  const bool ok = written == text.size() && ::fsync(descriptor) == 0;
  ::close(descriptor);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace orvel_engine
