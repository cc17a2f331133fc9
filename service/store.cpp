/*
 * Replaces a named save as a whole. The name is checked and turned into a path, the caller's
 * function fills a hidden folder beside it, and that folder is flushed, then renamed or swapped
 * into place. An exception on the way removes the hidden folder; a process that dies leaves it for
 * the clean-up, which knows it by its mark. The clean-up cannot tell a dead save from one still
 * being written, so it must run before saving begins.
 */
#include "service/store.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvel_local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporary_mark = ".tmp-";

void sync_path(const fs::path& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(descriptor) == 0;
  ::close(descriptor);
  if (!synced) throw std::runtime_error("cannot flush " + path.string() + " to disk");
}

// Swaps two existing paths in one step (both stay on disk; nothing sees neither).
bool exchange(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool Store::valid_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos &&
         name.find("..") == name.npos;
}

fs::path Store::path_of(std::string_view name) const {
  if (!valid_name(name)) throw std::invalid_argument("refused save name \"" + std::string(name) + "\"");
  if (home_.empty()) throw std::runtime_error("orvel-local has no home directory for saves (--home DIR)");
  return home_ / "models" / std::string(name);
}

void Store::save(std::string_view name, const std::function<void(const fs::path& folder)>& write) const {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path target = path_of(name);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
  // Sharing the parent keeps the rename on one filesystem. Process id and counter keep
  // simultaneous saves apart: the first save of "a" by process 42 fills ".a.tmp-42-0".
  const fs::path temporary = parent / ("." + std::string(name) + std::string(temporary_mark) +
                                       std::to_string(::getpid()) + "-" + std::to_string(counter++));
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
  };
  try {
    fs::create_directory(temporary);
    write(temporary);
    // This covers the folder's entries, not the bytes of its files, which `write` has to flush
    // itself.
    sync_path(temporary);
    // A folder cannot be renamed over a full one: an existing save is swapped out, then removed.
    if (fs::is_symlink(target, ec) || fs::exists(target, ec)) {
      // A dangling link is swapped too: exists() alone follows it and would report nothing there.
      if (!exchange(temporary, target))
        throw std::runtime_error("cannot replace " + target.string() + ": " + std::strerror(errno));
    } else {
      fs::rename(temporary, target);
    }
    sync_path(parent);
  } catch (const fs::filesystem_error& e) {
    discard();
    throw std::runtime_error("cannot save " + target.string() + ": " + e.code().message());
  } catch (...) {
    discard();
    throw;
  }
  discard();  // the replaced save, after an exchange
}

std::size_t Store::remove_leftovers() const {
  if (home_.empty()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(home_ / "models", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // No valid name starts with '.', so a finished save cannot match.
    if (file.starts_with('.') && file.find(temporary_mark) != std::string::npos) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
      ++removed;
    }
  }
  return removed;
}

}  // namespace orvel_local
