// The job notifiers. Their reports are still to come; the classes exist so that the module's
// names are complete, and have no members.
#include "orvel/bindings.hpp"

namespace nb = nanobind;

namespace orvel {

struct JobNotifier {};
struct OrvelJobNotifier : JobNotifier {};
struct StageNotifier {};

void bind_job_notifiers(nb::module_& m) {
  nb::class_<JobNotifier>(m, "JobNotifier");
  nb::class_<OrvelJobNotifier, JobNotifier>(m, "OrvelJobNotifier");
  nb::class_<StageNotifier>(m, "StageNotifier");
}

}  // namespace orvel
