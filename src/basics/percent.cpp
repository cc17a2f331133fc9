/*
 * Escapes bytes as "%XX" and reads such escapes back, working on single bytes, so a multi-byte
 * character becomes several escapes.
 */
#include "basics/percent.hpp"

#include "basics/hex.hpp"

namespace basics {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool (*keep)(char)) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      append_hex(out, static_cast<std::uint8_t>(c), upper_hex_digits);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Counts the '%' itself: a text ending in "%4" has 2 bytes left and is refused before the
    // digits are read.
    if (text.size() - i < 3) return std::nullopt;
    int high = hex_value(static_cast<unsigned char>(text[i + 1]));
    int low = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

}  // namespace basics
