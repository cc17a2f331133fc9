// The tools orvel-local runs for tool-assisted chats (ThreadWithTools): both deterministic.
//
//   tool://echo        its argument is the last user turn's text; answers it unchanged
//   tool://calculator  its argument is the arithmetic found in the last user turn (the longest
//                      stretch of numbers, + - * /, parentheses and spaces holding a digit);
//                      answers its value, or "error: ..." when there is none or it cannot be
//                      evaluated
#pragma once

#include <string>
#include <string_view>

namespace orvel_local {

inline constexpr std::string_view echo_tool_uri = "tool://echo";
inline constexpr std::string_view calculator_tool_uri = "tool://calculator";

bool known_tool(std::string_view uri);

struct ToolCall {
  std::string name;      // "echo", "calculator"
  std::string argument;
  std::string result;    // what the tool answered
};

// Runs a known tool on the last user turn's text.
ToolCall call_tool(std::string_view uri, std::string_view user_text);

// The value of an expression of decimal numbers, + - * / (unary minus too) and parentheses,
// with the usual precedence. Throws std::invalid_argument saying what is wrong.
double evaluate_arithmetic(std::string_view expression);

// The longest stretch of arithmetic in a text, trimmed; empty when there is none.
std::string find_arithmetic(std::string_view text);

// Shortest text that reads back as the same value ("14", "0.5", "-2.25").
std::string format_number(double value);

}  // namespace orvel_local
