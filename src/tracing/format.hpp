// The human-readable one-line layout of a log record:
//
//   2026-12-13T14:00:00.123456Z  INFO quillet::client: Client connected to ws://...
//
// UTC timestamp with microseconds, the level right-aligned to five columns, the target and the
// message. With ANSI styling the timestamp and target are dimmed and the level is coloured
// (TRACE magenta, DEBUG blue, INFO green, WARN yellow, ERROR red).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tracing/log.hpp"

namespace tracing {

// RFC 3339 in UTC with six fractional digits, e.g. "2026-12-13T14:00:00.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

// One record as one line, without the line end.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool ansi);

}  // namespace tracing
