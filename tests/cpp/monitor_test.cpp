// orvel-local's job reports and monitoring page without a connection: the status line and the
// job-log line of each report, how the shared state folds reports into jobs and sessions into
// models, its bounds, and what the page and its JSON show.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillet/json.hpp"
#include "service/engine/model.hpp"
#include "service/job_log.hpp"
#include "service/monitor_page.hpp"
#include "service/monitor_state.hpp"

namespace {

using namespace orvel_local;
using fenmoor::JobMessage;
using namespace std::string_literals;

// 2024-05-01T12:00:00Z plus `millis`.
SystemClock::time_point at(long long millis = 0) {
  return SystemClock::time_point(std::chrono::seconds(1714564800)) + std::chrono::milliseconds(millis);
}

// Links the stages into a chain: each entry carries its key, the key before it and its index.
// {"prep", "train"} gives {prep, none, 0} and {train, "prep", 1}.
JobMessage stages(std::string job, std::vector<std::string> keys) {
  fenmoor::RegisterJobStages registration{std::move(job), {}};
  for (std::uint32_t i = 0; i < keys.size(); ++i)
    registration.stages.push_back({keys[i], i == 0 ? std::nullopt : std::optional(keys[i - 1]), i});
  return registration;
}

JobMessage train(std::string job, std::string stage, std::optional<std::uint32_t> processed,
                 std::optional<std::uint32_t> total, std::vector<std::string> checkpoints = {},
                 std::optional<std::string> link = std::nullopt) {
  // The parameters run processed, then total, as in the printed "10/100", but TrainingJobStage
  // takes the total first. The swap here is deliberate, and both have the same type, so the
  // compiler would not notice a mix-up.
  return fenmoor::StageUpdate{std::move(job), std::move(stage),
                              fenmoor::TrainingJobStage{std::move(link), total, processed, std::move(checkpoints)}};
}

JobMessage error(std::string job, std::string text) { return fenmoor::ErrorReport{std::move(job), std::move(text)}; }

// Builds a report with exactly one artifact. Tests that need several in one report, or none,
// construct RegisterJobArtifacts directly.
JobMessage artifact(std::string job, std::string id, std::string name = "report",
                    fenmoor::JobArtifactKind kind = fenmoor::JobArtifactKind::Evaluation,
                    std::optional<std::string> uri = std::nullopt) {
  return fenmoor::RegisterJobArtifacts{std::move(job), {{std::move(id), std::move(name), kind, std::move(uri), std::nullopt}}};
}

// ---- reports: lines and checks --------------------------------------------------------------

TEST(JobReports, EachGetsOneStatusLine) {
  // The total comes first here too: 10 samples in total with 5 processed is expected to print as
  // 5/10.
  fenmoor::StageUpdate eval{"j1", "score", fenmoor::EvalJobStage{10, 5, std::nullopt, std::nullopt}};
  fenmoor::RegisterJobArtifacts two{"j1",
                                    {{"a1", "n", fenmoor::JobArtifactKind::Custom, std::nullopt, std::nullopt},
                                     {"a2", "n", fenmoor::JobArtifactKind::Dataset, std::nullopt, std::nullopt}}};
  // Each pair is a report and its exact line. Together they cover empty lists, a missing processed
  // count (shown as "?"), a missing total (no count at all), control characters written as
  // escapes, and a 300-character error cut to 200 plus "...".
  const std::vector<std::pair<JobMessage, std::string>> cases = {
      {stages("j1", {"prep", "train", "eval"}), "job j1: stages prep > train > eval"},
      {stages("j1", {}), "job j1: stages (none)"},
      {train("j1", "train", 10, 100), "job j1: train 10/100"},
      {train("j1", "train", std::nullopt, 100), "job j1: train ?/100"},
      {train("j1", "train", std::nullopt, std::nullopt), "job j1: train"},
      {train("j1", "train", 1, 2, {"c1", "c2"}, "http://x"), "job j1: train 1/2, checkpoints c1, c2, link http://x"},
      {eval, "job j1: score 5/10 (Eval)"},
      {error("j1", "boom"), "job j1: error boom"},
      {error("j\n1", "line\none\ttab\x01"), "job j\\n1: error line\\none\\ttab\\x01"},
      {error("j1", std::string(300, 'e')), "job j1: error " + std::string(200, 'e') + "..."},
      {artifact("j1", "a1"), "job j1: artifact a1 (Evaluation)"},
      {two, "job j1: artifacts a1 (Custom), a2 (Dataset)"},
      {fenmoor::RegisterJobArtifacts{"j1", {}}, "job j1: artifacts (none)"},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(job_summary(message), line);
}

TEST(JobReports, PrintableCutsBetweenCharacters) {
  EXPECT_EQ(printable("h\xC3\xA9llo", 2), "h...");  // é is two bytes: it is left out whole
  // The limit counts bytes of the input: h takes one and é two, so a limit of 3 just holds both.
  EXPECT_EQ(printable("h\xC3\xA9llo", 3), "h\xC3\xA9...");
  // A backslash is doubled, so that text already containing a backslash and an n cannot be
  // mistaken for an escaped newline.
  EXPECT_EQ(printable("a\\b", 10), "a\\\\b");
}

TEST(JobReports, AnEmptyJobIdIsAProblemInEveryKind) {
  // One message of each of the four kinds, since the check has to find the job id in each
  // alternative of the variant.
  for (const JobMessage& message : {stages("", {"a"}), artifact("", "a1"), train("", "s", 1, 2), error("", "e")}) {
    EXPECT_EQ(job_report_problem(message), "its job id is empty") << quillet::json::to_string(message);
    EXPECT_EQ(job_id_of(message), "");
  }
  // Only the job id must be non-empty; an error with no text is still accepted.
  EXPECT_EQ(job_report_problem(error("j1", "")), std::nullopt);
}

TEST(JobReports, LogLineIsTheMessageWithSessionAndTime) {
  EXPECT_EQ(rfc3339(at(123)), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(rfc3339(SystemClock::time_point{}), "1970-01-01T00:00:00.000Z");
  // The quote in the job id and the newline in the error text make the round trip depend on
  // correct JSON escaping, and the missing total on optional fields surviving it.
  for (const JobMessage& message :
       {stages("j1", {"a", "b"}), artifact("j\"1", "a1", "n", fenmoor::JobArtifactKind::Dataset, "s3://b"),
        train("j1", "s", 1, std::nullopt, {"c"}), error("j1", "boom\n")}) {
    auto line = nlohmann::json::parse(job_log_line(message, "sess-1", at(5)));
    EXPECT_EQ(line["session"], "sess-1");
    EXPECT_EQ(line["received"], "2024-05-01T12:00:00.005Z");
    // With the two added keys removed, what is left must parse back to an equal message. This
    // shows that the log line adds to the message's own JSON and changes nothing in it.
    line.erase("session");
    line.erase("received");
    EXPECT_EQ(quillet::json::from_value<JobMessage>(line), message) << line.dump();
  }
}

TEST(JobReports, JobLogAppendsWholeFlushedLines) {
  // The process id keeps test runs going on at the same time from sharing one file.
  auto file = std::filesystem::temp_directory_path() / ("orvel-job-log-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(file);
  {
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // JobLog opens the file. It must survive, which shows that the log appends rather than
    // truncates.
    std::ofstream(file) << "earlier\n";
    JobLog log(file);
    log.append(error("j1", "a"), "s", at());
    log.append(error("j2", "b\nc"), "s", at(1));
    // Read while the log is still open: each line is flushed as it is written.
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One earlier line plus two appended ones. The newline inside "b\nc" is escaped in the JSON
    // and so does not make a fourth.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[2], job_log_line(error("j2", "b\nc"), "s", at(1)));
  }
  std::filesystem::remove(file);
  // The file has just been removed, so the parent directory of this path does not exist and
  // opening must fail in the constructor, not at the first append.
  EXPECT_THROW(JobLog(file / "missing-directory" / "x"), std::runtime_error);
}

// ---- the shared state: jobs -----------------------------------------------------------------

class MonitorJobs : public ::testing::Test {
 protected:
  // Each call moves the clock on by one millisecond, so the n-th message of a test, counted from
  // 0, is received at at(n). The time expectations below rely on this count; inserting an add
  // shifts those after it.
  void add(const JobMessage& message, std::string session = "s1") {
    state.add_job_event({std::move(session), at(clock++), message});
  }
  JobView job(const std::string& id) {
    for (auto& view : state.snapshot().jobs)
      if (view.id == id) return view;
    // The fatal ASSERT macros cannot be used in a function that returns a value, so this records a
    // failure and hands back an empty view.
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  // Lists the stage keys in view order. A trailing * marks a stage known only from a progress
  // report, not from the latest registration.
  static std::vector<std::string> keys(const JobView& view) {
    std::vector<std::string> out;
    for (const auto& stage : view.stages) out.push_back(stage.key + (stage.registered ? "" : "*"));
    return out;
  }

  MonitorState state;
  long long clock = 0;
};

TEST_F(MonitorJobs, StagesFollowTheLatestRegistrationAndKeepTheirProgress) {
  // "train" is registered twice and must appear once, at its first position.
  add(stages("j1", {"prep", "train", "eval", "train"}));
  EXPECT_EQ(keys(job("j1")), (std::vector<std::string>{"prep", "train", "eval"}));
  // A registration does not say what kind of stage it is; the kind comes with the first update.
  EXPECT_FALSE(job("j1").stages[0].kind);

  add(train("j1", "train", 10, 100, {"c1"}));
  // This update leaves out the total and repeats c1, to check that a missing value does not erase
  // a known one and that checkpoints merge without duplicates.
  add(train("j1", "train", 20, std::nullopt, {"c2", "c1"}, "http://monitor/1"));
  // No registration named "extra", so it is appended after the registered stages and marked as
  // unregistered.
  add(train("j1", "extra", 1, std::nullopt));
  EXPECT_EQ(keys(job("j1")), (std::vector<std::string>{"prep", "train", "eval", "extra*"}));

  // A new registration: its stages in order; of the others, those that had progress stay.
  add(stages("j1", {"other", "train"}));
  JobView view = job("j1");
  // prep and eval are gone because no update ever reached them. extra had one, so it stays, behind
  // the stages of the new registration.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"other", "train", "extra*"}));
  const StageView& trained = view.stages[1];
  EXPECT_EQ(trained.kind, "Train");
  EXPECT_EQ(trained.processed, 20u);
  EXPECT_EQ(trained.total, 100u);  // the second report carried no total
  EXPECT_EQ(trained.monitoring_link, "http://monitor/1");
  // c1 came with the first update and c2 with the second; the repeated c1 neither moves nor
  // doubles.
  EXPECT_EQ(trained.checkpoints, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(trained.updates, 2u);
  // The second train update was the third message, at(2). The update of extra at at(3) and the new
  // registration at at(4) must not touch this time.
  EXPECT_EQ(trained.updated, at(2));

  fenmoor::EvalResult result = fenmoor::Comparison{"ref", {3, 1, 2}};
  // An evaluation update for a stage that had reported as training. The kind follows the latest
  // update, while the processed count of 1 stays because this one carries none.
  add(fenmoor::StageUpdate{"j1", "extra", fenmoor::EvalJobStage{std::nullopt, std::nullopt, result, std::nullopt}});
  view = job("j1");
  EXPECT_EQ(view.stages[2].kind, "Eval");
  EXPECT_EQ(view.stages[2].processed, 1u);
  EXPECT_EQ(view.stages[2].result, result);
  // Two registrations, three training updates and one evaluation update make six reports, received
  // from at(0) to at(5).
  EXPECT_EQ(view.reports, 6u);
  EXPECT_EQ(view.first_report, at(0));
  EXPECT_EQ(view.last_report, at(5));
}

TEST_F(MonitorJobs, ErrorsInOrderAndArtifactsOnePerId) {
  add(error("j1", "first"));
  add(artifact("j1", "a1", "old"));
  add(artifact("j1", "a2"));
  // The same id again, from another session: the entry is replaced where it stands, so a1 keeps
  // its place ahead of a2 but takes the new name and session.
  add(artifact("j1", "a1", "new"), "s2");
  add(error("j1", "second"));
  JobView view = job("j1");
  ASSERT_EQ(view.errors.size(), 2u);
  EXPECT_EQ(view.errors[0].error, "first");
  EXPECT_EQ(view.errors[1].error, "second");
  ASSERT_EQ(view.artifacts.size(), 2u);
  EXPECT_EQ(view.artifacts[0].artifact.name, "new");
  EXPECT_EQ(view.artifacts[0].session, "s2");
  EXPECT_EQ(view.artifacts[1].artifact.id, "a2");
  // Sessions are listed once each, in order of first appearance, although s1 reports again after
  // s2.
  EXPECT_EQ(view.sessions, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(MonitorJobs, EventsAreKeptPerJobAcrossSessions) {
  add(error("j1", "a"), "s1");
  add(error("j2", "b"), "s1");
  add(error("j1", "c"), "s2");
  // j2's report falls between the two for j1 and must not show up here, while both of j1's
  // sessions must.
  auto events = state.job_events("j1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "s1");
  EXPECT_EQ(events[1].session, "s2");
  EXPECT_EQ(events[1].message, error("j1", "c"));
  EXPECT_EQ(events[1].received, at(2));
  // Asking for an unknown job gives an empty list, not an error.
  EXPECT_TRUE(state.job_events("j3").empty());
  auto snapshot = state.snapshot();
  ASSERT_EQ(snapshot.jobs.size(), 2u);
  EXPECT_EQ(snapshot.jobs[0].id, "j1");  // in order of their first report
  EXPECT_EQ(snapshot.jobs[0].kept_reports, 2u);
}

TEST(MonitorBounds, OldestEntriesGiveWayAndAreCounted) {
  // Small limits, so that a few messages overflow each list. The limits left alone keep their
  // defaults.
  MonitorLimits limits;
  limits.events_per_job = 3;
  limits.jobs = 2;
  limits.errors_per_job = 2;
  limits.artifacts_per_job = 2;
  limits.stages_per_job = 2;
  limits.checkpoints_per_stage = 2;
  MonitorState state(limits);
  long long clock = 0;
  auto add = [&](const JobMessage& message) { state.add_job_event({"s", at(clock++), message}); };

  // Five errors, 0 to 4, run into two limits at once: the event list keeps the last three (2, 3,
  // 4) and the error list the last two (3, 4), which leaves three errors dropped.
  for (int i = 0; i < 5; ++i) add(error("j1", std::to_string(i)));
  auto events = state.job_events("j1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.front().message, error("j1", "2"));
  auto view = state.snapshot().jobs.at(0);
  // reports counts everything ever received, kept_reports only what is still stored.
  EXPECT_EQ(view.reports, 5u);
  EXPECT_EQ(view.kept_reports, 3u);
  ASSERT_EQ(view.errors.size(), 2u);
  EXPECT_EQ(view.errors.front().error, "3");
  EXPECT_EQ(view.errors_dropped, 3u);

  // Artifacts also lose the oldest first: with room for two, a3 pushes out a1.
  for (const char* id : {"a1", "a2", "a3"}) add(artifact("j1", id));
  add(stages("j1", {"s1", "s2", "s3"}));
  add(train("j1", "s4", 1, 2, {"c1", "c2", "c3"}));  // no room for a fifth stage
  add(train("j1", "s1", 1, 2, {"c1", "c2", "c3"}));
  view = state.snapshot().jobs.at(0);
  ASSERT_EQ(view.artifacts.size(), 2u);
  EXPECT_EQ(view.artifacts.front().artifact.id, "a2");
  ASSERT_EQ(view.stages.size(), 2u);
  // Checkpoints work the other way round from errors and artifacts: the first two are kept and c3
  // is turned away.
  EXPECT_EQ(view.stages[0].checkpoints, (std::vector<std::string>{"c1", "c2"}));

  // A third job pushes out the one reported on least recently.
  add(error("j2", "x"));
  // This report makes j2 the job heard from least recently, although j1 is the older one. When j3
  // needs a place, j2 goes.
  add(error("j1", "y"));
  add(error("j3", "z"));
  std::vector<std::string> ids;
  for (const auto& job : state.snapshot().jobs) ids.push_back(job.id);
  // Being evicted goes by the latest report, but the listing stays in order of the first one.
  EXPECT_EQ(ids, (std::vector<std::string>{"j1", "j3"}));
  // The stored events of an evicted job go with it.
  EXPECT_TRUE(state.job_events("j2").empty());
}

// ---- the shared state: sessions and models --------------------------------------------------

// orvel-tiny over byte-level tokens: what the instances run does not matter here, only that they
// are models, trainable or not.
const orvel_engine::LoadedModel& tiny_model() {
  // A function-local static, so the model is built once, on first use, and shared by all the
  // instances of this test program.
  static const auto loaded = orvel_engine::make_tiny_model(
      0, std::make_shared<const orvel_engine::Tokenizer>(orvel_engine::Tokenizer::byte_level()));
  return loaded;
}

ModelInstance instance(std::string tag, bool trainable = false) {
  ModelInstance model;
  model.tag = std::move(tag);
  model.source = "model_registry://orvel-tiny";
  model.description = "orvel-tiny";
  model.model = std::make_unique<orvel_engine::Model>(tiny_model(), trainable, false);
  return model;
}

// The live models of a session that has just the one.
std::map<std::string, ModelInstance> only(std::string tag, bool trainable = false) {
  std::map<std::string, ModelInstance> live;
  // The tag is copied twice rather than moved, because the key and the instance both need it and
  // the order in which arguments are evaluated is not fixed.
  live.emplace(tag, instance(tag, trainable));
  return live;
}

// Gives the tags in view order, with " freed" after those no longer live, so that one comparison
// checks order, identity and state.
std::vector<std::string> models_of(const SessionView& session) {
  std::vector<std::string> out;
  for (const auto& model : session.models) out.push_back(model.tag + (model.live ? "" : " freed"));
  return out;
}

TEST(MonitorSessions, ModelsAreLiveUntilGoneAndASessionEndFreesThem) {
  MonitorState state;
  std::map<std::string, ModelInstance> live;
  state.update_models("s1", live);  // not started: ignored
  state.session_started("s1", "127.0.0.1:5", at());
  live.emplace("a", instance("a"));
  live.emplace("b", instance("b", true));
  state.update_models("s1", live);
  // Written after update_models was called. The view must show 42 all the same, so the figures may
  // not be fixed at the time a model first appears.
  live.at("b").stats->trained_tokens = 42;
  state.step_taken("s1", "b", 1, 2.5, 0.5);
  state.step_taken("s1", "b", 2, 1.5, 0.25);
  // A step for an unknown tag, and below it one for an unknown session, must be ignored. The loss
  // count of two further down would catch a step recorded on the wrong model.
  state.step_taken("s1", "missing", 1, 1.0, 1.0);
  state.step_taken("s9", "b", 1, 1.0, 1.0);
  // A model is freed by its absence from the map at the next update_models. It stays listed so
  // that the page can still show it.
  live.erase("a");
  state.update_models("s1", live);
  EXPECT_EQ(models_of(state.snapshot().sessions.at(0)), (std::vector<std::string>{"a freed", "b"}));

  // The same tag spawned again is another model.
  live.emplace("a", instance("a"));
  state.update_models("s1", live);
  auto session = state.snapshot().sessions.at(0);
  // The new "a" gets an entry of its own at the end; reviving the first would mix the histories of
  // two models.
  EXPECT_EQ(models_of(session), (std::vector<std::string>{"a freed", "b", "a"}));
  const ModelView& trained = session.models[1];
  EXPECT_EQ(trained.stats.trained_tokens, 42u);
  EXPECT_TRUE(trained.trainable);
  ASSERT_EQ(trained.losses.size(), 2u);
  EXPECT_EQ(trained.losses[1].step, 2u);
  EXPECT_EQ(trained.losses[1].loss, 1.5);
  EXPECT_EQ(trained.losses[1].grad_norm, 0.25);

  state.session_ended("s1", at(9));
  // The map still holds b and the second a, so if this call counted, both would turn live again in
  // an ended session.
  state.update_models("s1", live);  // too late: ignored
  session = state.snapshot().sessions.at(0);
  EXPECT_EQ(session.ended, at(9));
  EXPECT_EQ(models_of(session), (std::vector<std::string>{"a freed", "b freed", "a freed"}));
  EXPECT_EQ(session.peer, "127.0.0.1:5");
}

TEST(MonitorSessions, FreedModelsEndedSessionsAndLossesAreBounded) {
  MonitorLimits limits;
  limits.freed_models_per_session = 1;
  limits.ended_sessions = 1;
  limits.losses_per_model = 2;
  MonitorState state(limits);
  state.session_started("s1", "p", at());
  std::map<std::string, ModelInstance> live;
  for (const char* tag : {"a", "b", "c"}) {
    // Replacing the whole map frees the model of the pass before. After three passes a and b have
    // been freed and c is live; with room for one freed model, a is forgotten.
    live = only(tag);
    state.update_models("s1", live);
  }
  // Three steps against a limit of two losses: steps 2 and 3 remain, while the step count still
  // says 3.
  for (std::uint64_t step = 1; step <= 3; ++step) state.step_taken("s1", "c", step, 1.0, 1.0);
  auto session = state.snapshot().sessions.at(0);
  EXPECT_EQ(models_of(session), (std::vector<std::string>{"b freed", "c"}));
  ASSERT_EQ(session.models[1].losses.size(), 2u);
  EXPECT_EQ(session.models[1].losses.front().step, 2u);
  EXPECT_EQ(session.models[1].steps, 3u);

  state.session_started("s2", "p", at(1));
  state.session_started("s3", "p", at(2));
  // s1 and s2 end in that order, and only one ended session may be kept, so s1 goes. s3 has not
  // ended and does not count towards the limit.
  state.session_ended("s1", at(3));
  state.session_ended("s2", at(4));
  std::vector<std::string> ids;
  for (const auto& view : state.snapshot().sessions) ids.push_back(view.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s3"}));  // the live one stays
}

// ---- the page and its JSON --------------------------------------------------------------------

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(MonitorPage, AnEmptyServiceSaysSoAndNothingElse) {
  MonitorState state;
  std::string page = monitor_page_html(state.snapshot(), at());
  EXPECT_TRUE(contains(page, "<p class=\"empty\">No sessions yet.</p>"));
  EXPECT_TRUE(contains(page, "<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_TRUE(contains(page, "updated 2024-05-01T12:00:00.000Z"));
  // With nothing to report, no section may be opened at all, not even one with an empty body.
  EXPECT_FALSE(contains(page, "<section"));
  // Compared as text, so both keys must be present with empty arrays, in this order and without
  // spaces.
  EXPECT_EQ(monitor_state_json(state.snapshot()), R"({"sessions":[],"jobs":[]})");
}

TEST(MonitorPage, TextFromRecipesIsEscapedAndOnlyWebAddressesAreLinks) {
  // The s suffix makes a std::string that includes the embedded NUL; a plain literal would end
  // there. The NUL is expected to come out as the replacement character U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>\0"s),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;\xEF\xBF\xBD");
  MonitorState state;
  // The same markup goes into each free-text field a job or session can carry, so a single field
  // left unescaped would fail the checks below.
  const std::string hostile = "<script>alert(1)</script>";
  state.add_job_event({"s1", at(), stages(hostile, {hostile})});
  state.add_job_event({"s1", at(), train(hostile, hostile, 1, 2, {hostile}, "javascript:alert(1)")});
  // An https address does become a link, but its & and quotes must be escaped, or the quote would
  // end the attribute early.
  state.add_job_event({"s1", at(), train(hostile, "other", 1, 2, {}, "https://example.test/run?a=1&b=\"2\"")});
  state.add_job_event({"s1", at(), error(hostile, hostile)});
  state.add_job_event({"s1", at(), artifact(hostile, hostile, hostile, fenmoor::JobArtifactKind::Custom, hostile)});
  state.session_started(hostile, hostile, at());
  state.update_models(hostile, only(hostile));
  std::string page = monitor_page_html(state.snapshot(), at());
  // This searches the whole page, so the page itself cannot contain a script element either.
  EXPECT_FALSE(contains(page, "<script"));
  EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  // The address is not dropped from the state; it just may not be the target of a link.
  EXPECT_FALSE(contains(page, "href=\"javascript"));
  EXPECT_TRUE(contains(page, "<a href=\"https://example.test/run?a=1&amp;b=&quot;2&quot;\""));
}

TEST(MonitorPage, TheNewestSessionComesFirst) {
  MonitorState state;
  state.session_started("older", "p", at());
  state.session_started("newer", "p", at(1));
  // Ending the older session must not affect the order, which goes by when sessions started.
  state.session_ended("older", at(2));
  std::string page = monitor_page_html(state.snapshot(), at(3));
  auto newer = page.find("<code>newer</code>"), older = page.find("<code>older</code>");
  ASSERT_NE(newer, std::string::npos);
  // Without this check a missing "older" would pass unnoticed: npos is the largest value, so the
  // comparison below would hold.
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
}

TEST(MonitorPage, PanelsShowOnlyWhatThereIs) {
  MonitorState state;
  // The stages are registered but have had no update, which is what the page calls waiting.
  state.add_job_event({"s1", at(), stages("j1", {"prep", "train"})});
  state.session_started("s1", "p", at());
  std::string page = monitor_page_html(state.snapshot(), at());
  EXPECT_TRUE(contains(page, "<h4>Stages</h4>"));
  EXPECT_TRUE(contains(page, "<span class=\"badge waiting\">waiting</span>"));
  // These cover whole panels and also single table columns, which are left out when no stage has a
  // value for them.
  for (const char* absent : {"<h4>Errors", "<h4>Artifacts", "<h4>Models", "<svg", "<progress", "No sessions yet",
                             "<th>Monitoring", "<th>Checkpoints", "<th>Result"})
    EXPECT_FALSE(contains(page, absent)) << absent;

  // The model is enough for the Models panel, while its charts need at least one step.
  state.update_models("s1", only("m", true));
  page = monitor_page_html(state.snapshot(), at());
  EXPECT_TRUE(contains(page, "<h4>Models</h4>"));
  EXPECT_FALSE(contains(page, "<svg"));  // a trainable model before its first step
}

TEST(MonitorPage, ProgressBarsCountsAndLossCharts) {
  MonitorState state;
  // One stage for each case of the progress column: an ordinary count, more processed than the
  // total, no total, and a total of zero.
  state.add_job_event({"s1", at(), stages("j1", {"train", "over", "none", "empty"})});
  state.add_job_event({"s1", at(), train("j1", "train", 10, 100)});
  state.add_job_event({"s1", at(), train("j1", "over", 150, 100)});
  state.add_job_event({"s1", at(), train("j1", "none", 7, std::nullopt)});
  state.add_job_event({"s1", at(), train("j1", "empty", 0, 0)});
  state.session_started("s1", "p", at());
  // The map is a temporary and gone after this line. The steps below still find "t", because a
  // model counts as live until a later update_models lacks it or the session ends.
  state.update_models("s1", only("t", true));
  for (std::uint64_t step = 1; step <= 5; ++step)
    state.step_taken("s1", "t", step, 3.0 / static_cast<double>(step), 0.5 * static_cast<double>(step));
  // Step 6 has no finite value to draw, but it still counts as a step and is the latest one.
  state.step_taken("s1", "t", 6, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity());
  std::string page = monitor_page_html(state.snapshot(), at());

  EXPECT_TRUE(contains(page, "<progress value=\"10\" max=\"100\"></progress><span class=\"count\">10 / 100</span>"));
  // The bar is capped at its maximum, while the text beside it keeps the real count of 150.
  EXPECT_TRUE(contains(page, "<progress value=\"100\" max=\"100\"></progress><span class=\"count\">150 / 100</span>"));
  EXPECT_TRUE(contains(page, "<span class=\"count\">7 / ?</span>"));
  EXPECT_TRUE(contains(page, "<span class=\"count\">0 / 0</span>"));
  std::size_t bars = 0;
  // Searching from found + 1 moves past the last match, so each bar is counted once. Only "train"
  // and "over" have a total above zero, hence two.
  for (auto found = page.find("<progress"); found != std::string::npos; found = page.find("<progress", found + 1)) ++bars;
  EXPECT_EQ(bars, 2u) << "no bar without a total above 0";

  // The loss and the gradient norm, each a chart of its own; a non-finite step is not drawn.
  for (const char* chart : {"loss", "grad-norm"}) {
    SCOPED_TRACE(chart);
    auto line = page.find("<polyline class=\"" + std::string(chart) + "-line\"");
    ASSERT_NE(line, std::string::npos);
    // The text points=" is 8 characters long, so adding 8 lands on the first coordinate; the next
    // line cuts at the closing quote.
    auto points = page.substr(page.find("points=\"", line) + 8);
    points = points.substr(0, points.find('"'));
    // Each point is written as x,y with one comma, so five commas mean that steps 1 to 5 were
    // drawn and step 6 was not.
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), 5);
  }
  EXPECT_TRUE(contains(page, "Loss of <code>t</code> per optimiser step: 6 steps, the latest n/a at step 6"));
  EXPECT_TRUE(contains(page, "Gradient norm (before clipping) of <code>t</code> per optimiser step: 6 steps, the latest "
                             "n/a at step 6"));

  auto json = nlohmann::json::parse(monitor_state_json(state.snapshot()));
  const auto& model = json["sessions"][0]["models"][0];
  EXPECT_EQ(model["optimiser_steps"], 6);
  EXPECT_EQ(model["losses"][0], (nlohmann::json{{"step", 1}, {"loss", 3.0}, {"grad_norm", 0.5}}));
  // JSON has no NaN or infinity, so both become null. The entry itself stays at index 5, which
  // keeps the step visible to readers of the JSON.
  EXPECT_TRUE(model["losses"][5]["loss"].is_null());
  EXPECT_TRUE(model["losses"][5]["grad_norm"].is_null());
  const auto& stage = json["jobs"][0]["stages"][0];
  EXPECT_EQ(stage["stage_key"], "train");
  EXPECT_EQ(stage["processed_num_samples"], 10);
  EXPECT_EQ(stage["tot_num_samples"], 100);
  EXPECT_EQ(stage["kind"], "Train");
}

TEST(MonitorPage, StateJsonCarriesErrorsArtifactsAndResultsInTheirJsonForm) {
  MonitorState state;
  // The map form of EvalResult carries no name in C++; in the JSON it must appear under the key
  // "DirectFeedback".
  fenmoor::EvalResult result = std::map<std::string, fenmoor::AcceptanceResult>{{"k", {3, 1}}};
  state.add_job_event(
      {"s1", at(), fenmoor::StageUpdate{"j1", "e", fenmoor::EvalJobStage{std::nullopt, std::nullopt, result, std::nullopt}}});
  state.add_job_event({"s1", at(1), error("j1", "boom")});
  state.add_job_event({"s1", at(2), artifact("j1", "a1", "n", fenmoor::JobArtifactKind::Dataset, "s3://b")});
  // Copies the job out of the parsed document, which is a temporary and ends with this statement.
  auto job = nlohmann::json::parse(monitor_state_json(state.snapshot()))["jobs"][0];
  EXPECT_EQ(job["job_id"], "j1");
  EXPECT_EQ(job["reports"], 3);
  EXPECT_EQ(job["stages"][0]["result"], nlohmann::json::parse(R"({"DirectFeedback":{"k":{"accepted":3,"rejected":1}}})"));
  // Compared as a whole object, so an extra key would fail as well. The time ends in .001 because
  // the error was received at at(1).
  EXPECT_EQ(job["errors"][0],
            (nlohmann::json{{"error", "boom"}, {"session", "s1"}, {"received", "2024-05-01T12:00:00.001Z"}}));
  EXPECT_EQ(job["artifacts"][0]["kind"], "Dataset");
  EXPECT_EQ(job["artifacts"][0]["uri"], "s3://b");
  EXPECT_EQ(job["artifacts"][0]["received"], "2024-05-01T12:00:00.002Z");
  std::string page = monitor_page_html(state.snapshot(), at());
  EXPECT_TRUE(contains(page, "k: 3 accepted, 1 rejected"));
  // An s3 address is shown as plain code, in keeping with the rule that only web addresses become
  // links.
  EXPECT_TRUE(contains(page, "<code>s3://b</code>"));
}

}  // namespace
