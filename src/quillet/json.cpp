/*
 * Appends strings, UUIDs and free-form values as JSON to a caller's buffer, and builds the
 * failures that the typed reader throws for bad variants, pictures and UUIDs. The encode templates
 * call the append functions, and append_value calls encode back for floats and binary data, so
 * typed and free-form values share one layout. Strings are scanned a word at a time so that clean
 * stretches are copied whole.
 */
#include "quillet/json.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "basics/hex.hpp"
#include "basics/uuid_text.hpp"
#include "quillet/errors.hpp"

namespace quillet::json {

namespace {

// The bytes of `word` that must be escaped in a JSON string (control characters, quotation mark,
// backslash), as the high bit of each byte. A borrow can also mark a byte after a marked one, so
// only the first mark (in memory order) is exact.
std::uint64_t escape_marks(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // Subtracting n sets a byte's high bit when the byte is below n, and ~v discards bytes of 0x80
  // and up. For 0x0A and n = 0x20 the result is 0xEA, which is marked. A 0x20 right after it loses
  // one more to the borrow, becomes 0xFF and is marked falsely.
  auto below = [&](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
  // The XOR turns the sought character into zero, the only byte value below 1.
  return below(word, 0x20) | below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1);
}

bool needs_escape(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == '"' || u == '\\';
}

// The first byte of [p, end) that must be escaped, or end: eight bytes at a time.
const char* next_to_escape(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (std::uint64_t marks = escape_marks(word)) {
      // The lowest byte comes first in memory here, and borrows run towards later bytes, so the
      // lowest mark is exact: bit 23 gives 23 / 8 = 2, the third byte. In big-endian order a false
      // mark could come before the real one.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(marks) / 8;
      break;  // the byte loop finds it
    }
  }
  // Also covers the last bytes when fewer than eight remain.
  for (; p < end; ++p)
    if (needs_escape(*p)) return p;
  return end;
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    // Only control characters below 0x20 get here, so the first two of the four hex digits are 00.
    default:
      out += "\\u00";
      basics::append_hex(out, c);
  }
}

}  // namespace

// For a"b this copies a, writes the escaped quote, then copies b after the loop. Bytes from 0x80
// up pass through unchanged, with no check that they form valid UTF-8.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();  // the pending run of bytes that need no escaping
  const char* end = text.data() + text.size();
  for (const char* p = next_to_escape(run, end); p != end; p = next_to_escape(run, end)) {
    out.append(run, static_cast<std::size_t>(p - run));
    append_escaped(out, static_cast<unsigned char>(*p));
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void append_uuid(std::string& out, const Uuid& id) {
  out.push_back('"');
  basics::append_uuid(out, id);
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum would not survive
      // it.
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      encode(out, v.get<double>());
      break;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      // The cast picks encode for the plain byte vector, so the bytes become a list of numbers and
      // the binary subtype is not written.
      encode(out, static_cast<const std::vector<std::uint8_t>&>(v.get_binary()));
      break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      // nlohmann keeps object keys sorted, as the service's reader does.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

namespace read_detail {

Failure unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, ";
  if (variants.empty()) return json_scan::unplaced(text + "there are no variants");
  text += "expected ";
  if (variants.size() == 1) {
    text += "`" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    text += "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) text += (i ? ", `" : "`") + std::string(variants[i]) + "`";
  }
  return json_scan::unplaced(std::move(text));
}

Failure decoding_problem(const DecodeFailure& failure) {
  std::string text = failure.what();
  if (const auto* compact = dynamic_cast<const CompactFailure*>(&failure)) {
    std::string heading = std::string(describe(compact->kind)) + ": ";
    // The heading with its colon is present only when the failure was given a detail. Without one,
    // the text is the bare sentence and stays whole.
    if (text.starts_with(heading)) text.erase(0, heading.size());
  }
  return json_scan::unplaced(std::move(text));
}

// Serves as the visitor of read_string_value, which calls it inside placed.
Uuid uuid_from_text(std::string text) {
  auto id = basics::parse_uuid(text);
  if (!id) throw json_scan::unplaced("UUID parsing failed: " + basics::uuid_problem(text));
  return *id;
}

}  // namespace read_detail

// Blank text fails too, as does anything but whitespace after the value.
Value parse(std::string_view text) { return from_string<Value>(text); }

}  // namespace quillet::json
