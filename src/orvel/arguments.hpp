// Conversions between Python values and the C++ values the module works on.
//
// Arguments are converted by hand rather than by nanobind's casters: the shapes are strict (a
// pair must be a tuple, a str is never a sequence of items) and every refusal is a TypeError
// that names the argument. Results are built directly as Python objects. Interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvel {

// ---- arguments ----------------------------------------------------------------------------------

// TypeError "argument '<argument>': <reason>".
[[noreturn]] void refuse(const char* argument, const std::string& reason);
// TypeError "argument '<argument>': '<type>' object cannot be converted to '<wanted>'".
[[noreturn]] void refuse_type(const char* argument, nanobind::handle value, const char* wanted);

std::string text_argument(nanobind::handle value, const char* argument);
// An int in the unsigned 32-bit range.
std::uint32_t u32_argument(nanobind::handle value, const char* argument);
// None as absent, anything else through `convert`: optional_argument(uri, "uri", text_argument).
template <class Convert>
auto optional_argument(nanobind::handle value, const char* argument, Convert convert)
    -> std::optional<decltype(convert(value, argument))> {
  if (value.is_none()) return std::nullopt;
  return convert(value, argument);
}
// An instance of the bound class T, named `wanted` in the refusal.
template <class T>
T& instance_argument(nanobind::handle value, const char* argument, const char* wanted) {
  if (!nanobind::isinstance<T>(value)) refuse_type(argument, value, wanted);
  return nanobind::cast<T&>(value);
}
// Any sequence but a str, item by item.
std::vector<nanobind::object> sequence_argument(nanobind::handle value, const char* argument);
// A tuple of exactly two items.
std::pair<nanobind::handle, nanobind::handle> pair_argument(nanobind::handle value, const char* argument);
// A sequence of (str, str) tuples.
std::vector<std::pair<std::string, std::string>> text_pairs_argument(nanobind::handle value, const char* argument);

// Sequences of numbers: unsigned 32-bit token ids, single-precision floats, strs.
std::vector<std::uint32_t> token_list_argument(nanobind::handle value, const char* argument);
std::vector<float> float_list_argument(nanobind::handle value, const char* argument);
std::vector<std::string> text_list_argument(nanobind::handle value, const char* argument);
// A number as a single-precision float (int or float, or anything with __float__).
float float_argument(nanobind::handle value, const char* argument);

// ---- results ------------------------------------------------------------------------------------

nanobind::str text_object(std::string_view text);
nanobind::list token_list(const std::vector<std::uint32_t>& tokens);
// Single-precision values widened to Python floats.
nanobind::list float_list(const std::vector<float>& values);

}  // namespace orvel
