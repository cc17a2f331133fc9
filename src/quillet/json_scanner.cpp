// The JSON scanner: bytes, places, strings, numbers and skipped values.
#include "quillet/json_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include "basics/hex.hpp"
#include "basics/utf8.hpp"
#include "quillet/debug.hpp"
#include "quillet/float_text.hpp"

namespace quillet::json_scan {
namespace {

// The scanner's own failure texts (the three that readers raise too are in the header).
constexpr std::string_view eof_in_list = "EOF while parsing a list";
constexpr std::string_view eof_in_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Failure::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Failure unplaced(std::string message) { return Failure{std::move(message)}; }

Failure invalid_type(std::string_view found, std::string_view expected) {
  return unplaced("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Failure invalid_length(std::size_t length, std::string_view expected) {
  return unplaced("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.signed_value) + "`";
    case Number::Kind::Floating: break;
  }
  std::string text = "floating point `";
  append_json_number(text, n.float_value);
  return text + "`";
}

// ---- bytes and places

int Scanner::next() {
  // At the end of the text it returns -1 and leaves index_ alone, so a caller's error() after a
  // failed read is placed at the end of the text.
  int c = peek();
  if (c >= 0) ++index_;
  return c;
}

int Scanner::skip_whitespace() {
  for (;;) {
    int c = peek();
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    eat();
  }
}

void Scanner::expect_end() {
  if (skip_whitespace() >= 0) throw peek_error(trailing_characters);
}

Failure Scanner::at(std::size_t index, std::string_view message) const {
  std::string_view before = text_.substr(0, index);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Failure{std::string(message), lines + 1, index - line_start};
}

Failure Scanner::peek_error(std::string_view message) const {
  // Counts the byte looked at as if it had been read. At the end of the text there is no such
  // byte, and the minimum makes the place the same as error() would give.
  return at(std::min(text_.size(), index_ + 1), message);
}

void Scanner::place(Failure& failure) const {
  // The first place wins: as a failure passes out through nested lists and objects, the outer
  // calls must not move it.
  if (failure.line != 0) return;
  Failure here = at(index_, "");
  failure.line = here.line;
  failure.column = here.column;
}

void Scanner::read_ident(std::string_view rest) {
  for (char expected : rest) {
    // The mismatching byte is read before the comparison, so the place includes it: "nulx" fails
    // at column 4.
    int c = next();
    if (c < 0) throw error(eof_in_value);
    if (c != expected) throw error(expected_ident);
  }
}

void Scanner::read_colon() {
  int c = skip_whitespace();
  if (c == ':') return eat();
  throw peek_error(c >= 0 ? expected_colon : eof_in_object);
}

// Returns the type failure for the caller to throw, but a malformed scalar throws its own syntax
// failure from here. Scalars are read whole first, so "12" is placed at column 2; a list or object
// is left unread and the place is just before its bracket.
Failure Scanner::wrong_value(std::string_view expected) {
  Failure failure;
  int c = peek();
  if (c == 'n') {
    eat();
    read_ident("ull");
    failure = invalid_type("null", expected);
  } else if (c == 't') {
    eat();
    read_ident("rue");
    failure = invalid_type("boolean `true`", expected);
  } else if (c == 'f') {
    eat();
    read_ident("alse");
    failure = invalid_type("boolean `false`", expected);
  } else if (c == '-') {
    eat();
    failure = invalid_type(describe(read_number_after_sign(false, false)), expected);
  } else if (is_digit(c)) {
    failure = invalid_type(describe(read_number_after_sign(true, false)), expected);
  } else if (c == '"') {
    eat();
    std::string found = "string ";
    debug::append_quoted(found, read_string_body(true));
    failure = invalid_type(found, expected);
  } else if (c == '[') {
    failure = invalid_type("sequence", expected);
  } else if (c == '{') {
    failure = invalid_type("map", expected);
  } else {
    failure = peek_error(expected_value);
  }
  place(failure);
  return failure;
}

// ---- numbers

// The integer digits after their first one, `first`: a leading zero stands alone.
void Scanner::read_integer_part(int first) {
  if (first == '0') {
    // "01" is refused at the second digit, which is looked at but not read.
    if (is_digit(peek())) throw peek_error(invalid_number);
  } else if (is_digit(first)) {
    while (is_digit(peek())) eat();
  } else {
    // skip_number() can pass -1 here, so a "-" that ends the text is an invalid number when
    // skipped; read_number_after_sign() tests for the end first and reports the EOF instead.
    throw error(invalid_number);
  }
}

// Reads the digits of a number whose sign has been read; the text decides the value.
Number Scanner::read_number_after_sign(bool positive, bool single_precision) {
  std::size_t start = index_;
  int c = next();
  if (c < 0) throw error(eof_in_value);
  // One digit settles the whole integer part, because a leading zero must stand alone. The flag
  // stays true while the fraction digits are zeros too, and read_exponent() needs it to tell
  // 0.00e99999999999 from a real overflow.
  bool zero_mantissa = c == '0';
  read_integer_part(c);
  int after = peek();
  bool is_float = after == '.' || after == 'e' || after == 'E';
  if (is_float) read_fraction_and_exponent(zero_mantissa);
  return number_from_text(start, positive, is_float, single_precision);
}

void Scanner::read_fraction_and_exponent(bool& zero_mantissa) {
  if (peek() == '.') {
    eat();
    bool any_digit = false;
    while (is_digit(peek())) {
      zero_mantissa = zero_mantissa && peek() == '0';
      any_digit = true;
      eat();
    }
    // At least one digit must follow the point: "1." at the end of the text is an EOF, "1.x" an
    // invalid number.
    if (!any_digit) throw peek_error(peek() >= 0 ? invalid_number : eof_in_value);
  }
  if (peek() == 'e' || peek() == 'E') read_exponent(zero_mantissa);
}

// An exponent too large for 32 bits is out of range unless it makes the number zero.
void Scanner::read_exponent(bool zero_mantissa) {
  eat();
  bool positive = true;
  if (peek() == '+' || peek() == '-') {
    positive = peek() == '+';
    eat();
  }
  int c = next();
  if (c < 0) throw error(eof_in_value);
  if (!is_digit(c)) throw error(invalid_number);
  // The value is used just for the range test; number_from_text() parses the exponent again from
  // the text. Before each step it is at most 2147483647, so times ten plus a digit fits 64 bits
  // easily.
  std::int64_t exponent = c - '0';
  while (is_digit(peek())) {
    exponent = exponent * 10 + (next() - '0');
    if (exponent > std::numeric_limits<std::int32_t>::max()) {
      // 1e99999999999 fails at the digit that crosses the limit. 0e99999999999 and 1e-99999999999
      // go on, and their remaining digits must still be read so that the text handed to
      // number_from_text() is the whole number.
      if (!zero_mantissa && positive) throw error(number_out_of_range);
      while (is_digit(peek())) eat();
      return;
    }
  }
}

namespace {

template <class F>
bool parse_float(std::string_view text, F& out) {
  std::errc problem = std::from_chars(text.data(), text.data() + text.size(), out).ec;
  if (problem == std::errc()) return std::isfinite(out);
  // from_chars gives the same code for 1e400 and 1e-400 and leaves out unset, so the C functions
  // decide: the first becomes infinity and is refused, the second becomes zero and is accepted.
  // They need a terminated string, hence the copy.
  if (problem != std::errc::result_out_of_range) return false;
  // Out of range is either too large (refused) or too small (zero or subnormal, accepted).
  std::string copy(text);
  if constexpr (std::is_same_v<F, float>)
    out = std::strtof(copy.c_str(), nullptr);
  else
    out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

}  // namespace

// Expects start to be the first digit and index_ to stand just past the number. When positive is
// false the '-' must be the byte directly before start, because the float path steps back one byte
// to include it.
Number Scanner::number_from_text(std::size_t start, bool positive, bool is_float, bool single_precision) {
  std::string_view digits = text_.substr(start, index_ - start);
  Number n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    std::errc problem = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec;
    if (problem == std::errc() && positive) {
      n.unsigned_value = magnitude;
      return n;
    }
    if (problem == std::errc()) {
      // The most negative 64-bit integer has magnitude 2^63, one more than the largest positive
      // one, so the limit itself is still accepted as Signed.
      constexpr std::uint64_t signed_limit = std::uint64_t{1} << 63;
      if (magnitude <= signed_limit) {
        n.kind = Number::Kind::Signed;
        // Subtracting in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5,
        // which converts to -5, and 2^63 stays 2^63, which converts to the minimum. Negating after
        // the conversion would overflow for that last value.
        n.signed_value = static_cast<std::int64_t>(0 - magnitude);
      } else {
        // From -9223372036854775809 down to -18446744073709551615 the magnitude fits 64 bits but
        // the signed value does not, so it becomes a double, whatever single_precision says.
        n.kind = Number::Kind::Floating;
        n.float_value = -static_cast<double>(magnitude);
      }
      return n;
    }
  }
  // A float, or an integer too long for 64 bits.
  std::string_view signed_digits = positive ? digits : text_.substr(start - 1, digits.size() + 1);
  n.kind = Number::Kind::Floating;
  bool finite = false;
  // Parsing straight to float rounds once; going through double could round twice and land on a
  // neighbouring float. The range is the float's as well, so 1e39 is refused here but accepted in
  // double precision.
  if (single_precision) {
    float value = 0;
    finite = parse_float(signed_digits, value);
    n.float_value = value;
  } else {
    finite = parse_float(signed_digits, n.float_value);
  }
  if (!finite) throw error(number_out_of_range);
  return n;
}

// ---- strings

std::string Scanner::read_string_body(bool validate) {
  // Copies plain bytes in runs and stops at a quote, a backslash or, when validating, a control
  // character. For ab\ncd it appends "ab", lets read_escape() append the newline, then starts a
  // new run at the c.
  std::string out;
  std::size_t run = index_;  // start of the bytes not yet copied
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || (validate && c < 0x20)) break;
      ++index_;
    }
    if (index_ == text_.size()) throw error(eof_in_string);
    out.append(text_.substr(run, index_ - run));
    char c = text_[index_++];
    if (c == '"') return out;
    // Only a control character can be left, since the inner loop stops at nothing else. It has
    // been read already, so the place counts it.
    if (c != '\\') throw error(control_character);
    read_escape(out, validate);
    // The new run must start after the escape, or its raw text would be copied as well.
    run = index_;
  }
}

void Scanner::read_escape(std::string& out, bool validate) {
  int c = next();
  switch (c) {
    case -1: throw error(eof_in_string);
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: throw error(invalid_escape);
  }
  std::uint16_t first = read_hex_escape();
  if (first >= 0xDC00 && first <= 0xDFFF) {
    if (validate) throw error(lone_leading_surrogate);
    return basics::append_utf8(out, first);
  }
  if (first < 0xD800 || first > 0xDBFF) return basics::append_utf8(out, first);
  // A leading surrogate: text needs its trailing half as the next escape; bytes keep it alone.
  int c2 = peek();
  if (c2 < 0) throw error(eof_in_string);
  if (c2 != '\\') {
    // The byte after the escape stays unread, so read_string_body() handles it as usual, even when
    // it is the closing quote.
    if (!validate) return basics::append_utf8(out, first);
    eat();
    throw error(unexpected_end_of_hex_escape);
  }
  eat();
  c2 = peek();
  if (c2 < 0) throw error(eof_in_string);
  if (c2 != 'u') {
    if (validate) {
      eat();
      throw error(unexpected_end_of_hex_escape);
    }
    basics::append_utf8(out, first);
    // This goes one call deep at most: the byte waiting is not 'u', so the inner call either
    // appends one character or throws.
    return read_escape(out, validate);  // the backslash starts an ordinary escape
  }
  eat();
  std::uint16_t second = read_hex_escape();
  if (second < 0xDC00 || second > 0xDFFF) throw error(lone_leading_surrogate);
  // Each half carries ten bits. For D83D and DE00 the parts are 3D and 200: 3D shifted by ten is
  // F400, joined with 200 it is F600, and adding 10000 gives 1F600 (all hexadecimal).
  basics::append_utf8(out, ((static_cast<std::uint32_t>(first) - 0xD800) << 10 | (second - 0xDC00)) + 0x10000);
}

std::uint16_t Scanner::read_hex_escape() {
  // With fewer than four bytes left it is an EOF whatever those bytes are, a closing quote
  // included, and moving to the end places the failure there.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    throw error(eof_in_string);
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = basics::hex_value(static_cast<unsigned char>(text_[index_++]));
    if (digit < 0) throw error(invalid_escape);
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// Unlike reading, skipping reports a control character without reading it.
void Scanner::skip_string_body() {
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) throw error(eof_in_string);
    char c = text_[index_];
    if (c == '"') return eat();
    if (c != '\\') throw error(control_character);
    eat();
    skip_escape();
  }
}

