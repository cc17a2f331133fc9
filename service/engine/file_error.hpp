// The one error the model-file readers throw: a file that cannot be opened, is damaged, or uses a
// feature orvel-local does not read. The text names the file first, so that it can be shown to
// the user as it is.
#pragma once

#include <stdexcept>
#include <string>

namespace orvel_engine {

struct FileError : std::runtime_error {
  // `file` is the name to show for the file (a path or a display name); `problem` says what is
  // wrong with it. The text reads "file: problem".
  FileError(const std::string& file, const std::string& problem) : std::runtime_error(file + ": " + problem) {}
};

}  // namespace orvel_engine
