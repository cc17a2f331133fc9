// What one orvel-local process knows about the sessions it serves, shared by all of them and
// shown on its monitoring page (monitor_page.hpp): each session and its models (live and freed),
// the loss of every optimiser step per model, and every job report, kept per job id across
// sessions together with a summary of each job (its stages and their progress, its errors and
// its artifacts).
//
// Sessions write into it from their own threads; readers take a snapshot. Everything is bounded
// (MonitorLimits), so neither a long-running service nor a chatty recipe makes it grow without
// end: the oldest entries give way, and what gave way is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenmoor/jobs.hpp"
#include "service/instance.hpp"
#include "service/job_log.hpp"

namespace orvel_local {

struct MonitorLimits {
  std::size_t events_per_job = 10'000;  // raw reports kept per job id
  std::size_t jobs = 1'000;             // past it, the job reported on least recently goes
  std::size_t stages_per_job = 1'000;
  std::size_t checkpoints_per_stage = 1'000;
  std::size_t errors_per_job = 1'000;
  std::size_t artifacts_per_job = 1'000;
  std::size_t losses_per_model = 10'000;
  std::size_t freed_models_per_session = 100;
  std::size_t ended_sessions = 100;
};

// One job report as it arrived.
struct StoredJobEvent {
  std::string session;
  SystemClock::time_point received;
  fenmoor::JobMessage message;
};

// What one optimiser step reported.
struct LossPoint {
  std::uint64_t step = 0;  // as the optimiser step reported it
  double loss = 0;
  double grad_norm = 0;    // before clipping
};

struct ModelView {
  std::string tag;
  std::string source;  // the model path it was spawned from
  std::string description;
  bool trainable = false;
  bool scalar_head = false;
  bool live = true;
  ModelCounts stats;  // as of its last request (or its freeing)
  std::deque<LossPoint> losses;  // the latest steps, oldest first
  std::uint64_t steps = 0;       // optimiser steps recorded, including those no longer kept
};

struct SessionView {
  std::string id;
  std::string peer;
  SystemClock::time_point started;
  std::optional<SystemClock::time_point> ended;
  std::vector<ModelView> models;  // in the order they were spawned
};

struct StageView {
  std::string key;
  bool registered = false;          // named by the job's latest stage registration
  std::optional<std::string> kind;  // "Train", "Eval" or "Infer", once a progress report came
  // Each field keeps its latest reported value; a report without it leaves it as it was.
  std::optional<std::uint32_t> processed;
  std::optional<std::uint32_t> total;
  std::optional<std::string> monitoring_link;
  std::vector<std::string> checkpoints;  // every one reported, in order, each once
  std::optional<fenmoor::EvalResult> result;
  std::uint64_t updates = 0;
  std::optional<SystemClock::time_point> updated;
};

struct JobErrorView {
  std::string session;
  SystemClock::time_point received;
  std::string error;
};

struct ArtifactView {
  std::string session;
  SystemClock::time_point received;
  fenmoor::JobArtifact artifact;
};

struct JobView {
  std::string id;
  std::vector<std::string> sessions;  // that reported on it, in order of their first report
  SystemClock::time_point first_report;
  SystemClock::time_point last_report;
  std::uint64_t reports = 0;       // received in all
  std::uint64_t kept_reports = 0;  // of which still kept (job_events)
  // The stages of the latest registration in order, then the other stages that had progress
  // reports, in the order of their first report.
  std::vector<StageView> stages;
  std::deque<JobErrorView> errors;  // the latest ones
  std::uint64_t errors_dropped = 0;
  std::vector<ArtifactView> artifacts;  // one per artifact id, the latest registration of it
};

struct MonitorSnapshot {
  std::vector<SessionView> sessions;  // in the order they started
  std::vector<JobView> jobs;          // in the order of their first report
};

class MonitorState {
 public:
  explicit MonitorState(MonitorLimits limits = {}) : limits_(limits) {}

  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  void session_started(const std::string& session, const std::string& peer, SystemClock::time_point when);
  // Marks the session ended and its models freed.
  void session_ended(const std::string& session, SystemClock::time_point when);

  // The session's live models as they are now: each is added or brought up to date; a model the
  // session had and `live` lacks is marked freed. Calls for a session not started are ignored,
  // as are those of the two below.
  void update_models(const std::string& session, const std::map<std::string, ModelInstance>& live);
  void step_taken(const std::string& session, const std::string& tag, std::uint64_t step, double loss,
                  double grad_norm);

  // Keeps a report the caller checked (job_report_problem).
  void add_job_event(StoredJobEvent event);

  // The reports kept for one job, oldest first; none for an unknown job.
  std::vector<StoredJobEvent> job_events(const std::string& job_id) const;

  MonitorSnapshot snapshot() const;

 private:
  struct JobRecord {
    JobView view;
    std::deque<StoredJobEvent> events;
  };

  SessionView* find_session(const std::string& session);
  ModelView* find_live_model(SessionView& session, const std::string& tag);
  void drop_freed_models(SessionView& session);
  void drop_ended_sessions();
  void drop_stalest_job();
  void apply(JobView& job, const StoredJobEvent& event);

  const MonitorLimits limits_;
  mutable std::mutex mutex_;
  std::vector<SessionView> sessions_;
  std::map<std::string, JobRecord> jobs_;
};

}  // namespace orvel_local
