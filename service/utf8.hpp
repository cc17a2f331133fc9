// Walking UTF-8 text one character at a time, invalid bytes included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_local {

struct Utf8Step {
  std::size_t length = 1;  // bytes taken; an invalid stretch is its maximal valid-looking prefix (at least 1)
  bool valid = false;
};

// The character starting at `text[pos]` (pos < text.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// `text` with every invalid stretch replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace orvel_local
