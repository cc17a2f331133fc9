// Writing a whole file and flushing it to disk before returning, for saves that must survive a
// crash once they are swapped into place.
#pragma once

#include <string>
#include <string_view>

namespace orvel_engine {

// Writes `text` to `path` (replacing it) and fsyncs it; throws std::runtime_error when it cannot.
void write_durably(const std::string& path, std::string_view text);

}  // namespace orvel_engine
