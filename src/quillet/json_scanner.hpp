// The one-pass JSON scanner under the JSON reader (json_reader.hpp), which must say where in
// the text a problem lies.
//
// It follows the service's JSON library (serde_json) in what it accepts and in how it words
// and places its failures, so that a text fails the same way on both sides:
//  * the scanner's own failures ("expected `,` or `]`") are placed where they are found: at the
//    byte just read (error) or at the byte looked at without reading it (peek_error);
//  * failures found while building a value ("missing field `turns`", "unknown variant `X`")
//    start unplaced and are placed where the scanner stands when the innermost string, number,
//    list or object around them has been read, which is where the library places them;
//  * a list or object is closed even after a failure inside it, which moves that place.
// A place is "line L column C": lines count from 1, columns count the bytes read on that line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::json_scan {

struct Failure {
  std::string message;
  std::size_t line = 0;  // 0: not placed yet
  std::size_t column = 0;

  // "<message> at line L column C", or the message alone while unplaced.
  std::string to_string() const;
};

Failure unplaced(std::string message);
Failure invalid_type(std::string_view found, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view expected);

// The scanner's own failure texts that readers raise too.
inline constexpr std::string_view eof_in_object = "EOF while parsing an object";
inline constexpr std::string_view eof_in_value = "EOF while parsing a value";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";

// A number as read: an integer that fits 64 bits, or anything else as a float.
struct Number {
  enum class Kind { Unsigned, Signed, Floating } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// "integer `5`", "floating point `1.5`": how a failure names a number it did not want.
std::string describe(const Number& n);

// Every reading function throws a Failure.
class Scanner {
 public:
  class Sequence;
  class Map;

  explicit Scanner(std::string_view text) : text_(text) {}

  // ---- bytes
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  int next();
  // The next byte that is not whitespace, not read; -1 at the end.
  int skip_whitespace();
  // Only whitespace may follow.
  void expect_end();

  // ---- failures
  Failure error(std::string_view message) const { return at(index_, message); }
  Failure peek_error(std::string_view message) const;
  void place(Failure& failure) const;
  // Runs `body`, placing an unplaced failure where the scanner stands afterwards.
  template <class Body>
  auto placed(Body&& body) -> decltype(body());
  // What stands where a value described as `expected` was wanted, read past when it is a scalar.
  Failure wrong_value(std::string_view expected);

  // ---- values
  // The rest of "null", "true" or "false".
  void read_ident(std::string_view rest);
  // After an optional '-' (eaten). `single_precision`: a float is rounded to 32 bits once.
  Number read_number_after_sign(bool positive, bool single_precision);
  // After the opening quote. `validate`: text proper, so control characters and unpaired
  // surrogate escapes fail; otherwise bytes.
  std::string read_string_body(bool validate);
  // One value of any kind, only its syntax checked; nesting is tracked on a stack, not by
  // recursion, and has no limit.
  void skip_value();
  void read_colon();
  // Standing at '[' or '{': reads it, runs `body`, then reads the closing bracket even after a
  // failure in `body`, and places that failure after it.
  template <class Body>
  void inside(char open, Body&& body);
  // Around reading a list or object by hand: one level deeper, refused (before the bracket is
  // read) past max_depth levels of lists and objects being read, and one level up again.
  void enter();
  void leave() { --depth_; }

  static constexpr std::size_t max_depth = 127;

 private:
  Failure at(std::size_t index, std::string_view message) const;
  void read_integer_part(int first);
  void read_fraction_and_exponent(bool& zero_mantissa);
  void read_exponent(bool zero_mantissa);
  Number number_from_text(std::size_t start, bool positive, bool is_float, bool single_precision);
  void read_escape(std::string& out, bool validate);
  std::uint16_t read_hex_escape();
  void skip_string_body();
  void skip_escape();
  void skip_number();
  void close_list();
  void close_object();
  int next_element(bool& first, char close, std::string_view comma_or_end, std::string_view eof);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;  // lists and objects entered and not yet left
};

// The elements of a list whose '[' has been read.
class Scanner::Sequence {
 public:
  explicit Sequence(Scanner& scanner) : scanner_(scanner) {}
  // True when an element follows; the scanner then stands before it.
  bool next();

 private:
  Scanner& scanner_;
  bool first_ = true;
};

// The entries of an object whose '{' has been read.
class Scanner::Map {
 public:
  explicit Map(Scanner& scanner) : scanner_(scanner) {}
  // The next key, or nothing at the closing brace (not read).
  std::optional<std::string> next_key();

 private:
  Scanner& scanner_;
  bool first_ = true;
};

template <class Body>
auto Scanner::placed(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (Failure& failure) {
    place(failure);
    throw;
  }
}

template <class Body>
void Scanner::inside(char open, Body&& body) {
  enter();
  eat();
  std::optional<Failure> failure;
  try {
    body();
  } catch (Failure& f) {
    failure = std::move(f);
  }
  leave();
  try {
    open == '[' ? close_list() : close_object();
  } catch (Failure& f) {
    if (!failure) failure = std::move(f);
  }
  if (!failure) return;
  place(*failure);
  throw std::move(*failure);
}

}  // namespace quillet::json_scan
