// The job notifiers. JobNotifier prints each report as one line on the process's standard
// output; OrvelJobNotifier sends each as a one-way job message on its session; a StageNotifier
// reports the progress of one stage through a copy of the notifier that made it.
//
// Nothing here waits: printing is one write, sending only appends to the connection's queue.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nanobind/stl/string.h>

#include "fenmoor/events.hpp"
#include "orvel/arguments.hpp"
#include "orvel/artifacts.hpp"
#include "orvel/bindings.hpp"
#include "orvel/client.hpp"
#include "orvel/errors.hpp"
#include "quillet/debug.hpp"
#include "tracing/log.hpp"

namespace nb = nanobind;

namespace orvel {

// Python class JobNotifier.
struct JobNotifier {
  std::optional<std::string> monitoring_link;
};

// What an OrvelJobNotifier reports with; a stage notifier made by one holds a copy of it.
struct SessionReporter {
  std::string job_id;
  std::vector<std::string> stages;  // of the last register_stages
  std::optional<std::string> monitoring_link;
  std::shared_ptr<ClientAndRT> client;
};

// Python class OrvelJobNotifier. Its JobNotifier part keeps its initial state: every method of
// the class is its own and works on `reporter`.
struct OrvelJobNotifier : JobNotifier {
  SessionReporter reporter;
};

// Python class StageNotifier. The parent is a copy taken when it was made.
struct StageNotifier {
  std::string stage;
  std::variant<SessionReporter, JobNotifier> parent;
  std::optional<std::string> monitoring_link;
};

namespace {

constexpr std::string_view log_target = "orvel::job";

// ---- the two ways of reporting ------------------------------------------------------------------

// One whole line on the OS stream, whatever Python did with sys.stdout.
void print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void send(SessionReporter& reporter, fenmoor::JobMessage message) {
  auto queued = reporter.client->client.notify(fenmoor::CSE(std::move(message)));
  if (!queued) raise(RecipeError::client(std::move(queued).error()));
}

std::string names_text(const std::vector<std::string>& names) { return quillet::debug::to_string(names); }

void report_error(const JobNotifier&, const std::string& error) { print_line("Error occured: " + error); }

void report_error(SessionReporter& reporter, std::string error) {
  send(reporter, fenmoor::ErrorReport{reporter.job_id, std::move(error)});
}

void register_stages(const JobNotifier&, const std::vector<std::string>& names) {
  print_line("Registering stages: " + names_text(names));
}

// A chain: each stage's parent is the one before it.
void register_stages(SessionReporter& reporter, std::vector<std::string> names) {
  std::vector<fenmoor::Stage> stages;
  for (std::size_t i = 0; i < names.size(); ++i)
    stages.push_back({names[i], i ? std::optional(names[i - 1]) : std::nullopt, static_cast<std::uint32_t>(i)});
  reporter.stages = std::move(names);  // even when the queue turns out to be closed
  send(reporter, fenmoor::RegisterJobStages{reporter.job_id, std::move(stages)});
}

void register_artifact(const JobNotifier&, const JobArtifact& artifact) {
  print_line("Registering job artifact " + quillet::debug::to_string(artifact));
}

void register_artifact(SessionReporter& reporter, const JobArtifact& artifact) {
  auto wire = to_wire(artifact);
  if (!wire) {
    nb::object refusal = nb::handle(PyExc_ValueError)(text_object(wire.error()));
    tracing::emit(tracing::Level::Error, log_target,
                  "❌ Error converting artifact to fenmoor response: " + nb::cast<std::string>(nb::repr(refusal)));
    raise(RecipeError::python("ValueError: " + wire.error()));
  }
  send(reporter, fenmoor::RegisterJobArtifacts{reporter.job_id, {std::move(*wire)}});
}

void report_progress(const JobNotifier&, const std::string& stage, fenmoor::TrainingJobStage info) {
  print_line("Stage '" + stage + "' -> " + quillet::debug::to_string(fenmoor::JobStageInfo(std::move(info))));
}

void report_progress(SessionReporter& reporter, std::string stage, fenmoor::TrainingJobStage info) {
  send(reporter, fenmoor::StageUpdate{reporter.job_id, std::move(stage), fenmoor::JobStageInfo(std::move(info))});
}

// The local notifier takes any stage; a session notifier only one of its registered stages.
StageNotifier stage_notifier(const JobNotifier& notifier, std::string stage) {
  return {std::move(stage), notifier, notifier.monitoring_link};
}

StageNotifier stage_notifier(const SessionReporter& reporter, std::string stage) {
  for (const std::string& name : reporter.stages)
    if (name == stage) return {std::move(stage), reporter, reporter.monitoring_link};
  raise(RecipeError::client_text(
      "Stage '" + stage + "' needs to be previously registered with 'register_stages'. " +
      "Currently registered stages are: " + names_text(reporter.stages)));
}

// ---- arguments ----------------------------------------------------------------------------------

// The arguments of report_progress but the stage, checked before anything is reported.
struct Progress {
  std::optional<std::uint32_t> tot_num_samples, processed_num_samples;
  std::optional<std::string> monitoring_link;
  using Checkpoints = std::vector<std::string>;
  Checkpoints checkpoints;  // none given: an empty list

