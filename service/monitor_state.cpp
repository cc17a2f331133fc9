/*
 * Folds session, model and job events into bounded in-memory views and hands out copies of them.
 * The public methods lock mutex_ for their whole run and the private helpers expect it to be held,
 * so a helper that called a public method would deadlock. A session enters through
 * session_started, is filled by update_models and step_taken, and is closed by session_ended,
 * after which its entry stays readable but takes no more models. A job event first updates the
 * job's summary in apply and is then stored raw beside it, so the summary outlives raw events that
 * were pushed out.
 */
#include "service/monitor_state.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace orvel_local {

namespace {

// A job reported on from more sessions than this keeps the latest ones.
constexpr std::size_t sessions_per_job = 100;

// The pointer leads into the container itself, so it holds only until the next insertion or
// erasure there; callers look up again instead of keeping it. No match gives null.
template <class Items, class Matches>
auto* find_if_in(Items& items, Matches matches) {
  auto found = std::find_if(items.begin(), items.end(), matches);
  return found == items.end() ? nullptr : &*found;
}

StageView* find_stage(std::vector<StageView>& stages, const std::string& key) {
  return find_if_in(stages, [&](const StageView& stage) { return stage.key == key; });
}

// Folds one progress report into its stage: each field it carries replaces the stage's,
// checkpoints are added to those already known.
void apply_info(StageView& stage, const fenmoor::JobStageInfo& info, std::size_t checkpoint_limit) {
  stage.kind = std::string(quillet::description_of<fenmoor::JobStageInfo>().variants[info.index()]);
  std::visit(
      [&](const auto& reported) {
        if (reported.processed_num_samples) stage.processed = reported.processed_num_samples;
        if (reported.tot_num_samples) stage.total = reported.tot_num_samples;
        if (reported.monitoring_link) stage.monitoring_link = reported.monitoring_link;
        // Only some kinds of progress report have this member; for the others the branch is
        // discarded at compile time.
        if constexpr (requires { reported.checkpoints; }) {
          for (const auto& checkpoint : reported.checkpoints) {
            // Unlike most limits here, this one keeps the earliest entries: once the stage is
            // full, new checkpoints are ignored.
            if (stage.checkpoints.size() >= checkpoint_limit) break;
            if (std::find(stage.checkpoints.begin(), stage.checkpoints.end(), checkpoint) == stage.checkpoints.end())
              stage.checkpoints.push_back(checkpoint);
          }
        }
        if constexpr (requires { reported.result; }) {
          if (reported.result) stage.result = reported.result;
        }
      },
      static_cast<const fenmoor::JobStageInfo::variant&>(info));
}

}  // namespace

// ---- sessions and models --------------------------------------------------------------------

SessionView* MonitorState::find_session(const std::string& session) {
  return find_if_in(sessions_, [&](const SessionView& view) { return view.id == session; });
}

// A freed model stays in the list under its tag, so one tag can occur several times. Matching live
// entries alone gives a tag that is used again a fresh entry, and the old loss curve is left as it
// was.
ModelView* MonitorState::find_live_model(SessionView& session, const std::string& tag) {
  return find_if_in(session.models, [&](const ModelView& model) { return model.live && model.tag == tag; });
}

// Erases from the front, so the freed models that were added first go first, whatever the order of
// their freeing. With a limit of 100 and 102 freed models, the first two freed ones are erased and
// live ones between them are stepped over. The erasure invalidates pointers into session.models.
void MonitorState::drop_freed_models(SessionView& session) {
  auto freed = static_cast<std::size_t>(
      std::count_if(session.models.begin(), session.models.end(), [](const ModelView& model) { return !model.live; }));
  for (auto it = session.models.begin(); freed > limits_.freed_models_per_session && it != session.models.end();) {
    if (it->live) {
      ++it;
    } else {
      it = session.models.erase(it);
      --freed;
    }
  }
}

