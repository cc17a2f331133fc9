/*
 * Turns environment variables into the process's logging and context-propagation state.
 * init_tracing_simple() installs the propagator, parses the filter directives and passes the
 * filter and the colour choice to a StdoutSubscriber. A kept record is wrapped in a spdlog message
 * and given straight to the sink, which calls back into RecordFormatter for the text of the line.
 * Levels are therefore mapped twice, to spdlog on the way in and back again for format_record.
 */
#include "tracing/setup.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "tracing/format.hpp"
#include "tracing/propagator.hpp"
#include "tracing/text.hpp"

namespace tracing {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// to_spdlog() yields five levels, four of which are named here; err takes the default, as would
// spdlog's critical.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view view(spdlog::string_view_t text) { return {text.data(), text.size()}; }

// Lays out spdlog messages as format_record lines; the logger-name slot carries the target.
class RecordFormatter final : public spdlog::formatter {
 public:
  explicit RecordFormatter(bool ansi) : ansi_(ansi) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_record(from_spdlog(msg.level), view(msg.logger_name), view(msg.payload), msg.time, ansi_);
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(ansi_); }

 private:
  bool ansi_;
};

// The sink formats and writes each record under its own lock with one fwrite and a flush, so
// lines from different threads never interleave.
class StdoutSubscriber final : public Subscriber {
 public:
  StdoutSubscriber(Filter filter, bool ansi)
      : filter_(std::move(filter)), sink_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
    sink_->set_formatter(std::make_unique<RecordFormatter>(ansi));
  }

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void record(Level level, std::string_view target, std::string_view message) override {
    // The message holds views, not copies. That is enough because the sink formats before log()
    // returns; an asynchronous sink would need owned text. Its time is taken here, at
    // construction.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink_->log(msg);
  }

 private:
  Filter filter_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace

void init_propagator() {
  auto names = text::environment("OTEL_PROPAGATORS").value_or("tracecontext");
  std::vector<std::shared_ptr<const TextMapPropagator>> members;
  // Substring search makes order and separators irrelevant: "baggage,tracecontext" still puts
  // Trace Context first. A set value containing neither name, even an empty one, installs an empty
  // composite.
  if (names.find("tracecontext") != std::string::npos) members.push_back(std::make_shared<TraceContextPropagator>());
  if (names.find("baggage") != std::string::npos) members.push_back(std::make_shared<BaggagePropagator>());
  set_global_propagator(std::make_shared<CompositePropagator>(std::move(members)));
}

bool init_tracing_simple() {
  // Runs before the subscriber is tried, so the propagator is replaced even when this function
  // returns false.
  init_propagator();
  auto filter = Filter::parse(filter_text_from_environment());
  return install_subscriber(make_stdout_subscriber(std::move(filter), ansi_from_environment()));
}

std::string filter_text_from_environment() {
  // A variable set to an empty string still counts as set: it is returned as it is and the later
  // choices are not consulted.
  if (auto text = text::environment("TESSEL_LOGGING_LEVEL")) return *text;
  if (auto text = text::environment("SPDLOG_LEVEL")) return *text;
  return "info";
}

bool ansi_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

std::shared_ptr<Subscriber> make_stdout_subscriber(Filter filter, bool ansi) {
  return std::make_shared<StdoutSubscriber>(std::move(filter), ansi);
}

}  // namespace tracing
