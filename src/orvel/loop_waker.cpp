#include "orvel/loop_waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <nanobind/nanobind.h>

#include "orvel/coroutine.hpp"

namespace nb = nanobind;

namespace orvel {

namespace {

// Interned names, made once (GIL held).
struct Names {
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* add_reader = PyUnicode_InternFromString("add_reader");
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

// The loops this process has awaited on, each with its waker. Guarded by the GIL.
struct LoopBinding {
  PyObject* loop;  // strong
  std::shared_ptr<Waker> waker;
  // The loop's create_future is asyncio's own, which only calls Future(loop=loop): the future is
  // made that way directly, without running it.
  bool plain_futures;
};

std::vector<LoopBinding>& loop_bindings() {
  static auto* bindings = new std::vector<LoopBinding>;  // never destroyed: holds Python references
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

void forget_closed_loops() {
  auto& bindings = loop_bindings();
  std::erase_if(bindings, [](LoopBinding& b) {
    if (!loop_closed(b.loop)) return false;
    b.waker->detach();
    Py_DECREF(b.loop);
    return true;
  });
}

LoopBinding& binding_for(PyObject* loop) {
  for (auto& b : loop_bindings())
    if (b.loop == loop) return b;
  forget_closed_loops();
  auto waker = std::make_shared<Waker>();
  nb::object drain = nb::cpp_function([weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock()) w->drain();
  });
  nb::handle(loop).attr(nb::handle(names().add_reader))(waker->fd(), drain);
  nb::object create_future = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(loop))).attr(nb::handle(names().create_future));
  bool plain = create_future.is(nb::handle(names().base_create_future));
  return loop_bindings().emplace_back(LoopBinding{nb::handle(loop).inc_ref().ptr(), waker, plain});
}

}  // namespace

std::shared_ptr<Waker> waker_for(PyObject* loop) { return binding_for(loop).waker; }

PyObject* new_future(PyObject* loop) {
  if (!binding_for(loop).plain_futures) return PyObject_CallMethodNoArgs(loop, names().create_future);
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
  if (signalled_) return;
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

void Waker::drain() {
  std::uint64_t count;
  [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
  std::vector<std::shared_ptr<Operation>> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    signalled_ = false;
  }
  for (auto& op : finished)
    if (PyObject* future = op->future()) resolve(future);
}

void forget_loops() {
  for (auto& b : loop_bindings()) {
    b.waker->detach();
    Py_DECREF(b.loop);
  }
  loop_bindings().clear();
}

}  // namespace orvel
