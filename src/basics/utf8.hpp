// UTF-8: the strict check (no overlong forms, no surrogates, nothing above U+10FFFF) and the
// writing of one code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace basics {

bool is_valid_utf8(std::string_view text);

// The code point as one to four bytes. Surrogates are written like any other code point (the
// generalised form some byte-string readers keep); the caller decides whether they may appear.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace basics
