// Job reports (one-way messages about the job a recipe runs in), the session start record and
// the evaluation-sample record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/describe.hpp"
#include "quillet/json.hpp"

namespace fenmoor {

using quillet::record;

// stage_id is a plain number, so a stage that was never numbered goes out as 0, just like one
// numbered 0. parent is optional instead: a stage without one has no value there, which differs
// from an empty string.
struct Stage {
  std::string stage_key;
  std::optional<std::string> parent;
  std::uint32_t stage_id = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
};
// quillet picks this overload by the pointer's type; the pointer has no name and is never read, so
// a null one will do. The QFIELD list decides what is described, so a member added to the struct
// must be added here as well. QFIELD takes no separate name: renaming a member also renames the
// field in JSON.
constexpr auto describe_wire(const Stage*) {
  return record<Stage>("Stage", QFIELD(Stage, stage_key), QFIELD(Stage, parent), QFIELD(Stage, stage_id));
}

enum class JobArtifactKind : std::uint32_t { Evaluation, Custom, Dataset };
constexpr auto describe_wire(const JobArtifactKind*) {
  // Names pair with enumerators by position: Evaluation is 0, Custom 1, Dataset 2. Change the enum
  // and this list together, or one kind is written under the name of another.
  return quillet::unit_enum<JobArtifactKind>("JobArtifactKind", "Evaluation", "Custom", "Dataset");
}

struct JobArtifact {
  std::string id;
  std::string name;
  // An artifact whose kind is left alone is reported as Evaluation, not as unknown, so set it for
  // the other two kinds.
  JobArtifactKind kind = JobArtifactKind::Evaluation;
  std::optional<std::string> uri;
  // The struct accepts any text, so whoever fills this must supply a valid object. Inside a JSON
  // message it is a quoted string, not a nested object, unlike the metadata of artifacts::Turn.
  std::optional<std::string> metadata;  // a JSON object as text
  friend bool operator==(const JobArtifact&, const JobArtifact&) = default;
};
constexpr auto describe_wire(const JobArtifact*) {
  using S = JobArtifact;
  return record<S>("JobArtifact", QFIELD(S, id), QFIELD(S, name), QFIELD(S, kind), QFIELD(S, uri), QFIELD(S, metadata));
}

struct RegisterJobStages {
  std::string job_id;
  std::vector<Stage> stages;
  friend bool operator==(const RegisterJobStages&, const RegisterJobStages&) = default;
};
constexpr auto describe_wire(const RegisterJobStages*) {
  return record<RegisterJobStages>("RegisterJobStages", QFIELD(RegisterJobStages, job_id),
                                   QFIELD(RegisterJobStages, stages));
}

struct RegisterJobArtifacts {
  std::string job_id;
  std::vector<JobArtifact> artifacts;
  friend bool operator==(const RegisterJobArtifacts&, const RegisterJobArtifacts&) = default;
};
constexpr auto describe_wire(const RegisterJobArtifacts*) {
  return record<RegisterJobArtifacts>("RegisterJobArtifacts", QFIELD(RegisterJobArtifacts, job_id),
                                      QFIELD(RegisterJobArtifacts, artifacts));
}

struct TrainingJobStage {
  std::optional<std::string> monitoring_link;
  // Optional, so that a total not yet known stays apart from a total of 0. The same holds for the
  // processed count and for both counts in the other two stage kinds.
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::vector<std::string> checkpoints;
  friend bool operator==(const TrainingJobStage&, const TrainingJobStage&) = default;
};
constexpr auto describe_wire(const TrainingJobStage*) {
  using S = TrainingJobStage;
  return record<S>("TrainingJobStage", QFIELD(S, monitoring_link), QFIELD(S, tot_num_samples),
                   QFIELD(S, processed_num_samples), QFIELD(S, checkpoints));
}

struct AcceptanceResult {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  friend bool operator==(const AcceptanceResult&, const AcceptanceResult&) = default;
};
constexpr auto describe_wire(const AcceptanceResult*) {
  return record<AcceptanceResult>("AcceptanceResult", QFIELD(AcceptanceResult, accepted),
                                  QFIELD(AcceptanceResult, rejected));
}

struct ComparisonResult {
  std::uint32_t wins = 0;
  std::uint32_t ties = 0;
  std::uint32_t looses = 0;
  friend bool operator==(const ComparisonResult&, const ComparisonResult&) = default;
};
constexpr auto describe_wire(const ComparisonResult*) {
  using S = ComparisonResult;
  return record<S>("ComparisonResult", QFIELD(S, wins), QFIELD(S, ties), QFIELD(S, looses));
}

// Payload of the struct variant Comparison { ref_model, result }.
struct Comparison {
  std::string ref_model;
  ComparisonResult result;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};
constexpr auto describe_wire(const Comparison*) {
  // The record name is empty because EvalResult already supplies the variant name "Comparison";
  // these two fields are the body of that variant.
  return record<Comparison>("", QFIELD(Comparison, ref_model), QFIELD(Comparison, result));
}

// DirectFeedback keeps its keys in ascending order, whatever the order of insertion.
struct EvalResult : std::variant<std::map<std::string, AcceptanceResult>, Comparison> {
  using variant::variant;
  friend bool operator==(const EvalResult&, const EvalResult&) = default;
};
constexpr auto describe_wire(const EvalResult*) {
  // The map is alternative 0 and so DirectFeedback. A default-built EvalResult is therefore
  // DirectFeedback with an empty map, not "no result".
  return quillet::one_of<EvalResult>("EvalResult", "DirectFeedback", "Comparison");
}

struct EvalJobStage {
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  // Leave this empty until there is an outcome; the optional is what tells "no result yet" from a
  // DirectFeedback without entries.
  std::optional<EvalResult> result;
  std::optional<std::string> monitoring_link;
  friend bool operator==(const EvalJobStage&, const EvalJobStage&) = default;
};
constexpr auto describe_wire(const EvalJobStage*) {
  using S = EvalJobStage;
  // monitoring_link comes last here but first in TrainingJobStage. Keep each list in its own
  // order: a form that writes fields without their names depends on it.
  return record<S>("EvalJobStage", QFIELD(S, tot_num_samples), QFIELD(S, processed_num_samples), QFIELD(S, result),
                   QFIELD(S, monitoring_link));
}

struct BatchInferenceJobStage {
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::optional<std::string> monitoring_link;
  friend bool operator==(const BatchInferenceJobStage&, const BatchInferenceJobStage&) = default;
};
constexpr auto describe_wire(const BatchInferenceJobStage*) {
  using S = BatchInferenceJobStage;
  return record<S>("BatchInferenceJobStage", QFIELD(S, tot_num_samples), QFIELD(S, processed_num_samples),
                   QFIELD(S, monitoring_link));
}

struct JobStageInfo : std::variant<TrainingJobStage, EvalJobStage, BatchInferenceJobStage> {
  using variant::variant;
  friend bool operator==(const JobStageInfo&, const JobStageInfo&) = default;
};
constexpr auto describe_wire(const JobStageInfo*) {
  // The names differ from the types, so position is the only link: TrainingJobStage is Train,
  // EvalJobStage is Eval and BatchInferenceJobStage is Infer.
  return quillet::one_of<JobStageInfo>("JobStageInfo", "Train", "Eval", "Infer");
}

struct StageUpdate {
  std::string job_id;
  std::string stage_key;
  // Default-built, this holds an empty TrainingJobStage. An update for an evaluation stage whose
  // info is never assigned would go out as Train, with both counts absent and no checkpoints.
  JobStageInfo info;
  friend bool operator==(const StageUpdate&, const StageUpdate&) = default;
};
constexpr auto describe_wire(const StageUpdate*) {
  return record<StageUpdate>("StageUpdate", QFIELD(StageUpdate, job_id), QFIELD(StageUpdate, stage_key),
                             QFIELD(StageUpdate, info));
}

struct ErrorReport {
  std::string job_id;
  std::string error;
  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};
constexpr auto describe_wire(const ErrorReport*) {
  return record<ErrorReport>("ErrorReport", QFIELD(ErrorReport, job_id), QFIELD(ErrorReport, error));
}

// Holds exactly one report at a time. Each of the four alternatives carries its own job_id, so a
// receiver need not remember which job an earlier message named.
struct JobMessage : std::variant<RegisterJobStages, RegisterJobArtifacts, StageUpdate, ErrorReport> {
  using variant::variant;
  friend bool operator==(const JobMessage&, const JobMessage&) = default;
};
constexpr auto describe_wire(const JobMessage*) {
  // The last two names are not those of their types: StageUpdate travels as JobUpdate and
  // ErrorReport as ReportError. A reader looking for "StageUpdate" as the variant name will not
  // find it.
  return quillet::one_of<JobMessage>("JobMessage", "RegisterJobStages", "RegisterJobArtifacts", "JobUpdate",
                                     "ReportError");
}

// ---- session start record ------------------------------------------------------------------

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
constexpr auto describe_wire(const UserInfo*) {
  return record<UserInfo>("UserInfo", QFIELD(UserInfo, id), QFIELD(UserInfo, email), QFIELD(UserInfo, name));
}

struct InitMessage {
  UserInfo user_info;
  friend bool operator==(const InitMessage&, const InitMessage&) = default;
};
constexpr auto describe_wire(const InitMessage*) {
  return record<InitMessage>("InitMessage", QFIELD(InitMessage, user_info));
}

// ---- evaluation samples (written only as JSON text) ----------------------------------------

namespace artifacts {

// The nested namespace keeps this apart from the Turn that the requests in requests.hpp carry.
// Here the content is one plain string, and the role is free text rather than an enum.
struct Turn {
  std::string role;
  std::string content;
  quillet::json::Value metadata;  // any JSON value, null when absent
  friend bool operator==(const Turn&, const Turn&) = default;
};
constexpr auto describe_wire(const Turn*) {
  return record<Turn>("Turn", QFIELD(Turn, role), QFIELD(Turn, content), QFIELD(Turn, metadata));
}

struct Interaction {
  std::vector<Turn> turns;
  quillet::json::Value metadata;
  // Absent means that no count was given, while 0 is a count of zero. The type is signed, unlike
  // the sample counts of the job stages.
  std::optional<std::int32_t> completion_tokens_count;
  std::optional<std::int32_t> prompt_tokens_count;
  std::string model_key;
  std::optional<std::string> usage_id;
  friend bool operator==(const Interaction&, const Interaction&) = default;
};
constexpr auto describe_wire(const Interaction*) {
  using S = Interaction;
  // Unnamed for the same reason as Comparison: the variant name New in EvalSampleInteraction
  // stands in front of these fields.
  return record<S>("", QFIELD(S, turns), QFIELD(S, metadata), QFIELD(S, completion_tokens_count),
                   QFIELD(S, prompt_tokens_count), QFIELD(S, model_key), QFIELD(S, usage_id));
}

struct EvalSampleInteraction : std::variant<Interaction, std::string> {
  using variant::variant;
  friend bool operator==(const EvalSampleInteraction&, const EvalSampleInteraction&) = default;
};
constexpr auto describe_wire(const EvalSampleInteraction*) {
  // An Interaction is written as New with its whole record, a string as Existing with just that
  // text. A default-built value is New with no turns.
  return quillet::one_of<EvalSampleInteraction>("EvalSampleInteraction", "New", "Existing");
}

struct Grade {
  // Equality compares this float with ==, so a grade holding NaN is unequal even to itself, and so
  // is an EvalSample that contains it. JSON has no number for NaN either.
  float value = 0;
  std::string grader_key;
  std::optional<std::string> reasoning;
  friend bool operator==(const Grade&, const Grade&) = default;
};
constexpr auto describe_wire(const Grade*) {
  return record<Grade>("Grade", QFIELD(Grade, value), QFIELD(Grade, grader_key), QFIELD(Grade, reasoning));
}

struct EvalSample {
  EvalSampleInteraction interaction;
  // A list, not a map by grader_key: the same grader may appear more than once, and two samples
  // with the same grades in another order compare unequal.
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;
  friend bool operator==(const EvalSample&, const EvalSample&) = default;
};
constexpr auto describe_wire(const EvalSample*) {
  using S = EvalSample;
  return record<S>("EvalSample", QFIELD(S, interaction), QFIELD(S, grades), QFIELD(S, dataset_key), QFIELD(S, id));
}

}  // namespace artifacts
}  // namespace fenmoor
