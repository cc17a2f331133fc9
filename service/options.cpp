#include "service/options.hpp"

#include <cstdlib>

namespace orvel_local {

std::filesystem::path default_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data != '\0') return std::filesystem::path(data) / "orvel-local";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share" / "orvel-local";
  return {};
}

}  // namespace orvel_local
