/*
 * Quotes a string byte by byte; bytes from 0x80 up pass through unchanged, so UTF-8 text stays
 * readable.
 */
#include "quillet/debug.hpp"

#include "basics/hex.hpp"

namespace quillet::debug {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the `< 0x20`
    // test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >> 4) out.push_back(basics::lower_hex_digits[c >> 4]);
          out.push_back(basics::lower_hex_digits[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace quillet::debug
