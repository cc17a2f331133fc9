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
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* add_reader = PyUnicode_InternFromString("add_reader");
  PyObject* is_closed = PyUnicode_InternFromString("is_closed");
};

Names& names() {
  static auto* n = new Names;
  return *n;
}

// Sets the future's result unless the loop already finished it (a cancelled task).
void resolve(PyObject* future) {
  PyObject* done = PyObject_CallMethodNoArgs(future, names().done);
  if (done == Py_False) {
    PyObject* ignored = PyObject_CallMethodOneArg(future, names().set_result, Py_None);
    Py_XDECREF(ignored);
  }
  Py_XDECREF(done);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(future);
}

// The loops this process has awaited on, each with its waker. Guarded by the GIL.
struct LoopBinding {
  PyObject* loop;  // strong
  std::shared_ptr<Waker> waker;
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

}  // namespace

std::shared_ptr<Waker> waker_for(PyObject* loop) {
  for (auto& b : loop_bindings())
    if (b.loop == loop) return b.waker;
  forget_closed_loops();
  auto waker = std::make_shared<Waker>();
  nb::object drain = nb::cpp_function([weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock()) w->drain();
  });
  nb::handle(loop).attr(nb::handle(names().add_reader))(waker->fd(), drain);
  loop_bindings().push_back({nb::handle(loop).inc_ref().ptr(), waker});
  return waker;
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
