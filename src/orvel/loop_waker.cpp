#include "orvel/loop_waker.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <nanobind/nanobind.h>

#include "orvel/coroutine.hpp"
#include "orvel/runtime.hpp"

namespace nb = nanobind;

namespace orvel {

namespace {

// The waker whose loop is running a client's work on this thread right now: what finishes there
// is resolved right after, without signalling the eventfd.
thread_local Waker* polling_for = nullptr;

// Interned names, made once (GIL held).
struct Names {
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* add_reader = PyUnicode_InternFromString("add_reader");
  PyObject* remove_reader = PyUnicode_InternFromString("remove_reader");
  PyObject* is_closed = PyUnicode_InternFromString("is_closed");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* loop_keyword = Py_BuildValue("(s)", "loop");
  PyObject* future_type = nullptr;              // asyncio.Future
  PyObject* base_create_future = nullptr;       // asyncio.BaseEventLoop.create_future
  PyObject* invalid_state = nullptr;            // asyncio.InvalidStateError
};

Names& names() {
  static Names* n = [] {
    auto* made = new Names;
    nb::module_ asyncio = nb::module_::import_("asyncio");
    made->future_type = nb::object(asyncio.attr("Future")).release().ptr();
    made->base_create_future = nb::object(asyncio.attr("BaseEventLoop").attr("create_future")).release().ptr();
    made->invalid_state = nb::object(asyncio.attr("InvalidStateError")).release().ptr();
    return made;
  }();
  return *n;
}

// Sets the future's result; a future already done was cancelled with its task, and stays so.
void resolve(PyObject* future) {
  PyObject* ignored = PyObject_CallMethodOneArg(future, names().set_result, Py_None);
  if (ignored) {
    Py_DECREF(ignored);
    return;
  }
  if (PyErr_ExceptionMatches(names().invalid_state)) {
    PyErr_Clear();
    return;
  }
  PyErr_WriteUnraisable(future);
}

// A client runtime whose work a loop runs. The loop watches `fd`, a duplicate of the runtime's
// reactor descriptor, which stays open for as long as the loop watches it, whenever the runtime
// ends.
struct Driven {
  std::weak_ptr<Runtime> runtime;
  int fd;
};

// The loops this process has awaited on, each with its waker. Guarded by the GIL, which any call
// into Python may hand to another thread: a binding is held by a shared_ptr across such calls,
// and no Python call is made while the list, or a binding's `driven`, is being walked.
struct LoopBinding {
  PyObject* loop;  // strong
  std::shared_ptr<Waker> waker;
  std::vector<Driven> driven;
  // The loop's create_future is asyncio's own, which only calls Future(loop=loop): the future is
  // made that way directly, without running it.
  bool plain_futures;
};

std::vector<std::shared_ptr<LoopBinding>>& loop_bindings() {
  // Never destroyed: holds Python references.
  static auto* bindings = new std::vector<std::shared_ptr<LoopBinding>>;
  return *bindings;
}

bool loop_closed(PyObject* loop) {
  PyObject* closed = PyObject_CallMethodNoArgs(loop, names().is_closed);
  if (!closed) {
    PyErr_Clear();
    return false;
  }
  bool result = closed == Py_True;
  Py_DECREF(closed);
  return result;
}

// Stops watching a runtime's descriptor; the runtime's thread takes its work back if this loop
// had it.
void unwatch(PyObject* loop, Driven& driven) {
  if (auto runtime = driven.runtime.lock(); runtime && runtime->driver() == loop) runtime->take_back();
  PyObject* fd = PyLong_FromLong(driven.fd);
  PyObject* removed = fd ? PyObject_CallMethodOneArg(loop, names().remove_reader, fd) : nullptr;
  Py_XDECREF(fd);
  if (removed) {
    Py_DECREF(removed);
  } else {
    PyErr_Clear();
  }
  ::close(driven.fd);
}

// Lets go of a binding already taken out of the list.
void forget(LoopBinding& b) {
  std::vector<Driven> driven = std::move(b.driven);
  for (auto& d : driven) unwatch(b.loop, d);
  b.waker->detach();
  Py_CLEAR(b.loop);
}

void forget_closed_loops() {
  auto& bindings = loop_bindings();
  std::vector<std::shared_ptr<LoopBinding>> closed;
  for (const auto& b : std::vector(bindings))
    if (loop_closed(b->loop)) closed.push_back(b);
  for (const auto& b : closed) std::erase(bindings, b);
  for (const auto& b : closed) forget(*b);
}

// The list's entry for `loop`, or nullptr. Copy it before any call into Python.
const std::shared_ptr<LoopBinding>* find_binding(PyObject* loop) {
  for (const auto& b : loop_bindings())
    if (b->loop == loop) return &b;
  return nullptr;
}

// Stops watching the descriptors of the runtimes that are gone.
void unwatch_gone(const std::shared_ptr<LoopBinding>& binding) {
  std::shared_ptr<LoopBinding> b = binding;  // the list may change during the Python calls
  std::vector<Driven> gone;
  std::erase_if(b->driven, [&gone](Driven& d) {
    if (!d.runtime.expired()) return false;
    gone.push_back(std::move(d));
    return true;
  });
  for (auto& d : gone) unwatch(b->loop, d);
}

// After a drain of `loop`'s waker that said a runtime went.
void unwatch_gone(PyObject* loop) {
  if (const auto* found = find_binding(loop)) unwatch_gone(*found);
}

// The loop's reader of a runtime's descriptor: runs the runtime's ready work, then resolves the
// futures of what finished. A runtime gone, or no longer lent to this loop, is not watched any
// more.
void run_lent_work(PyObject* loop, int fd, const std::weak_ptr<Runtime>& weak, const std::weak_ptr<Waker>& weak_waker) {
  std::shared_ptr<Runtime> runtime = weak.lock();
  std::shared_ptr<Waker> waker = weak_waker.lock();
  bool ran = false;
  if (runtime) {
    Waker* before = std::exchange(polling_for, waker.get());
    struct Restore {
      Waker* before;
      ~Restore() { polling_for = before; }
    } restore{before};
    ran = runtime->poll(loop);
  }
  if (!ran) {
    const std::shared_ptr<LoopBinding>* found = find_binding(loop);
    if (!found) return;
    std::shared_ptr<LoopBinding> b = *found;
    auto it = std::find_if(b->driven.begin(), b->driven.end(), [fd](const Driven& d) { return d.fd == fd; });
    if (it == b->driven.end()) return;
    Driven gone = std::move(*it);
    b->driven.erase(it);
    unwatch(loop, gone);
    return;
  }
  if (waker && waker->drain()) unwatch_gone(loop);
}

// The binding of `loop`, made on first use; as find_binding, a reference to the list's entry.
const std::shared_ptr<LoopBinding>& binding_for(PyObject* loop) {
  if (const auto* b = find_binding(loop)) return *b;
  forget_closed_loops();
  auto waker = std::make_shared<Waker>();
  nb::object drain = nb::cpp_function([loop, weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock(); w && w->drain()) unwatch_gone(loop);
  });
  nb::handle(loop).attr(nb::handle(names().add_reader))(waker->fd(), drain);
  nb::object create_future = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(loop))).attr(nb::handle(names().create_future));
  bool plain = create_future.is(nb::handle(names().base_create_future));
  return loop_bindings().emplace_back(
      std::make_shared<LoopBinding>(LoopBinding{nb::handle(loop).inc_ref().ptr(), waker, {}, plain}));
}

}  // namespace

