/*
 * Turns job reports into text in two forms: a short summary for people, and a one-line JSON record
 * that is appended to a file. The summary picks its wording by the kind of report and passes text
 * from the report through `printable`, which keeps it on one line and bounds its length. The
 * record is the report's own JSON with the session and the time of receipt added. `JobLog` holds
 * the open file and a mutex, so several threads can append through one object.
 */
#include "service/job_log.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <variant>

#include "quillet/json.hpp"

namespace orvel_local {

namespace {

// An unknown count is shown as "?", so that it is not mistaken for 0.
std::string count_text(const std::optional<std::uint32_t>& count) {
  return count ? std::to_string(*count) : std::string("?");
}

// The parts that the stage kinds have in common. The pointers lead into the `JobStageInfo` it was
// made from, so it must not outlive that object; `checkpoints` stays null for kinds that have
// none.
struct StageProgress {
  std::optional<std::uint32_t> processed;
  std::optional<std::uint32_t> total;
  const std::optional<std::string>* link = nullptr;
  const std::vector<std::string>* checkpoints = nullptr;
};

StageProgress progress_of(const fenmoor::JobStageInfo& info) {
  return std::visit(
      [](const auto& stage) {
        StageProgress progress{stage.processed_num_samples, stage.tot_num_samples, &stage.monitoring_link, nullptr};
        // Decided at compile time for each stage kind: one without a `checkpoints` member still
        // compiles and leaves the pointer null.
        if constexpr (requires { stage.checkpoints; }) progress.checkpoints = &stage.checkpoints;
        return progress;
      },
      static_cast<const fenmoor::JobStageInfo::variant&>(info));
}

std::string update_summary(const fenmoor::StageUpdate& update) {
  std::string text = printable(update.stage_key);
  StageProgress progress = progress_of(update.info);
  // One known count is enough to print both: 12 processed with no total reads "12/?". With
  // neither, nothing is added.
  if (progress.processed || progress.total) text += " " + count_text(progress.processed) + "/" + count_text(progress.total);
  // The first kind of stage is left unnamed; the others are named in brackets.
  if (update.info.index() != 0)
    text += " (" + std::string(quillet::description_of<fenmoor::JobStageInfo>().variants[update.info.index()]) + ")";
  if (progress.checkpoints && !progress.checkpoints->empty()) {
    text += progress.checkpoints->size() == 1 ? ", checkpoint " : ", checkpoints ";
    for (std::size_t i = 0; i < progress.checkpoints->size(); ++i)
      text += (i ? ", " : "") + printable((*progress.checkpoints)[i], 80);
  }
  // `progress_of` sets `link` for every stage kind, so the pointer needs no null check; the test
  // is whether the optional behind it holds a link.
  if (*progress.link) text += ", link " + printable(**progress.link, 120);
  return text;
}

std::string artifacts_summary(const std::vector<fenmoor::JobArtifact>& artifacts) {
  if (artifacts.empty()) return "artifacts (none)";
  std::string text = artifacts.size() == 1 ? "artifact " : "artifacts ";
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const auto& artifact = artifacts[i];
    // The kind's enum value serves as the index of its name, so the two orders must agree.
    text += (i ? ", " : "") + printable(artifact.id, 80) + " (" +
            std::string(quillet::description_of<fenmoor::JobArtifactKind>().variants[static_cast<std::size_t>(
                artifact.kind)]) +
            ")";
  }
  return text;
}

std::string stages_summary(const std::vector<fenmoor::Stage>& stages) {
  if (stages.empty()) return "stages (none)";
  std::string text = "stages ";
  for (std::size_t i = 0; i < stages.size(); ++i) text += (i ? " > " : "") + printable(stages[i].stage_key, 80);
  return text;
}

}  // namespace

// Gives UTC with milliseconds, 24 characters long for a four-digit year. Rounding the seconds down
// keeps the milliseconds from 0 to 999 before 1970 too: -1 ms becomes second -1 and 999 ms, or
// 1969-12-31T23:59:59.999Z. `gmtime_r` fills a local `tm`, so threads do not share a buffer.
std::string rfc3339(SystemClock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto millis = (since_epoch - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

// Every kind of report must have a `job_id`, or this does not compile. The reference points into
// `message` and lives only as long as it does.
const std::string& job_id_of(const fenmoor::JobMessage& message) {
  return std::visit([](const auto& report) -> const std::string& { return report.job_id; },
                    static_cast<const fenmoor::JobMessage::variant&>(message));
}

// Returns the reason a report is unacceptable, or nothing when its job id is not empty.
std::optional<std::string> job_report_problem(const fenmoor::JobMessage& message) {
  if (job_id_of(message).empty()) return "its job id is empty";
  return std::nullopt;
}

// The limit counts bytes of the input, not characters, and applies before escaping, so the result
// can be longer: a control byte grows to four characters, and a cut adds "...". With a limit of 4,
// "abcé" (5 bytes) would be cut inside the last character, so it backs up to 3 and gives "abc...".
// The backslash is escaped too, so a written "\n" and a real line break stay distinct. Bytes from
// 0x80 up pass unchanged.
std::string printable(std::string_view text, std::size_t limit) {
  bool cut = text.size() > limit;
  if (cut) {
    // Cut before a UTF-8 continuation byte's lead, never inside a character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, the x, two hex digits and the closing null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

std::string job_summary(const fenmoor::JobMessage& message) {
  std::string text = "job " + printable(job_id_of(message), 80) + ": ";
  // The cases follow the order of the variant's alternatives, so reordering those means changing
  // the numbers here.
  switch (message.index()) {
    case 0:
      return text + stages_summary(std::get<0>(message).stages);
    case 1:
      return text + artifacts_summary(std::get<1>(message).artifacts);
    case 2:
      return text + update_summary(std::get<2>(message));
    default:
      return text + "error " + printable(std::get<3>(message).error);
  }
}

// Reopens the report's JSON by dropping its last brace and adds two members beside the variant,
// giving {"Variant":{...},"session":"...","received":"..."}. `append_string` writes the values as
// JSON strings.
std::string job_log_line(const fenmoor::JobMessage& message, std::string_view session,
                         SystemClock::time_point received) {
  std::string line = quillet::json::to_string(message);
  line.pop_back();  // the closing brace of {"Variant":{...}}
  line += ",\"session\":";
  quillet::json::append_string(line, session);
  line += ",\"received\":";
  quillet::json::append_string(line, rfc3339(received));
  line += '}';
  return line;
}

// Append mode keeps the lines already in the file.
JobLog::JobLog(const std::filesystem::path& file) : out_(file, std::ios::app | std::ios::binary) {
  if (!out_) throw std::runtime_error("cannot open " + file.string() + " for the job log");
}

// The line is built before the lock is taken, so the lock covers only the file. Text and newline
// go out in one write under it, so lines from different threads do not mix.
void JobLog::append(const fenmoor::JobMessage& message, std::string_view session, SystemClock::time_point received) {
  std::string line = job_log_line(message, session, received);
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushed for each line, so a failed write shows up in the check below and is reported for the
  // message it belongs to.
  out_.flush();
  if (!out_) {
    // A stream in a failed state refuses all further writes, so the state is cleared before
    // throwing: this message is reported as failed, and the next one is tried again.
    out_.clear();
    throw std::runtime_error("cannot write to the job log");
  }
}

}  // namespace orvel_local