// Sessions stand in the order they started, so the ended session that started earliest goes first,
// even if it ended last. That can be the very session that has just ended.
void MonitorState::drop_ended_sessions() {
  auto ended = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const SessionView& view) { return view.ended.has_value(); }));
  for (auto it = sessions_.begin(); ended > limits_.ended_sessions && it != sessions_.end();) {
    if (it->ended) {
      it = sessions_.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

void MonitorState::session_started(const std::string& session, const std::string& peer, SystemClock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (find_session(session) != nullptr) return;
  SessionView view;
  view.id = session;
  view.peer = peer;
  view.started = when;
  sessions_.push_back(std::move(view));
}

void MonitorState::session_ended(const std::string& session, SystemClock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionView* view = find_session(session);
  // A session whose upgrade failed was never started here, yet its destructor still reports its
  // end; that call stops at the null check. A second end keeps the first time.
  if (view == nullptr || view->ended) return;
  view->ended = when;
  for (auto& model : view->models) model.live = false;
  drop_freed_models(*view);
  // Has to come last: it may erase from sessions_, after which `view` no longer points at this
  // session.
  drop_ended_sessions();
}

void MonitorState::update_models(const std::string& session, const std::map<std::string, ModelInstance>& live) {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionView* view = find_session(session);
  if (view == nullptr || view->ended) return;
  bool freed_any = false;
  for (auto& model : view->models) {
    if (model.live && !live.contains(model.tag)) {
      model.live = false;
      freed_any = true;
    }
  }
  for (const auto& [tag, instance] : live) {
    ModelView* model = find_live_model(*view, tag);
    // The lookup is repeated for each tag because emplace_back may move the models and invalidate
    // earlier pointers.
    if (model == nullptr) {
      model = &view->models.emplace_back();
      model->tag = tag;
    }
    model->source = instance.source;
    model->description = instance.description;
    model->trainable = instance.trainable();
    model->scalar_head = instance.scalar_head();
    model->stats = instance.stats->counts();
  }
  // Trimming waits until the loop above is done with its pointers into the models.
  if (freed_any) drop_freed_models(*view);
}

void MonitorState::step_taken(const std::string& session, const std::string& tag, std::uint64_t step, double loss,
                              double grad_norm) {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionView* view = find_session(session);
  if (view == nullptr) return;
  // Steps count only for a tag that update_models has already listed as live; others are ignored.
  ModelView* model = find_live_model(*view, tag);
  if (model == nullptr) return;
  model->losses.push_back({step, loss, grad_norm});
  // Counts past the limit of the deque: with 10,000 losses kept, 10,003 steps leave steps at
  // 10,003 and the three oldest points gone.
  ++model->steps;
  while (model->losses.size() > limits_.losses_per_model) model->losses.pop_front();
}

// ---- jobs -----------------------------------------------------------------------------------

void MonitorState::apply(JobView& job, const StoredJobEvent& event) {
  if (std::find(job.sessions.begin(), job.sessions.end(), event.session) == job.sessions.end()) {
    job.sessions.push_back(event.session);
    if (job.sessions.size() > sessions_per_job) job.sessions.erase(job.sessions.begin());
  }
  // drop_stalest_job picks its victim by this time, so every report, whatever its kind, keeps the
  // job from being dropped.
  job.last_report = event.received;
  ++job.reports;

  const auto& message = static_cast<const fenmoor::JobMessage::variant&>(event.message);
  if (const auto* registration = std::get_if<fenmoor::RegisterJobStages>(&message)) {
    // The registered stages in their order (a repeated name counts once), keeping what each
    // already had; then the stages with progress that this registration leaves out.
    std::vector<StageView> stages;
    for (const auto& stage : registration->stages) {
      if (stages.size() >= limits_.stages_per_job) break;
      if (find_stage(stages, stage.stage_key) != nullptr) continue;
      StageView* known = find_stage(job.stages, stage.stage_key);
      // Copied, not moved: the loop below still compares the keys in job.stages, and a stage with
      // a moved-out key would be added a second time.
      StageView& next = stages.emplace_back(known != nullptr ? *known : StageView{});
      next.key = stage.stage_key;
      next.registered = true;
    }
    for (auto& stage : job.stages) {
      if (stages.size() >= limits_.stages_per_job) break;
      // Say the job has A with 3 updates and B with none, and C is registered twice: the result is
      // C, then A marked unregistered, and B is gone.
      if (stage.updates == 0 || find_stage(stages, stage.key) != nullptr) continue;
      stage.registered = false;
      stages.push_back(std::move(stage));
    }
    job.stages = std::move(stages);
  } else if (const auto* registration = std::get_if<fenmoor::RegisterJobArtifacts>(&message)) {
    for (const auto& artifact : registration->artifacts) {
      ArtifactView* known =
          find_if_in(job.artifacts, [&](const ArtifactView& view) { return view.artifact.id == artifact.id; });
      // An artifact registered again is replaced where it stands. Its place does not change, so
      // the limit below removes the artifact whose id was registered first, even if it was renewed
      // since.
      if (known != nullptr) {
        *known = {event.session, event.received, artifact};
      } else {
        job.artifacts.push_back({event.session, event.received, artifact});
        if (job.artifacts.size() > limits_.artifacts_per_job) job.artifacts.erase(job.artifacts.begin());
      }
    }
  } else if (const auto* update = std::get_if<fenmoor::StageUpdate>(&message)) {
    StageView* stage = find_stage(job.stages, update->stage_key);
    if (stage == nullptr) {
      // With the stage list full, progress of an unknown stage is left out of the summary, but the
      // report was already counted and its raw event is still stored.
      if (job.stages.size() >= limits_.stages_per_job) return;
      stage = &job.stages.emplace_back();
      stage->key = update->stage_key;
    }
    apply_info(*stage, update->info, limits_.checkpoints_per_stage);
    // A count above zero is also what lets the stage survive a later registration that omits it.
    ++stage->updates;
    stage->updated = event.received;
  } else if (const auto* report = std::get_if<fenmoor::ErrorReport>(&message)) {
    job.errors.push_back({event.session, event.received, report->error});
    if (job.errors.size() > limits_.errors_per_job) {
      job.errors.pop_front();
      ++job.errors_dropped;
    }
  }
}

// Scans all jobs for the oldest last_report. On a tie the smallest job id goes, since the map is
// walked in id order and only a strictly older time replaces the candidate.
void MonitorState::drop_stalest_job() {
  auto stalest = jobs_.end();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
    if (stalest == jobs_.end() || it->second.view.last_report < stalest->second.view.last_report) stalest = it;
  if (stalest != jobs_.end()) jobs_.erase(stalest);
}

void MonitorState::add_job_event(StoredJobEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& job_id = job_id_of(event.message);
  // Only a new job id needs room; a report for a known job never pushes another out.
  if (!jobs_.contains(job_id) && jobs_.size() >= limits_.jobs) drop_stalest_job();
  auto [found, added] = jobs_.try_emplace(job_id);
  JobRecord& record = found->second;
  if (added) {
    record.view.id = job_id;
    record.view.first_report = event.received;
  }
  // The summary is updated first because the next line moves the event away.
  apply(record.view, event);
  record.events.push_back(std::move(event));
  while (record.events.size() > limits_.events_per_job) record.events.pop_front();
}

std::vector<StoredJobEvent> MonitorState::job_events(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return {};
  return {found->second.events.begin(), found->second.events.end()};
}

MonitorSnapshot MonitorState::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  MonitorSnapshot snapshot;
  snapshot.sessions = sessions_;
  snapshot.jobs.reserve(jobs_.size());
  for (const auto& [id, record] : jobs_) {
    snapshot.jobs.push_back(record.view);
    // Filled in on the copy alone; the stored view does not keep this count current.
    snapshot.jobs.back().kept_reports = record.events.size();
  }
  // Jobs come out of the map in id order, and the stable sort keeps that order for jobs first
  // reported at the same moment.
  std::stable_sort(snapshot.jobs.begin(), snapshot.jobs.end(),
                   [](const JobView& a, const JobView& b) { return a.first_report < b.first_report; });
  return snapshot;
}

}  // namespace orvel_local