std::shared_ptr<Waker> waker_for(PyObject* loop) { return binding_for(loop)->waker; }

void drive(PyObject* loop, Runtime& runtime) {
  std::shared_ptr<LoopBinding> binding = binding_for(loop);
  LoopBinding& b = *binding;
  unwatch_gone(binding);
  if (!runtime.lend(loop)) return;
  for (const auto& d : b.driven)
    if (d.runtime.lock().get() == &runtime) return;
  int fd = ::fcntl(runtime.reactor_fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    runtime.take_back();
    return;
  }
  std::weak_ptr<Runtime> weak = runtime.weak_from_this();
  nb::object reader = nb::cpp_function([loop, fd, weak, waker = std::weak_ptr<Waker>(b.waker)] {
    run_lent_work(loop, fd, weak, waker);
  });
  try {
    nb::handle(loop).attr(nb::handle(names().add_reader))(fd, reader);
  } catch (nb::python_error&) {
    // A loop that cannot watch descriptors leaves the work to the runtime's thread.
    ::close(fd);
    runtime.take_back();
    return;
  }
  b.driven.push_back(Driven{std::move(weak), fd});
  runtime.when_gone(b.waker.get(), [waker = std::weak_ptr<Waker>(b.waker)] {
    if (auto w = waker.lock()) w->runtime_gone();
  });
}

PyObject* new_future(PyObject* loop) {
  if (!binding_for(loop)->plain_futures) return PyObject_CallMethodNoArgs(loop, names().create_future);
  PyObject* args[] = {loop};
  return PyObject_Vectorcall(names().future_type, args, 0, names().loop_keyword);
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Waker::~Waker() { ::close(fd_); }

void Waker::post(std::shared_ptr<Operation> operation) {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  finished_.push_back(std::move(operation));
  signal();
}

void Waker::runtime_gone() {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  runtime_gone_ = true;
  signal();
}

// A poll of this waker's loop drains when it ends, so it needs no signal.
void Waker::signal() {
  if (signalled_ || polling_for == this) return;
  signalled_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

void Waker::detach() {
  std::vector<std::shared_ptr<Operation>> dropped;  // let go after the lock
  std::lock_guard lock(mutex_);
  detached_ = true;
  dropped.swap(finished_);
}

bool Waker::drain() {
  bool signalled;
  {
    std::lock_guard lock(mutex_);
    signalled = signalled_;
  }
  if (signalled) {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
  }
  std::vector<std::shared_ptr<Operation>> finished;
  bool gone;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    signalled_ = false;
    gone = std::exchange(runtime_gone_, false);
  }
  for (auto& op : finished)
    if (PyObject* future = op->future()) resolve(future);
  return gone;
}

void forget_loops() {
  std::vector<std::shared_ptr<LoopBinding>> all;
  all.swap(loop_bindings());
  for (const auto& b : all) forget(*b);
}

}  // namespace orvel
