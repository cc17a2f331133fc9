// Hex digits: reading one in either case, writing bytes as lower- or upper-case pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace basics {

inline constexpr std::string_view lower_hex_digits = "0123456789abcdef";
inline constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";

// 0 to 15 for a hex digit of either case, -1 for anything else (including -1, "no byte").
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits for one byte, high half first.
void append_hex(std::string& out, std::uint8_t byte, std::string_view digits = lower_hex_digits);

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads exactly 2 * out.size() lower-case hex digits; false (out unspecified) otherwise.
bool from_lower_hex(std::string_view digits, std::span<std::uint8_t> out);

}  // namespace basics
