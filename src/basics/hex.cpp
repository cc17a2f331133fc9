/*
 * Converts bytes to pairs of hex digits and back, with the high half of each byte first.
 */
#include "basics/hex.hpp"

namespace basics {

void append_hex(std::string& out, std::uint8_t byte, std::string_view digits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) append_hex(out, b);
  return out;
}

bool from_lower_hex(std::string_view digits, std::span<std::uint8_t> out) {
  // The length test comes first because the loop indexes two digits per output byte without
  // further checks.
  if (digits.size() != out.size() * 2) return false;
  // hex_value accepts both cases, so upper-case letters are turned away here beforehand.
  auto lower_value = [](char c) { return c >= 'A' && c <= 'F' ? -1 : hex_value(static_cast<unsigned char>(c)); };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = lower_value(digits[2 * i]);
    int low = lower_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace basics
