// Logging set-up (filter directives, line layout, the standard-output subscriber) and the
// W3C trace-context and baggage propagators.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tracing/filter.hpp"
#include "tracing/format.hpp"
#include "tracing/log.hpp"
#include "tracing/propagator.hpp"
#include "tracing/setup.hpp"
#include "tracing/text.hpp"
#include "test_util.hpp"

using test::EnvGuard;

namespace {

using tracing::Level;

// Puts the process-wide propagator back after a test replaces it.
class PropagatorGuard {
 public:
  PropagatorGuard() : saved_(tracing::global_propagator()) {}
  ~PropagatorGuard() { tracing::set_global_propagator(saved_); }

 private:
  // Shared ownership keeps the saved propagator alive while another one is installed.
  std::shared_ptr<const tracing::TextMapPropagator> saved_;
};

// ---- filter directives ----

struct FilterCase {
  // The directive text, then the level and target of a record, and whether the parsed filter
  // should let that record through.
  const char* text;
  Level level;
  const char* target;
  bool expected;
};

TEST(Filter, DirectiveTable) {
  // Targets are compared by whole "::" segments, so "quil" does not cover "quillet". The longest
  // matching target is picked first, and its level is compared afterwards: with
  // "quillet::client=error,quillet=trace" a Debug record of quillet::client meets the error
  // directive and is dropped, although the other one would let it pass. A record that no directive
  // covers is dropped too. The WARN fallback needs a text with no valid directive at all; "9" and
  // "quillet[conn]=trace" do parse, so they hide even warnings and errors elsewhere.
  const FilterCase cases[] = {
      // The default text.
      {"info", Level::Info, "quillet::client", true},
      {"info", Level::Warn, "orvel::model", true},
      {"info", Level::Debug, "quillet::client", false},
      {"info", Level::Trace, "quillet::client", false},
      // A target directive covers that module and those below it, and nothing else.
      {"quillet::client=trace", Level::Trace, "quillet::client", true},
      {"quillet::client=trace", Level::Trace, "quillet::client::inner", true},
      {"quillet::client=trace", Level::Trace, "quillet", false},
      {"quillet::client=trace", Level::Error, "fenmoor_shared::client", false},
      {"quillet=trace", Level::Trace, "quillet::client", true},
      {"quillet=trace", Level::Trace, "quillet", true},
      {"quillet=trace", Level::Trace, "quilletx::client", false},
      {"quil=trace", Level::Trace, "quillet", false},
      {"quillet::=debug", Level::Debug, "quillet::client", true},
      // A bare target or an empty level means every level.
      {"orvel", Level::Trace, "orvel::job", true},
      {"orvel", Level::Error, "quillet::client", false},
      {"quillet=", Level::Trace, "quillet::client", true},
      // Nothing parses: WARN and above.
      {"quillet=loud", Level::Warn, "quillet::client", true},
      {"quillet=loud", Level::Error, "orvel::job", true},
      {"quillet=loud", Level::Info, "quillet::client", false},
      {"=info", Level::Info, "quillet::client", false},
      {"=info", Level::Warn, "quillet::client", true},
      {"a=b=c", Level::Info, "a", false},
      {"!bad", Level::Warn, "quillet::client", true},
      {"", Level::Info, "quillet::client", false},
      {"", Level::Warn, "quillet::client", true},
      {" , ,", Level::Warn, "quillet::client", true},
      // Valid directives survive invalid neighbours (and then no WARN fallback applies).
      {"quillet=loud,fenmoor_shared=debug", Level::Debug, "fenmoor_shared::client", true},
      {"quillet=loud,fenmoor_shared=debug", Level::Warn, "quillet::client", false},
      {"warn,quillet=loud,orvel=debug", Level::Warn, "quillet::client", true},
      {"warn,quillet=loud,orvel=debug", Level::Info, "quillet::client", false},
      // off.
      {"off", Level::Error, "quillet::client", false},
      {"off,orvel=info", Level::Info, "orvel::model", true},
      {"off,orvel=info", Level::Error, "quillet::client", false},
      {"info,quillet::client=off", Level::Error, "quillet::client", false},
      {"info,quillet::client=off", Level::Info, "quillet::other", true},
      // The most specific directive decides, whatever the order.
      {"quillet::client=error,quillet=trace", Level::Debug, "quillet::client", false},
      {"quillet=trace,quillet::client=error", Level::Debug, "quillet::client", false},
      {"quillet::client=error,quillet=trace", Level::Debug, "quillet::other", true},
      {"trace,quillet=error", Level::Warn, "quillet::client", false},
      // A later directive for the same target replaces the earlier one.
      {"quillet=trace,quillet=error", Level::Warn, "quillet::client", false},
      {"debug,error", Level::Warn, "orvel::job", false},
      // Level names in any case, numeric levels, white space around directives.
      {"WARN", Level::Warn, "orvel::job", true},
      {"WARN", Level::Info, "orvel::job", false},
      {"quillet=DeBuG", Level::Debug, "quillet::client", true},
      {"4", Level::Debug, "orvel::job", true},
      {"4", Level::Trace, "orvel::job", false},
      {"info,quillet=0", Level::Error, "quillet::client", false},
      {"9", Level::Warn, "orvel::job", false},  // not a level, so a target named "9"
      {" debug , quillet = trace ", Level::Debug, "fenmoor_shared::client", true},
      {" debug , quillet = trace ", Level::Trace, "quillet::client", true},
      // Span filters parse but never match: records are not emitted inside spans.
      {"quillet[conn]=trace", Level::Error, "quillet::client", false},
      {"quillet[conn{id}]=trace,info", Level::Info, "quillet::client", true},
      {"quillet[conn", Level::Warn, "quillet::client", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(std::string("filter \"") + c.text + "\", " + std::string(tracing::level_name(c.level)) + " " +
                 c.target);
    EXPECT_EQ(tracing::Filter::parse(c.text).enabled(c.level, c.target), c.expected);
  }
}

TEST(Filter, KeepsDirectivesMostSpecificFirst) {
  // The text puts the general directive first, so the expected order can't come from the input
  // order. "bogus=x" has no valid level and leaves no entry.
  auto filter = tracing::Filter::parse("info,quillet=debug,bogus=x,quillet::client=trace");
  std::vector<std::string> targets;
  // A directive without a target applies to all targets; it is shown as "*" here and sorts last.
  for (const auto& d : filter.directives()) targets.push_back(d.target.value_or("*"));
  EXPECT_EQ(targets, (std::vector<std::string>{"quillet::client", "quillet", "*"}));
}

TEST(Filter, TextComesFromTheEnvironment) {
  {
    // Both variables are cleared, because a value from the developer's own shell would otherwise
    // decide the result.
    EnvGuard own("TESSEL_LOGGING_LEVEL", std::nullopt), library("SPDLOG_LEVEL", std::nullopt);
    EXPECT_EQ(tracing::filter_text_from_environment(), "info");
  }
  {
    // The library's variable is a fallback, read when the program's own is unset.
    EnvGuard own("TESSEL_LOGGING_LEVEL", std::nullopt), library("SPDLOG_LEVEL", "debug");
    EXPECT_EQ(tracing::filter_text_from_environment(), "debug");
  }
  {
    // With both set, the program's own variable wins and the two texts are not merged.
    EnvGuard own("TESSEL_LOGGING_LEVEL", "quillet::client=trace"), library("SPDLOG_LEVEL", "debug");
    EXPECT_EQ(tracing::filter_text_from_environment(), "quillet::client=trace");
  }
  {
    // Set but empty still counts as set: no directives, so WARN and above.
    EnvGuard own("TESSEL_LOGGING_LEVEL", ""), library("SPDLOG_LEVEL", "debug");
    EXPECT_EQ(tracing::filter_text_from_environment(), "");
  }
}

TEST(Format, AnsiFollowsNoColor) {
  {
    EnvGuard guard("NO_COLOR", std::nullopt);
    EXPECT_TRUE(tracing::ansi_from_environment());
  }
  {
    // An empty NO_COLOR counts as unset, unlike an empty logging level, which counts as set.
    EnvGuard guard("NO_COLOR", "");
    EXPECT_TRUE(tracing::ansi_from_environment());
  }
  {
    EnvGuard guard("NO_COLOR", "1");
    EXPECT_FALSE(tracing::ansi_from_environment());
  }
}

// ---- line layout ----

std::chrono::system_clock::time_point example_time() {
  using namespace std::chrono;
  // Built from a calendar day in UTC, so the expected text does not depend on the machine's time
  // zone. The 123456 microseconds fill all six fraction digits.
  return sys_days{year{2026} / 12 / 13} + hours{14} + microseconds{123456};
}

TEST(Format, PlainLine) {
  // The level is right-aligned in five columns, which is why two spaces come before INFO: one
  // separator and one of padding.
  EXPECT_EQ(tracing::format_record(Level::Info, "quillet::client", "Client connected to ws://localhost:1/x",
                                   example_time(), false),
            "2026-12-13T14:00:00.123456Z  INFO quillet::client: Client connected to ws://localhost:1/x");
  struct {
    Level level;
    // Includes the padding, so WARN has a leading space and the five-letter names have none.
    const char* name;
  } levels[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  for (auto [level, name] : levels)
    EXPECT_EQ(tracing::format_record(level, "orvel::job", "x", example_time(), false),
              std::string("2026-12-13T14:00:00.123456Z ") + name + " orvel::job: x");
  // Message text is written as it is, braces included.
  EXPECT_EQ(tracing::format_record(Level::Warn, "t", "{} {0} %s", example_time(), false),
            "2026-12-13T14:00:00.123456Z  WARN t: {} {0} %s");
}

TEST(Format, ColouredLine) {
  // The padding lies inside the coloured part, as in "\x1b[32m INFO". The timestamp, the target
  // and the colon are each dimmed and reset on their own, and the message has no codes at all.
  EXPECT_EQ(tracing::format_record(Level::Info, "quillet::client", "hello", example_time(), true),
            "\x1b[2m2026-12-13T14:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mquillet::client\x1b[0m\x1b[2m:\x1b[0m hello");
  struct {
    Level level;
    const char* painted;
  } levels[] = {{Level::Trace, "\x1b[35mTRACE\x1b[0m"},
                {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
                {Level::Warn, "\x1b[33m WARN\x1b[0m"},
                {Level::Error, "\x1b[31mERROR\x1b[0m"}};
  // Searches for the painted level alone, since the layout around it is already pinned by the full
  // line above.
  for (auto [level, painted] : levels)
    EXPECT_NE(tracing::format_record(level, "t", "m", example_time(), true).find(painted), std::string::npos)
        << painted;
}

TEST(Format, Timestamps) {
  using namespace std::chrono;
  EXPECT_EQ(tracing::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // Before the epoch the fraction still counts up from the whole second below.
  EXPECT_EQ(tracing::format_timestamp(system_clock::time_point{} - microseconds{1}), "1969-12-31T23:59:59.999999Z");
  // A leap day one second before midnight, so an error in the calendar or a carry would show in
  // the date. A whole second still prints six zeros.
  EXPECT_EQ(tracing::format_timestamp(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
            "2024-02-29T23:59:59.000000Z");
}

// ---- the installed subscriber ----

struct ChildRun {
  // The raw status from waitpid. It stays -1 if pipe or fork fails; WIFEXITED is false for that
  // value, so the tests then stop at their first assertion.
  int status = -1;
  std::string output;
};

// Runs body in a forked child whose standard output is captured; the child exits with body's
// result. The child starts with no subscriber installed, so init_tracing_simple can run there
// whatever this process has done.
ChildRun run_in_child(const std::function<int()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // A fork copies the stdio buffer. Text still waiting in it would be written again by the child,
  // into the captured output.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    // From here on whatever the child writes to standard output goes into the pipe. The original
    // write end is then closed, as the duplicate is enough.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    int code;
    {
      // The inner block ends this guard before _exit, which runs no destructors.
      tracing::ScopedSubscriber none(nullptr);
      code = body();
    }
    // _exit does not flush stdio, so buffered log lines would be lost without this.
    std::fflush(stdout);
    // Leaves without the exit handlers and static destructors inherited from the test runner,
    // which belong to the parent.
    _exit(code);
  }
  // The parent must give up its write end, or read would never report the end of the output and
  // the loop below would hang.
  close(fds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  // Waits only after the pipe has been read to its end. A child with more output than the pipe can
  // hold would block in write, and an earlier wait would then never return.
  waitpid(pid, &run.status, 0);
  return run;
}

// getline drops the line ends. Empty text gives no lines, and a last line without a line end still
// counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<timestamp> <rest>" with the timestamp shaped like 2026-12-13T14:00:00.123456Z.
bool has_timestamp_then(const std::string& line, std::string_view rest) {
  // A "d" stands for one digit and the other characters for themselves, including the final space.
  // That makes 28 characters in front of the rest.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // The exact length rules out extra text between the timestamp and the rest, and makes line[i]
  // valid for the whole shape. The level's padding belongs to rest, as in " INFO ...".
  if (line.size() != shape.size() + rest.size() || !line.ends_with(rest)) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// Called inside the forked child, so the test runner's own environment stays as it was.
void unset_logging_variables() {
  unsetenv("TESSEL_LOGGING_LEVEL");
  unsetenv("SPDLOG_LEVEL");
}

TEST(StdoutSubscriber, WritesWholeLinesFromManyThreads) {
  // Constants, so the lambdas below can use them without capturing them.
  constexpr int threads = 4, per_thread = 250;
  auto run = run_in_child([] {
    unset_logging_variables();
    setenv("NO_COLOR", "1", 1);
    // Distinct exit codes tell which installation step went wrong, because gtest checks made in
    // the child would not reach the parent.
    if (!tracing::init_tracing_simple()) return 2;
    if (tracing::init_tracing_simple()) return 3;  // a second installation must fail
    // Both logging variables are unset, so the filter text is "info" and this record must be
    // dropped.
    tracing::emit(Level::Trace, "quillet::client", "hidden trace");
    tracing::emit(Level::Info, "quillet::client", "Client connected to ws://localhost:1/api/v1/recipe");
    std::vector<std::thread> workers;
    // The thread number is captured by value, since the loop changes its variable while the
    // workers run.
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int i = 0; i < per_thread; ++i)
          tracing::emit(Level::Warn, "orvel::model", "thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    // All workers must finish before the body returns, because the child flushes and exits right
    // after it.
    for (auto& w : workers) w.join();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  auto lines = lines_of(run.output);
  // One Info line and 4 * 250 worker lines make 1001. The hidden record would make it 1002.
  ASSERT_EQ(lines.size(), 1u + threads * per_thread);
  // This line was emitted before the workers started, so its place is fixed, while the order among
  // the worker lines is not.
  EXPECT_TRUE(has_timestamp_then(lines[0], " INFO quillet::client: Client connected to ws://localhost:1/api/v1/recipe"))
      << lines[0];
  // Every worker line arrives whole and exactly once.
  constexpr auto prefix = std::string_view("2026-12-13T14:00:00.123456Z  WARN orvel::model: ").size();
  // Compared as sets because the threads interleave freely. There are 1000 worker lines and 1000
  // different expected texts, so a repeated line would leave another one missing.
  std::set<std::string> seen, expected;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Keeps substr below from throwing on a line that is too short.
    ASSERT_GT(lines[i].size(), prefix);
    // The message is taken from the line itself, so this checks the timestamp and the fixed part.
    // The sets check the messages.
    ASSERT_TRUE(has_timestamp_then(lines[i], " WARN orvel::model: " + lines[i].substr(prefix))) << lines[i];
    seen.insert(lines[i].substr(prefix));
  }
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(run.output.find("hidden"), std::string::npos);
}

TEST(StdoutSubscriber, FilterAndColoursComeFromTheEnvironment) {
  auto run = run_in_child([] {
    unset_logging_variables();
    // Sets a directive for one target and no general level, so records of other targets have
    // nothing that lets them through.
    setenv("TESSEL_LOGGING_LEVEL", "quillet::client=trace", 1);
    setenv("NO_COLOR", "", 1);  // empty keeps colours
    if (!tracing::init_tracing_simple()) return 2;
    tracing::emit(Level::Trace, "quillet::client", "ping received with value [1]");
    // Dropped although Info is a higher level than Trace, because no directive covers this target.
    // One line remains.
    tracing::emit(Level::Info, "fenmoor_shared::client", "Resource acquired: session id = 7");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  auto lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  // Checks the end of the line, since the time varies and its colour codes do not fit the shape
  // used by has_timestamp_then.
  EXPECT_TRUE(lines[0].ends_with(
      "\x1b[35mTRACE\x1b[0m \x1b[2mquillet::client\x1b[0m\x1b[2m:\x1b[0m ping received with value [1]"))
      << lines[0];
}

// ---- W3C Trace Context ----

constexpr const char* example_traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

tracing::SpanContext example_span() {
  auto span = tracing::parse_traceparent(example_traceparent);
  // A non-fatal check, because the ASSERT macros can't be used in a function that returns a value.
  // If parsing fails, the caller gets an empty span and the test is already marked as failed.
  EXPECT_TRUE(span);
  return span.value_or(tracing::SpanContext{});
}

TEST(TraceContext, InjectExtractRoundTrip) {
  tracing::TraceContextPropagator propagator;
  tracing::Context context;
  context.span = example_span();
  // insert puts the new member in front, so congo goes in first and ends up second in the header.
  ASSERT_TRUE(context.span->trace_state.insert("congo", "t61rcWkgMzE"));
  ASSERT_TRUE(context.span->trace_state.insert("rojo", "00f067aa0ba902b7"));

  tracing::MapCarrier carrier;
  propagator.inject(context, carrier);
  EXPECT_EQ(carrier.values(),
            (std::map<std::string, std::string>{{"traceparent", example_traceparent},
                                                {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"}}));

  auto extracted = propagator.extract(carrier);
  ASSERT_TRUE(extracted.span);
  EXPECT_EQ(*extracted.span, *context.span);
  EXPECT_TRUE(extracted.span->remote);
  // Comes from the last field of the example, 01, whose lowest bit is the sampled flag.
  EXPECT_TRUE(extracted.span->sampled());
  EXPECT_EQ(tracing::text::to_hex(extracted.span->trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
}

TEST(TraceContext, ParsesTraceparentStrictly) {
  // Version 00 must end after the flags. A higher version may carry more, but only after a hyphen,
  // so "-01-later-fields" passes and "-01x" does not. Version ff, upper-case digits and all-zero
  // ids are refused. The row with "473-600f" keeps the total length but moves one hyphen, which
  // gives ids of 31 and 17 digits, so checking the length alone would not catch it.
  struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later-fields", true},  // future version
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},  // 00 has four fields
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00F067AA0BA902B7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0A", false},
      {"0A-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-zz", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"", false},
  };
  tracing::TraceContextPropagator propagator;
  for (auto [value, valid] : cases) {
    SCOPED_TRACE(value);
    // The tracestate is valid in each row, so the traceparent alone decides the outcome.
    tracing::MapCarrier carrier{{"traceparent", value}, {"tracestate", "a=1"}};
    auto extracted = propagator.extract(carrier);
    EXPECT_EQ(extracted.span.has_value(), valid);
    // A rejected traceparent leaves whatever context came in untouched.
    tracing::Context before;
    before.span = example_span();
    // The earlier span has no trace state, while the carrier brings "a=1". An accepted header
    // therefore gives a filled state, and a rejected one leaves the empty state of the earlier
    // span.
    EXPECT_EQ(propagator.extract_with_context(carrier, before).span->trace_state.empty(), !valid);
  }
}

TEST(TraceContext, KeepsOnlyTheSampledFlag) {
  // All eight flag bits are set here, and parsing keeps the lowest one. Formatting then gives 01,
  // not ff.
  auto span = tracing::parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ff");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->flags, 0x01);
  EXPECT_EQ(tracing::format_traceparent(*span), example_traceparent);
  // Changing the flags alters the last field and nothing else: 01 becomes 00.
  span->flags = 0;
  EXPECT_EQ(tracing::format_traceparent(*span), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
}

TEST(TraceContext, InjectsNothingWithoutAValidSpan) {
  tracing::TraceContextPropagator propagator;
  tracing::MapCarrier carrier;
  propagator.inject(tracing::Context{}, carrier);
  tracing::Context zero;
  // The span is present but has no valid ids, so inject has to test validity and not just
  // presence. The same carrier serves both calls, and neither may write to it.
  zero.span = tracing::SpanContext{};
  propagator.inject(zero, carrier);
  EXPECT_TRUE(carrier.values().empty());
  // And tracestate alone is not a trace context; header names are case-insensitive.
  EXPECT_FALSE(propagator.extract(tracing::MapCarrier{{"tracestate", "a=1"}}).span);
  // The carrier finds the header under a different spelling of its name.
  EXPECT_TRUE(propagator.extract(tracing::MapCarrier{{"TraceParent", example_traceparent}}).span);
}

TEST(TraceState, DropsInvalidMembers) {
  // The kept text is what remains after parsing and writing the list out again. A bad member is
  // dropped alone and its neighbours stay. In the tenant@system form the tenant may start with a
  // digit, but the system part may not be empty or start with a capital. Empty values and values
  // with an equals sign are dropped; spaces inside a value stay, and those at its end are trimmed.
  struct {
    const char* header;
    const char* kept;
  } cases[] = {
      {"a=1, b=2 ,,c=3", "a=1,b=2,c=3"},
      {"a=1,a=2", "a=1"},                                      // a repeated key keeps the first
      {"Upper=1,1digit=2,ok=3", "ok=3"},                       // keys start with a lower-case letter
      {"tenant@system=1,1tenant@sys=2,t@Sys=3,t@=4", "tenant@system=1,1tenant@sys=2"},
      {"t@abcdefghijklmn=1,t@abcdefghijklmno=2", "t@abcdefghijklmn=1"},  // system id at most 14
      {"novalue,empty=,eq=a=b,comma=x", "comma=x"},
      {"inner=a b,trailing=a \t", "inner=a b,trailing=a"},
      {"k/*_-0=v", "k/*_-0=v"},
  };
  for (auto [header, kept] : cases) EXPECT_EQ(tracing::TraceState::parse(header).header(), kept) << header;

  // Keys and values may both have up to 256 characters. The lines below try exactly 256 and then
  // 257 for each.
  std::string key(256, 'k'), long_value(256, 'v');
  EXPECT_EQ(tracing::TraceState::parse(key + "=" + long_value).entries().size(), 1u);
  EXPECT_TRUE(tracing::TraceState::parse(key + "k=1").empty());
  EXPECT_TRUE(tracing::TraceState::parse("k=" + long_value + "v").empty());
}

TEST(TraceState, HoldsAtMost32Members) {
  std::string header;
  // Makes k0 to k39 and a trailing comma, whose empty member is ignored.
  for (int i = 0; i < 40; ++i) header += "k" + std::to_string(i) + "=v,";
  auto state = tracing::TraceState::parse(header);
  ASSERT_EQ(state.entries().size(), 32u);
  // The first 32 members are kept, k0 to k31, and the later ones are left out.
  EXPECT_EQ(state.entries().back().first, "k31");

  // Inserting puts the member first and pushes the oldest out.
  EXPECT_TRUE(state.insert("new", "1"));
  EXPECT_EQ(state.entries().size(), 32u);
  EXPECT_EQ(state.entries().front().first, "new");
  EXPECT_FALSE(state.get("k31"));
  // k5 is already in the list, so it moves to the front with its new value and no other member has
  // to leave.
  EXPECT_TRUE(state.insert("k5", "updated"));
  EXPECT_EQ(state.entries().front(), (std::pair<std::string, std::string>{"k5", "updated"}));
  EXPECT_EQ(state.entries().size(), 32u);
  EXPECT_FALSE(state.insert("Bad", "1"));
  // A comma separates members, so a value that held one would be read back as two.
  EXPECT_FALSE(state.insert("ok", "a,b"));
}

// ---- W3C Baggage ----

TEST(Baggage, InjectExtractRoundTrip) {
  tracing::Context context;
  ASSERT_TRUE(context.baggage.set("userId", "alice"));
  ASSERT_TRUE(context.baggage.set("serverNode", "DF 28"));
  // set tidies the properties to "ttl=30;secret" when it stores them. That is why the extracted
  // baggage can equal the original below.
  ASSERT_TRUE(context.baggage.set("isProduction", "false", " ttl = 30 ; secret"));
  // Encoding works on bytes, so the accented letter becomes %C3%A9. Comma, semicolon, space and
  // percent are encoded because they would break the list or the decoding; the equals sign inside
  // a value stays as it is.
  ASSERT_TRUE(context.baggage.set("note", "h\xc3\xa9llo, w;orld=100%"));

  tracing::BaggagePropagator propagator;
  tracing::MapCarrier carrier;
  propagator.inject(context, carrier);
  EXPECT_EQ(*carrier.get("baggage"),
            "userId=alice,serverNode=DF%2028,isProduction=false;ttl=30;secret,note=h%C3%A9llo%2C%20w%3Borld=100%25");

  auto extracted = propagator.extract(carrier);
  EXPECT_EQ(extracted.baggage, context.baggage);
  // The baggage propagator leaves the span of the context alone.
  EXPECT_FALSE(extracted.span);
}

TEST(Baggage, ParsesLeniently) {
  // Bad members are skipped one by one: no equals sign, a space in the key or the raw value, a
  // broken escape (%zz, %), bytes that are not UTF-8 once decoded (%C3), quotes, or a malformed
  // property. The repeated key1 takes the later value, loses its earlier properties and keeps its
  // first place. Trace state differs on both counts: there the first of two equal keys wins, and
  // an empty value is not allowed.
  auto baggage = tracing::Baggage::parse(
      " key1 = value1 ;prop1 ; prop2=x , key2=va%20lue,noequals,bad key=1,k3=a b,k4=%zz,k5=%C3,k6=%,"
      "k7=\"q\",k8=;bad prop,key1=again,empty=");
  std::vector<tracing::BaggageEntry> expected = {
      {"key1", "again", ""}, {"key2", "va lue", ""}, {"empty", "", ""}};
  EXPECT_EQ(baggage.entries(), expected);
  EXPECT_EQ(baggage.header(), "key1=again,key2=va%20lue,empty=");
  // The properties are kept as one string, without the semicolon that parts them from the value.
  EXPECT_EQ(tracing::Baggage::parse("a=1;p1;p2=v").entries().front().properties, "p1;p2=v");
}

TEST(Baggage, KeepsToTheLimits) {
  std::string header;
  // More members than allowed but short ones, so the limit on their number is reached before the
  // one on bytes.
  for (int i = 0; i < 200; ++i) header += "k" + std::to_string(i) + "=v,";
  auto many = tracing::Baggage::parse(header);
  ASSERT_EQ(many.entries().size(), tracing::Baggage::max_members);
  // Counting from k0, this is the 180th member; the later ones are dropped.
  EXPECT_EQ(many.entries().back().key, "k179");

  tracing::Baggage big;
  // Takes 5002 bytes in the header: "a=" and the value.
  EXPECT_TRUE(big.set("a", std::string(5000, 'x')));
  // With its comma and "b=" this would bring the header to 5002 + 3 + 5000 = 10005 bytes. A
  // refused member leaves the others as they were.
  EXPECT_FALSE(big.set("b", std::string(5000, 'y')));           // would pass 8192 bytes
  // 5002 bytes are in use and ",c=" takes 3, so a value of 3187 bytes reaches 8192 exactly. The
  // limit itself is still allowed.
  EXPECT_TRUE(big.set("c", std::string(8192 - 5002 - 3, 'z')));  // exactly fills the header
  EXPECT_EQ(big.header().size(), tracing::Baggage::max_header_bytes);
  // Even an empty value needs the 3 bytes of ",d=", and none are left.
  EXPECT_FALSE(big.set("d", ""));
  // The old entry no longer counts once it is replaced: "a=small" takes 7 bytes, so the header
  // falls to 3197 and there is room for d.
  EXPECT_TRUE(big.set("a", "small"));  // updating frees room
  EXPECT_TRUE(big.set("d", ""));
  // The limit counts encoded bytes: each space becomes three.
  tracing::Baggage spaces;
  // 2 + 3 * 2800 = 8402 bytes is over the limit; 2 + 3 * 2700 = 8102 below fits.
  EXPECT_FALSE(spaces.set("s", std::string(2800, ' ')));
  EXPECT_TRUE(spaces.set("s", std::string(2700, ' ')));

  // b does not fit after a and is skipped, but parsing goes on and the short c still gets in.
  auto parsed = tracing::Baggage::parse("a=" + std::string(5000, 'x') + ",b=" + std::string(5000, 'y') + ",c=1");
  EXPECT_EQ(parsed.header(), "a=" + std::string(5000, 'x') + ",c=1");
}

TEST(Baggage, ExtractReplacesOnlyWhenTheHeaderIsPresent) {
  tracing::BaggagePropagator propagator;
  tracing::Context before;
  before.baggage.set("old", "1");
  // Without a baggage header the incoming context is returned unchanged.
  EXPECT_EQ(propagator.extract_with_context(tracing::MapCarrier(), before), before);
  // A header replaces the whole baggage and does not merge with it, so "old" is gone afterwards.
  auto replaced = propagator.extract_with_context(tracing::MapCarrier{{"baggage", "new=2"}}, before);
  EXPECT_FALSE(replaced.baggage.get("old"));
  EXPECT_EQ(replaced.baggage.get("new"), "2");
  tracing::MapCarrier carrier;
  // Empty baggage writes no header at all, not an empty one.
  propagator.inject(tracing::Context{}, carrier);
  EXPECT_TRUE(carrier.values().empty());
  EXPECT_FALSE(tracing::Baggage().set("bad key", "1"));
  // A single 0xff byte is not valid UTF-8, so set refuses the value, though percent-encoding could
  // express it.
  EXPECT_FALSE(tracing::Baggage().set("k", "\xff"));
}

// ---- composite and process-wide propagator ----

TEST(Propagators, CompositeRunsEveryMember) {
  tracing::CompositePropagator both({std::make_shared<tracing::TraceContextPropagator>(),
                                     std::make_shared<tracing::BaggagePropagator>()});
  // The names come in member order, and trace context contributes two.
  EXPECT_EQ(both.fields(), (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  tracing::Context context;
  context.span = example_span();
  context.baggage.set("k", "v");
  tracing::MapCarrier carrier;
  both.inject(context, carrier);
  // The keys come out sorted, not in the order of injection. There is no tracestate because the
  // example span has no members, and an empty state is not written.
  EXPECT_EQ(carrier.keys(), (std::vector<std::string>{"baggage", "traceparent"}));
  auto extracted = both.extract(carrier);
  // Each member extracts its own part on top of what the one before it found, so both the span and
  // the baggage come back.
  EXPECT_EQ(extracted, context);
}

// Names the members of the installed composite in order, so that a test can compare plain strings.
std::vector<std::string> installed_members() {
  auto composite = std::dynamic_pointer_cast<const tracing::CompositePropagator>(tracing::global_propagator());
  // No case in the tests expects this text, so another type of propagator shows up as a clear
  // mismatch and not as an empty list.
  if (!composite) return {"not a composite"};
  std::vector<std::string> names;
  for (const auto& member : composite->members()) {
    if (dynamic_cast<const tracing::TraceContextPropagator*>(member.get()))
      names.push_back("tracecontext");
    else if (dynamic_cast<const tracing::BaggagePropagator*>(member.get()))
      names.push_back("baggage");
    else
      names.push_back("other");
  }
  return names;
}

TEST(Propagators, InitReadsOtelPropagators) {
  // Declared first because each case below replaces the process-wide propagator.
  PropagatorGuard restore;
  using Names = std::vector<std::string>;
  struct {
    // No value means the variable is unset, which is different from an empty one: unset gives the
    // default, tracecontext, while empty names nothing and installs no members.
    std::optional<std::string> value;
    // The installed order is fixed, trace context first, whichever order the variable uses. Names
    // that are not supported, such as b3, add nothing.
    Names members;
  } cases[] = {
      {std::nullopt, {"tracecontext"}},
      {"baggage,tracecontext", {"tracecontext", "baggage"}},
      {"tracecontext,baggage", {"tracecontext", "baggage"}},
      {"none", {}},
      {"", {}},
      {"baggage", {"baggage"}},
      {"b3,jaeger", {}},
      {"xtracecontextx", {"tracecontext"}},  // plain substring tests
      {"\xff", {"tracecontext"}},           // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Must come before init_propagator, which reads the variable when it is called. The guard ends
    // with each pass, so no case sees the value of another.
    EnvGuard guard("OTEL_PROPAGATORS", c.value);
    tracing::init_propagator();
    EXPECT_EQ(installed_members(), c.members);
  }
}

TEST(Propagators, EmptyCompositeDoesNothing) {
  PropagatorGuard restore;
  EnvGuard guard("OTEL_PROPAGATORS", "none");
  tracing::init_propagator();
  // "none" still installs a propagator, one without members, so callers can use the pointer
  // without a special case.
  auto propagator = tracing::global_propagator();
  tracing::Context context;
  context.span = example_span();
  tracing::MapCarrier carrier;
  propagator->inject(context, carrier);
  EXPECT_TRUE(carrier.values().empty());
  // The header is valid, as the other tests show, so the missing span is due to the empty member
  // list.
  EXPECT_FALSE(propagator->extract(tracing::MapCarrier{{"traceparent", example_traceparent}}).span);
}

}  // namespace
