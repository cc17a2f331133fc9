/*
 * Converts bytes to padded base64 and back, accepting only the canonical spelling, so each byte
 * string has a single text that decodes to it. Decoding first settles symbols and padding, then
 * gathers bits, and checks the leftover bits last. Errors are returned as messages with offsets
 * counted from 0.
 */
#include "fenmoor/base64.hpp"

#include <array>
#include <cstdio>

namespace fenmoor {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int not_a_symbol = -1;

// Inverts the alphabet at compile time, so that decoding a symbol is one table lookup.
constexpr std::array<int, 256> make_symbol_values() {
  std::array<int, 256> values{};
  values.fill(not_a_symbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = int(i);
  return values;
}
constexpr std::array<int, 256> symbol_values = make_symbol_values();

// The cast matters where char is signed: a byte of 0x80 or more would otherwise index below the
// table.
int symbol_value(char c) { return symbol_values[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(char c, std::size_t offset) {
  char text[80];
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f)
    std::snprintf(text, sizeof text, "invalid base64 symbol '%c' at offset %zu", c, offset);
  else
    std::snprintf(text, sizeof text, "invalid base64 byte 0x%02x at offset %zu", byte, offset);
  return text;
}

std::string invalid_padding(std::size_t offset) { return "invalid base64 padding at offset " + std::to_string(offset); }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // Missing bytes count as zero bits. One byte left over, 0x4D, gives the symbols T and Q, then
  // "==".
  std::uint32_t group = std::uint32_t(bytes[i]) << 16 | (left == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
  out += alphabet[group >> 18 & 63];
  out += alphabet[group >> 12 & 63];
  out += left == 2 ? alphabet[group >> 6 & 63] : '=';
  out += '=';
  return out;
}

quillet::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  using Decoded = quillet::Result<std::vector<std::uint8_t>, std::string>;
  // Strips '=' from the end only, so one found among the remaining symbols is misplaced and is
  // reported as a padding error.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  std::size_t padding = text.size() - symbols;

  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) != not_a_symbol) continue;
    return Decoded(text[i] == '=' ? invalid_padding(i) : invalid_symbol(text[i], i));
  }
  // The last group holds 2, 3 or 4 symbols; 2 and 3 must be completed by exactly 2 and 1 '='.
  std::size_t last_group = symbols % 4;
  // A single symbol carries 6 bits, too few for a byte, so no padding could complete it.
  if (last_group == 1) return Decoded("invalid base64 length: a lone symbol at offset " + std::to_string(symbols - 1));
  std::size_t wanted_padding = last_group == 0 ? 0 : 4 - last_group;
  if (padding != wanted_padding) {
    if (padding == 0) return Decoded(std::string("missing base64 padding"));
    // Points at the first surplus '=', or at the first '=' when there are too few: "TQ===" gives 4
    // and "TQ=" gives 2.
    return Decoded(invalid_padding(symbols + (padding > wanted_padding ? wanted_padding : 0)));
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  // Holds the bits not yet written out, at most 6 between rounds, so it can't overflow. For "TQ=="
  // the values 19 and 16 make 0x4D0; the top 8 of its 12 bits give 0x4D and four zeros stay.
  // "TR==" would leave a 1 there and be refused below.
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = bits << 6 | std::uint32_t(symbol_value(text[i]));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // A short last group leaves 2 or 4 bits that belong to no byte; a canonical encoder writes zeros.
  if (bits != 0) return Decoded("invalid base64: non-zero trailing bits at offset " + std::to_string(symbols - 1));
  return Decoded(std::move(out));
}

}  // namespace fenmoor
