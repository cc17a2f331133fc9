// The model classes. Spawned models arrive with the model builder; until then the classes exist
// so that the module's names are complete, and have no members.
#include "orvel/bindings.hpp"

namespace nb = nanobind;

namespace orvel {

struct InferenceModel {};
struct TrainingModel : InferenceModel {};

void bind_inference_model(nb::module_& m) { nb::class_<InferenceModel>(m, "InferenceModel"); }

void bind_training_model(nb::module_& m) { nb::class_<TrainingModel, InferenceModel>(m, "TrainingModel"); }

}  // namespace orvel
