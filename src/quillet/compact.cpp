/*
 * Checks UTF-8 for compact strings and binary JSON bodies, keeping basics/utf8.hpp out of
 * compact.hpp.
 */
#include "quillet/compact.hpp"

#include "basics/utf8.hpp"

namespace quillet::compact {

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  return basics::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace quillet::compact
