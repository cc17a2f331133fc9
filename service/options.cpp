/*
 * Finds the default data directory from the environment and checks API keys, both when one is
 * configured and when a request presents one in its header.
 */
#include "service/options.hpp"

#include <cstdlib>

namespace orvel_local {

std::filesystem::path default_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset.
  if (data != nullptr && *data != '\0') return std::filesystem::path(data) / "orvel-local";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share" / "orvel-local";
  return {};
}

std::optional<std::string> api_key_problem(std::string_view key) {
  if (key.empty()) return "the API key is empty";
  // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would compare below
  // the space.
  for (unsigned char c : key)
    if (c <= ' ' || c == 0x7f) return "the API key holds a space or a control character";
  return std::nullopt;
}

bool authorizes(std::string_view header, std::string_view key) {
  constexpr std::string_view scheme = "bearer";
  if (key.empty() || header.size() <= scheme.size() || header[scheme.size()] != ' ') return false;
  // Setting bit 0x20 lowers an ASCII letter: 'B' (0x42) becomes 'b' (0x62).
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if ((header[i] | 0x20) != scheme[i]) return false;
  std::string_view given = header.substr(scheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  // Every byte of `given` is compared, whatever differs first; a length that differs fails too.
  unsigned difference = given.size() == key.size() ? 0u : 1u;
  // The modulo keeps the index inside a key shorter than `given`; the empty key, which would
  // divide by zero, was refused above.
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
  return difference == 0;
}

}  // namespace orvel_local
