/*
 * Builds single-text turns and the shortened debug text of number lists, whose two formatters each
 * hand a value printer to one shared template that alone decides which values are shown.
 */
#include "fenmoor/content.hpp"

#include <cmath>
#include <cstdio>

namespace fenmoor {

Turn Turn::make(std::string role, std::string text) {
  Turn turn{std::move(role), {}};
  // The index selects the string alternative by position, and the text is moved into place.
  turn.content.emplace_back(std::in_place_index<0>, std::move(text));
  return turn;
}

namespace {

template <class T, class Print>
std::string format_short_list(const std::vector<T>& values, Print print) {
  std::string out = "[";
  auto append_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out += ", ";
      print(out, values[i]);
    }
  };
  // Eleven values print indexes 0 to 4 and 6 to 10, so the two ranges never overlap and only index
  // 5 is dropped.
  if (values.size() <= 10) {
    append_range(0, values.size());
  } else {
    append_range(0, 5);
    out += ", ..., ";
    append_range(values.size() - 5, values.size());
  }
  out += "]";
  return out;
}

}  // namespace

std::string format_int_vec(const std::vector<std::uint32_t>& values) {
  return format_short_list(values, [](std::string& out, std::uint32_t v) { out += std::to_string(v); });
}

std::string format_float_vec(const std::vector<float>& values) {
  return format_short_list(values, [](std::string& out, float v) {
    // printf writes "nan" or "-nan"; the debug text writes "NaN", as for every other float.
    if (std::isnan(v)) {
      out += "NaN";
      return;
    }
    // The largest finite float takes 44 characters here (sign, 39 digits, point, three decimals),
    // so nothing is cut and n is the length written.
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    out.append(buf, static_cast<std::size_t>(n));
  });
}

}  // namespace fenmoor
