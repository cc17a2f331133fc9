#include "quillet/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quillet {
namespace {

// The shortest decimal digits d1 d2 ... dn and exponent e with |value| = 0.d1...dn * 10^e.
// (`exponent` is the position of the decimal point relative to the first digit.)
struct Decimal {
  char digits[24];
  int length = 0;
  int point = 0;  // value = 0.digits * 10^point
};

template <class T>
Decimal shortest(T value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(value), std::chars_format::scientific);
  *res.ptr = '\0';
  // "d.ddde+XX" or "de+XX"
  Decimal d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exp10 = p < res.ptr ? std::atoi(p + 1) : 0;
  // Drop trailing zeros of the mantissa (to_chars gives none, but keep it robust).
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  d.point = exp10 + 1;
  return d;
}

void append_digits(std::string& out, const Decimal& d, int from, int to) {
  for (int i = from; i < to; ++i) out.push_back(i < d.length ? d.digits[i] : '0');
}

// Fixed notation with at least one fractional digit: 1.0, 12.34, 0.001234.
void append_fixed(std::string& out, const Decimal& d) {
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    append_digits(out, d, 0, d.length);
  } else if (d.point >= d.length) {
    append_digits(out, d, 0, d.point);
    out += ".0";
  } else {
    append_digits(out, d, 0, d.point);
    out.push_back('.');
    append_digits(out, d, d.point, d.length);
  }
}

// Scientific notation without padding: 1e30, 1.234e-7.
void append_scientific(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.length > 1) {
    out.push_back('.');
    append_digits(out, d, 1, d.length);
  }
  out.push_back('e');
  out += std::to_string(d.point - 1);
}

template <class T>
void append_json(std::string& out, T value, int max_fixed_point, int min_fixed_point) {
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  Decimal d = shortest(value);
  // Fixed when min < point <= max, as the service's writer does.
  if (d.point > min_fixed_point && d.point <= max_fixed_point)
    append_fixed(out, d);
  else
    append_scientific(out, d);
}

template <class T>
void append_debug(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  T magnitude = std::fabs(value);
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  Decimal d = shortest(value);
  if (magnitude >= T(1e-4) && magnitude < T(1e16))
    append_fixed(out, d);
  else
    append_scientific(out, d);
}

}  // namespace

void append_json_number(std::string& out, float value) { append_json(out, value, 13, -6); }
void append_json_number(std::string& out, double value) { append_json(out, value, 16, -5); }
void append_debug_number(std::string& out, float value) { append_debug(out, value); }
void append_debug_number(std::string& out, double value) { append_debug(out, value); }

}  // namespace quillet
