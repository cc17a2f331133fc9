/*
 * Splits text into UTF-8 characters and invalid stretches, and rebuilds it with the invalid ones
 * replaced. Each step takes at least one byte, so a loop that advances by the returned length
 * always ends.
 */
#include "service/utf8.hpp"

namespace orvel_local {

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // Narrowing the second byte is enough to shut out overlong forms, surrogates and too large
  // values; later bytes use the full 80 to bf range.
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;         // no overlong forms
    else if (lead == 0xed) high = 0x9f;   // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;         // no overlong forms
    else if (lead == 0xf4) high = 0x8f;   // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {i, false};
    unsigned char next = byte(pos + i);
    bool ok = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
    // The offending byte is left for the next step: e2 82 41 gives an invalid stretch of 2, then a
    // valid "A".
    if (!ok) return {i, false};
  }
  return {length, true};
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = utf8_step(text, pos);
    if (step.valid) out.append(text.substr(pos, step.length));
    else out += "\xef\xbf\xbd";
    pos += step.length;
  }
  return out;
}

}  // namespace orvel_local
