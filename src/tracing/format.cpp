/*
 * Builds the text line for a log record from its timestamp, padded level name, target and message,
 * with optional terminal colours around all but the message.
 */
#include "tracing/format.hpp"

#include <fmt/format.h>

namespace tracing {
namespace {

constexpr std::string_view dimmed = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, where a plain cast rounds towards zero. One microsecond before
  // the epoch thus becomes 23:59:59.999999 on 1969-12-31, and the time of day is never negative.
  auto micros = floor<microseconds>(when);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss time{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool ansi) {
  auto stamp = format_timestamp(when);
  // Padded before any colour is added, because escape codes would count towards the width.
  auto name = fmt::format("{:>5}", level_name(level));
  if (!ansi) return fmt::format("{} {} {}: {}", stamp, name, target, message);
  // Numbered arguments let the dim and reset codes be reused. Each styled piece ends with a reset,
  // so the message prints in the terminal's normal style.
  return fmt::format("{0}{2}{1} {3}{4}{1} {0}{5}{1}{0}:{1} {6}", dimmed, reset, stamp, colour(level), name,
                     target, message);
}

}  // namespace tracing
