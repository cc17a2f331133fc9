#include "fenmoor/responses.hpp"

namespace fenmoor {

// Integer part, then the fraction without trailing zeros: 1.5s, 2s, 250ms, 1.25µs, 7ns.
std::string custom_debug_text(const Duration& d) {
  auto format = [](std::uint64_t whole, std::uint32_t fraction, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      std::string frac = std::to_string(fraction);
      frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + unit;
  };
  if (d.secs > 0) return format(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return format(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return format(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return format(d.nanos, 0, 0, "ns");
}

}  // namespace fenmoor
