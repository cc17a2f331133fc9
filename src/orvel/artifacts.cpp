// The evaluation artifact classes. Their fields and JSON forms are still to come; the classes
// exist so that the module's names are complete, and have no members.
#include "orvel/bindings.hpp"

namespace nb = nanobind;

namespace orvel {

struct JobArtifact {};
struct EvalSample {};
struct EvalSampleInteraction {};
struct Grade {};
struct EvaluationArtifactBase {};

void bind_artifacts(nb::module_& m) {
  nb::class_<JobArtifact>(m, "JobArtifact");
  nb::class_<EvalSample>(m, "EvalSample");
  nb::class_<EvalSampleInteraction>(m, "EvalSampleInteraction");
  nb::class_<Grade>(m, "Grade");
  nb::class_<EvaluationArtifactBase>(m, "EvaluationArtifactBase");
}

}  // namespace orvel
