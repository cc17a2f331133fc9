/*
 * Writes UUIDs through Boost, and reads them with its own parser that picks the form from the
 * text's length alone. Reading and explaining are separate passes: parse_uuid only says yes or no,
 * and uuid_problem scans a refused text again to word the reason.
 */
#include "basics/uuid_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/uuid/uuid_io.hpp>

#include "basics/hex.hpp"

namespace basics {
namespace {

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when `hyphenated`.
bool parse_digits(std::string_view text, bool hyphenated, Uuid& out) {
  // Reads without bounds checks, so the caller must pass exactly 32 characters, or 36 when
  // hyphenated. On failure `out` may be partly filled; parse_uuid then drops it.
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Here i counts bytes, not digits: byte 4 follows the 8th digit.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at] != '-') return false;
      ++at;
    }
    int high = hex_value(static_cast<unsigned char>(text[at]));
    int low = hex_value(static_cast<unsigned char>(text[at + 1]));
    if (high < 0 || low < 0) return false;
    out.data[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

void append_uuid(std::string& out, const Uuid& id) { boost::uuids::to_chars(id, std::back_inserter(out)); }

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  Uuid id{};
  bool parsed = false;
  // The longer lengths are the 36 hyphenated characters plus two braces (38) or the nine of
  // "urn:uuid:" (45). The wrapper is tested before the digits are parsed.
  switch (text.size()) {
    case 32: parsed = parse_digits(text, false, id); break;
    case 36: parsed = parse_digits(text, true, id); break;
    case 38: parsed = text.front() == '{' && text.back() == '}' && parse_digits(text.substr(1, 36), true, id); break;
    case 45: parsed = text.starts_with("urn:uuid:") && parse_digits(text.substr(9), true, id); break;
    default: break;
  }
  if (!parsed) return std::nullopt;
  return id;
}

// Expects a text that parse_uuid refused; a valid hyphenated one would fall through to the last
// line and read "expected 12, found 12".
std::string uuid_problem(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2), offset = 1, simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9), offset = 9, simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    // Takes the whole character, so that the message quotes it unbroken, but no more than the body
    // still holds.
    std::size_t length = std::min(utf8_length(c), body.size() - i);
    if (c == '-') {
      // Only the first four positions are needed, yet counting goes on so that the group count
      // comes out right.
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // Adding the offset makes the position count from 1 in the full text, prefix included: the x
      // in "{x}" is at 2.
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(body.substr(i, length)) + "` at " + std::to_string(i + offset + 1);
    }
    i += length;
  }
  // A braced or "urn:uuid:" text without hyphens skips this and is reported as having 1 group.
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<std::size_t, 5> group_start{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> group_length{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The hyphens belong at 8, 13, 18 and 23. The first misplaced one ends the loop, so all before
    // it are in place and the subtraction can't go below zero: a first hyphen at 4 gives group 0,
    // "expected 8, found 4".
    if (hyphen_at[g] != group_start[g + 1] - 1)
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(group_length[g]) +
             ", found " + std::to_string(hyphen_at[g] - group_start[g]);
  }
  return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - group_start[4]);
}

}  // namespace basics