void Scanner::skip_escape() {
  int c = next();
  if (c < 0) throw error(eof_in_string);
  if (c == 'u') {
    read_hex_escape();
    return;
  }
  // These are the one-letter escapes that read_escape() accepts; the two must stay in step.
  if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) throw error(invalid_escape);
}

// ---- skipping values

void Scanner::skip_number() {
  read_integer_part(next());
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) throw peek_error(invalid_number);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!is_digit(next())) throw error(invalid_number);
    while (is_digit(peek())) eat();
  }
}

// Each turn of the outer loop takes one scalar or opening bracket; the inner loop then closes what
// ends there. In {"a":[1]} the brace is pushed and the key and colon read, the bracket is pushed,
// 1 is skipped, and ']' and '}' pop both frames, which ends the call.
void Scanner::skip_value() {
  std::string open;  // brackets of the enclosing lists and objects, innermost last
  for (;;) {
    int c = skip_whitespace();
    if (c < 0) throw peek_error(eof_in_value);
    bool opened = false;
    switch (c) {
      case 'n': eat(), read_ident("ull"); break;
      case 't': eat(), read_ident("rue"); break;
      case 'f': eat(), read_ident("alse"); break;
      case '-': eat(), skip_number(); break;
      case '"': eat(), skip_string_body(); break;
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!is_digit(c)) throw peek_error(expected_value);
        skip_number();
    }
    if (open.empty()) return;
    // After a value, or just inside a new bracket: close what ends here, then expect the next
    // element (and, in an object, its key and colon).
    bool after_value = !opened;
    for (;;) {
      char frame = open.back();
      char close = frame == '[' ? ']' : '}';
      c = skip_whitespace();
      // A comma separates only after a value. In "[," it falls through and the outer loop refuses
      // it as a value. After "[1," the outer loop wants a value at once, so "[1,]" gives "expected
      // value", not the "trailing comma" of next_element().
      if (c == ',' && after_value) {
        eat();
        break;
      }
      if (c == close) {
        eat();
        open.pop_back();
        if (open.empty()) return;
        // The list or object just closed is itself a value in the one around it, so the loop goes
        // on with the parent frame.
        after_value = true;
        continue;
      }
      if (c < 0) throw peek_error(frame == '[' ? eof_in_list : eof_in_object);
      if (after_value) throw peek_error(frame == '[' ? expected_list_comma_or_end : expected_object_comma_or_end);
      break;
    }
    if (open.back() == '{') {
      c = skip_whitespace();
      if (c != '"') throw peek_error(c >= 0 ? key_must_be_a_string : eof_in_object);
      eat();
      skip_string_body();
      read_colon();
    }
  }
}