  Progress(nb::handle tot_num_samples, nb::handle processed_num_samples, nb::handle monitoring_link,
           nb::handle checkpoints)
      : tot_num_samples(optional_argument(tot_num_samples, "tot_num_samples", u32_argument)),
        processed_num_samples(optional_argument(processed_num_samples, "processed_num_samples", u32_argument)),
        monitoring_link(optional_argument(monitoring_link, "monitoring_link", text_argument)),
        checkpoints(optional_argument(checkpoints, "checkpoints", text_list_argument).value_or(Checkpoints{})) {}

  // The link argument, else the reporting object's own link at the time of the call.
  fenmoor::TrainingJobStage info(const std::optional<std::string>& stored_link) && {
    return {monitoring_link ? std::move(monitoring_link) : stored_link, tot_num_samples, processed_num_samples,
            std::move(checkpoints)};
  }
};

// ---- Python methods -----------------------------------------------------------------------------

JobNotifier& reporter_of(JobNotifier& notifier) { return notifier; }
SessionReporter& reporter_of(OrvelJobNotifier& notifier) { return notifier.reporter; }

std::string notifier_repr(const JobNotifier&) { return "JobNotifier"; }
std::string notifier_repr(const OrvelJobNotifier& notifier) {
  return "JobNotifier(job_id=" + notifier.reporter.job_id + ")";
}

// The methods both notifier classes define, each working on reporter_of(self).
template <class Notifier, class Class>
void bind_reports(Class& cls) {
  cls.def(
         "set_monitoring_link",
         [](Notifier& self, nb::handle link) {
           reporter_of(self).monitoring_link = text_argument(link, "monitoring_link");
         },
         nb::arg("monitoring_link").none())
      .def(
          "report_error",
          [](Notifier& self, nb::handle error) { report_error(reporter_of(self), text_argument(error, "error")); },
          nb::arg("error").none())
      .def(
          "register_stages",
          [](Notifier& self, nb::handle stages) {
            register_stages(reporter_of(self), text_list_argument(stages, "stages"));
          },
          nb::arg("stages").none())
      .def(
          "register_artifact",
          [](Notifier& self, nb::handle artifact) {
            register_artifact(reporter_of(self), instance_argument<JobArtifact>(artifact, "artifact", "JobArtifact"));
          },
          nb::arg("artifact").none())
      .def(
          "report_progress",
          [](Notifier& self, nb::handle stage, nb::handle tot_num_samples, nb::handle processed_num_samples,
             nb::handle monitoring_link, nb::handle checkpoints) {
            std::string stage_key = text_argument(stage, "stage");
            Progress progress(tot_num_samples, processed_num_samples, monitoring_link, checkpoints);
            auto& reporter = reporter_of(self);
            report_progress(reporter, std::move(stage_key), std::move(progress).info(reporter.monitoring_link));
          },
          nb::arg("stage").none(), nb::arg("tot_num_samples").none() = nb::none(),
          nb::arg("processed_num_samples").none() = nb::none(), nb::arg("monitoring_link").none() = nb::none(),
          nb::arg("checkpoints").none() = nb::none())
      .def(
          "stage_notifier",
          [](Notifier& self, nb::handle stage) {
            return stage_notifier(reporter_of(self), text_argument(stage, "stage"));
          },
          nb::arg("stage").none())
      .def("__repr__", [](const Notifier& self) { return notifier_repr(self); });
}

void init_orvel_notifier(OrvelJobNotifier* self, nb::handle client, nb::handle job_id) {
  auto shared = instance_argument<OrvelClient>(client, "client", "OrvelClient").shared;
  std::string id = text_argument(job_id, "job_id");
  new (self) OrvelJobNotifier{{}, {std::move(id), {}, std::nullopt, std::move(shared)}};
}

std::string stage_repr(const StageNotifier& self) {
  std::string out = "StageNotifier(stage=" + self.stage + ", monitoring_link=";
  quillet::debug::append(out, self.monitoring_link);
  return out + ")";
}

}  // namespace

void bind_job_notifiers(nb::module_& m) {
  nb::class_<JobNotifier> local(m, "JobNotifier", "JobNotifier()\n--\n\n");
  local.def(nb::init<>());
  bind_reports<JobNotifier>(local);

  nb::class_<OrvelJobNotifier, JobNotifier> session(m, "OrvelJobNotifier", "OrvelJobNotifier(client, job_id)\n--\n\n",
                                                    nb::is_final());
  session.def("__init__", &init_orvel_notifier, nb::arg("client").none(), nb::arg("job_id").none());
  bind_reports<OrvelJobNotifier>(session);

  nb::class_<StageNotifier>(m, "StageNotifier", nb::is_final())
      .def(
          "set_monitoring_link",
          [](StageNotifier& self, nb::handle link) { self.monitoring_link = text_argument(link, "monitoring_link"); },
          nb::arg("monitoring_link").none())
      .def(
          "report_progress",
          [](StageNotifier& self, nb::handle tot_num_samples, nb::handle processed_num_samples,
             nb::handle monitoring_link, nb::handle checkpoints) {
            Progress progress(tot_num_samples, processed_num_samples, monitoring_link, checkpoints);
            auto info = std::move(progress).info(self.monitoring_link);
            std::visit([&](auto& parent) { report_progress(parent, self.stage, std::move(info)); }, self.parent);
          },
          nb::arg("tot_num_samples").none() = nb::none(), nb::arg("processed_num_samples").none() = nb::none(),
          nb::arg("monitoring_link").none() = nb::none(), nb::arg("checkpoints").none() = nb::none())
      .def("__repr__", &stage_repr);
}

}  // namespace orvel
