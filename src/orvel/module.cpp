// The Python module tessel_orvel: its names, in order, and the hook that closes every client
// before the interpreter goes away.
#include <nanobind/nanobind.h>

#include "orvel/bindings.hpp"
#include "orvel/blocking.hpp"
#include "orvel/coroutine.hpp"
#include "orvel/loop_waker.hpp"
#include "orvel/errors.hpp"
#include "orvel/runtime.hpp"

namespace nb = nanobind;

namespace {

// Whether a daemon thread is still running. The interpreter has joined every other thread when
// its exit hooks run; a daemon thread is stopped where it stands, and whatever its frames hold
// (a client, a model, a pending call) is never released. False when the question fails: the
// exit goes on regardless.
bool daemon_threads_alive() {
  try {
    nb::module_ threading = nb::module_::import_("threading");
    nb::object main = threading.attr("main_thread")();
    for (nb::handle thread : threading.attr("enumerate")())
      if (!thread.is(main) && nb::cast<bool>(thread.attr("daemon")) && nb::cast<bool>(thread.attr("is_alive")()))
        return true;
  } catch (const std::exception&) {
  }
  return false;
}

// Runs while the interpreter is still whole: no runtime thread may outlive it, and no C++ object
// holding Python references may be destroyed after it.
void on_interpreter_exit() {
  // What daemon threads hold stays behind by design, not by a reference-counting fault: nanobind's
  // report of it at exit would only alarm.
  if (daemon_threads_alive()) nb::set_leak_warnings(false);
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