// ---- lists and objects

void Scanner::enter() {
  // Throws before depth_ changes, so a refused enter() must not be matched by a leave(). The 127th
  // nested level is accepted, the 128th refused.
  if (depth_ == max_depth) throw peek_error(recursion_limit_exceeded);
  ++depth_;
}

void Scanner::close_list() {
  int c = skip_whitespace();
  if (c == ']') return eat();
  if (c == ',') {
    eat();
    // skip_whitespace() runs before peek_error() looks at index_, so the place is at the byte
    // after the blanks. The bytes read here count even when inside() drops this failure for an
    // earlier one: if the body of "[1, 2]" fails after the 1, that failure is placed at column 4.
    throw peek_error(skip_whitespace() == ']' ? trailing_comma : trailing_characters);
  }
  throw peek_error(c >= 0 ? trailing_characters : eof_in_list);
}

void Scanner::close_object() {
  int c = skip_whitespace();
  if (c == '}') return eat();
  // Unlike in close_list(), the comma stays unread and what follows it makes no difference.
  if (c == ',') throw peek_error(trailing_comma);
  throw peek_error(c >= 0 ? trailing_characters : eof_in_object);
}

// Before the next element of a list or object: reads the ',' that separates it from the one
// before. Returns `close` at the end (not read), else the element's first byte (not read).
int Scanner::next_element(bool& first, char close, std::string_view comma_or_end, std::string_view eof) {
  int c = skip_whitespace();
  if (c == close) return c;
  // Before the first element a comma is no separator: it is returned as the element's first byte,
  // and whoever reads the element must refuse it.
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
    if (c == close) throw peek_error(trailing_comma);
    // Once a comma has been read a value is due, so the EOF is worded for a value and not with the
    // caller's eof text.
    if (c < 0) throw peek_error(eof_in_value);
    return c;
  }
  if (c < 0) throw peek_error(eof);
  if (!first) throw peek_error(comma_or_end);
  first = false;
  return c;
}

bool Scanner::Sequence::next() {
  // The bracket stays unread for close_list(), so asking again at the end gives false again.
  return scanner_.next_element(first_, ']', expected_list_comma_or_end, eof_in_list) != ']';
}

std::optional<std::string> Scanner::Map::next_key() {
  int c = scanner_.next_element(first_, '}', expected_object_comma_or_end, eof_in_object);
  if (c == '}') return std::nullopt;
  if (c == '"') {
    scanner_.eat();
    // Stops after the key's closing quote; the caller must still call read_colon() and read or
    // skip the value before asking for the next key.
    return scanner_.read_string_body(true);
  }
  throw scanner_.peek_error(key_must_be_a_string);
}

}  // namespace quillet::json_scan
