/*
 * Answers a chat's tool request with text computed only from the user's message. For the
 * calculator, call_tool cuts the arithmetic out with find_arithmetic, a single-use Parser walks it
 * once from left to right, and format_number prints the value. The parsing methods share one read
 * position and evaluate as they go, so no tree is built. Parse errors travel as
 * std::invalid_argument and become an "error: ..." result in call_tool, while direct callers of
 * evaluate_arithmetic get the exception.
 */
#include "service/tools.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvel_local {

namespace {

// Recursive descent: expression = term (('+'|'-') term)*, term = factor (('*'|'/') factor)*,
// factor = '-' factor | '(' expression ')' | number.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  double parse() {
    double value = expression();
    skip_spaces();
    // Catches input that goes on after a complete expression: "2 3" stops with pos_ at the 3 and
    // is refused rather than answered as 2.
    if (pos_ != text_.size()) fail("unexpected '" + std::string(1, text_[pos_]) + "'");
    return value;
  }

 private:
  // pos_ is reported counting from 1, so each caller must leave it on the character to blame
  // before calling.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(what + " at position " + std::to_string(pos_ + 1) + " of \"" + std::string(text_) +
                                "\"");
  }
  void skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Moves past the character only on a match; a miss skips spaces at most, so callers can try one
  // operator after another at the same place.
  bool take(char c) {
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Folding each term into the running value makes operators of equal rank group from the left:
  // "8-3-2" goes 8, 5, 3.
  double expression() {
    double value = term();
    for (;;) {
      if (take('+')) value += term();
      else if (take('-')) value -= term();
      else return value;
    }
  }
  double term() {
    double value = factor();
    for (;;) {
      if (take('*')) {
        value *= factor();
      } else if (take('/')) {
        double divisor = factor();
        // Tested before dividing because a floating-point division would yield an infinity or NaN
        // instead of an error; negative zero compares equal to 0 and is caught too.
        if (divisor == 0) fail("division by zero");
        value /= divisor;
      } else {
        return value;
      }
    }
  }
  // All recursion passes through here, both for "-" and for "(", so this one counter bounds the
  // stack on input such as a long row of parentheses. The count is not restored when an exception
  // leaves, which does no harm as evaluate_arithmetic makes a new Parser for each expression.
  double factor() {
    if (++depth_ > max_depth) fail("too deeply nested");
    double value = 0;
    if (take('-')) {
      value = -factor();
    } else if (take('(')) {
      value = expression();
      if (!take(')')) fail("missing ')'");
    } else {
      value = number();
    }
    --depth_;
    return value;
  }
  double number() {
    skip_spaces();
    // Only digits and dots are gathered, so signs, exponents and words like "inf" never reach
    // from_chars. It must also consume the whole stretch: in "1.2.3" it stops at the second dot,
    // and the mismatch with pos_ is an error.
    const std::size_t start = pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.')) ++pos_;
    double value = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (start == pos_ || ec != std::errc() || end != text_.data() + pos_) {
      // Goes back to the start of the stretch so that the message points at where a number was
      // expected, not past it.
      pos_ = start;
      fail(pos_ < text_.size() ? "expected a number" : "expected a number at the end");
    }
    return value;
  }

  static constexpr int max_depth = 200;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

bool arithmetic_char(char c) { return (c >= '0' && c <= '9') || std::string_view(".+-*/() ").find(c) != std::string_view::npos; }

}  // namespace

bool known_tool(std::string_view uri) { return uri == echo_tool_uri || uri == calculator_tool_uri; }

double evaluate_arithmetic(std::string_view expression) { return Parser(expression).parse(); }

// Trims each run before measuring it, so surrounding spaces don't count, and keeps the earlier of
// two equally long runs. In "Is 7 more than 2 + 3?" the runs with digits are "7" and "2 + 3", and
// the second wins. A run need not be a valid expression; the parser decides that later.
std::string find_arithmetic(std::string_view text) {
  std::string_view best;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!arithmetic_char(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && arithmetic_char(text[end])) ++end;
    std::string_view run = text.substr(pos, end - pos);
    while (!run.empty() && run.front() == ' ') run.remove_prefix(1);
    while (!run.empty() && run.back() == ' ') run.remove_suffix(1);
    if (run.find_first_of("0123456789") != run.npos && run.size() > best.size()) best = run;
    pos = end;
  }
  return std::string(best);
}

std::string format_number(double value) {
  if (value == 0) value = 0;  // no "-0"
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// Any URI other than the echo one is handled as the calculator, so callers must check known_tool
// first.
ToolCall call_tool(std::string_view uri, std::string_view user_text) {
  if (uri == echo_tool_uri) return {"echo", std::string(user_text), std::string(user_text)};
  ToolCall call{"calculator", find_arithmetic(user_text), {}};
  if (call.argument.empty()) {
    call.result = "error: no arithmetic in the question";
    return call;
  }
  try {
    call.result = format_number(evaluate_arithmetic(call.argument));
  } catch (const std::invalid_argument& e) {
    call.result = std::string("error: ") + e.what();
  }
  return call;
}

}  // namespace orvel_local
