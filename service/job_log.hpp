// Job reports a recipe sends on its session (fenmoor::JobMessage): which are kept, the status
// line each one gets, and orvel-local --job-log FILE, which appends one JSON line per kept
// report and flushes it at once:
//
//   {"JobUpdate":{"job_id":"j1",...},"session":"<session uuid>","received":"2024-05-01T12:00:00.123Z"}
//
// that is, the report in its JSON form (quillet/json.hpp) with two more keys: the session that
// sent it and when it arrived (RFC 3339, UTC, milliseconds).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fenmoor/jobs.hpp"

namespace orvel_local {

using SystemClock = std::chrono::system_clock;

// "2024-05-01T12:00:00.123Z".
std::string rfc3339(SystemClock::time_point time);

const std::string& job_id_of(const fenmoor::JobMessage& message);

// Why a report is dropped (an empty job id), or nothing when it is kept.
std::optional<std::string> job_report_problem(const fenmoor::JobMessage& message);

// `text` fit for one log line: control characters escaped (\n, \t, \xNN) and cut after
// `limit` bytes with "...".
std::string printable(std::string_view text, std::size_t limit = 200);

// The status line of a report: "job j1: stages prep > train > eval", "job j1: train 10/100",
// "job j1: error boom", "job j1: artifact a1 (Evaluation)".
std::string job_summary(const fenmoor::JobMessage& message);

// The line --job-log writes for a report, without its newline.
std::string job_log_line(const fenmoor::JobMessage& message, std::string_view session,
                         SystemClock::time_point received);

class JobLog {
 public:
  // Opens `file` for appending; throws std::runtime_error when it cannot.
  explicit JobLog(const std::filesystem::path& file);

  // Safe to call from any session's thread; throws std::runtime_error when the write fails.
  void append(const fenmoor::JobMessage& message, std::string_view session, SystemClock::time_point received);

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace orvel_local
