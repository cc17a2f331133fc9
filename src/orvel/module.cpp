// The Python module tessel_orvel: its names, in order, and the hook that closes every client
// before the interpreter goes away.
#include <nanobind/nanobind.h>

#include "orvel/bindings.hpp"
#include "orvel/coroutine.hpp"
#include "orvel/errors.hpp"
#include "orvel/runtime.hpp"

namespace nb = nanobind;

namespace {

// Runs while the interpreter is still whole: no runtime thread may outlive it, and no C++ object
// holding Python references may be destroyed after it.
void on_interpreter_exit() {
  orvel::shut_down_runtimes();
  orvel::stop_blocking_pool();
  orvel::forget_loops();
}

}  // namespace

NB_MODULE(tessel_orvel, m) {
  m.doc() = "";
  m.attr("OrvelError") = orvel::orvel_error_type();
  orvel::bind_inference_model(m);
  orvel::bind_training_model(m);
  orvel::bind_client(m);
  orvel::bind_model_builder(m);
  orvel::bind_threads(m);
  orvel::bind_get_client(m);
  orvel::bind_job_notifiers(m);
  orvel::bind_artifacts(m);

  orvel::register_coroutine_type();
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&on_interpreter_exit));
}
