/*
 * Trimming returns views into the caller's text, which must outlive them, while to_lower() and
 * environment() return owned strings.
 */
#include "tracing/text.hpp"

#include <cstdlib>

namespace tracing::text {
namespace {

std::string_view trim_any(std::string_view text, std::string_view blanks) {
  auto first = text.find_first_not_of(blanks);
  // Text of blanks alone ends here, so the search for the last character below must succeed.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The explicit range keeps folding independent of the locale and leaves the bytes of multi-byte
// UTF-8 characters unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view text) { return trim_any(text, " \t\n\r\f\v"); }

std::string_view trim_ows(std::string_view text) { return trim_any(text, " \t"); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tracing::text
