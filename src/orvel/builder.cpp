// The model builder. Its settings and spawn methods are still to come; the class exists so that
// the module's names are complete, and has no members.
#include "orvel/bindings.hpp"

namespace nb = nanobind;

namespace orvel {

struct ModelBuilder {};

void bind_model_builder(nb::module_& m) { nb::class_<ModelBuilder>(m, "ModelBuilder"); }

}  // namespace orvel
