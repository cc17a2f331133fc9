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
  // A duration off the wire may hold whole seconds in `nanos` too: shown carried over.
  std::uint64_t secs = d.secs + d.nanos / 1'000'000'000;
  std::uint32_t nanos = d.nanos % 1'000'000'000;
  if (secs > 0) return format(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return format(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return format(nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
  return format(nanos, 0, 0, "ns");
}

}  // namespace fenmoor
