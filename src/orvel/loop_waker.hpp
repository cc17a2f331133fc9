// The loop's waker: one per event loop that awaited an operation. Finished operations queue on
// it from any thread without the interpreter lock, and one eventfd signal per batch (the loop
// watches the eventfd with add_reader) makes the loop thread resolve all their futures at once.
// What finishes while the loop itself runs a client's work (drive) is resolved right after that
// work, with no signal.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <Python.h>

namespace orvel {

class Operation;
class Runtime;

class Waker {
 public:
  Waker();  // throws std::system_error when no eventfd can be made
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }

  // Any thread, no GIL: queues the finished operation, signalling the eventfd once per batch.
  void post(std::shared_ptr<Operation> operation);
  // Any thread, no GIL: a runtime the loop watched is gone; the next drain says so.
  void runtime_gone();
  // Loop thread, GIL held: resolves the futures of the queued operations. True when a runtime
  // went since the last drain: the loop should stop watching the descriptors of those gone.
  bool drain();
  // The loop is closed: nothing will drain any more.
  void detach();

 private:
  void signal();  // under mutex_

  int fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Operation>> finished_;
  bool signalled_ = false;
  bool detached_ = false;
  bool runtime_gone_ = false;
};

// The waker of `loop`, registering its reader on first use (GIL held). Throws
// nanobind::python_error.
std::shared_ptr<Waker> waker_for(PyObject* loop);
// A new future of `loop`, made as loop.create_future() makes it (GIL held). A new reference, or
// nullptr with an exception set.
PyObject* new_future(PyObject* loop);

// `loop`'s thread runs `runtime`'s work from now on (loop thread, GIL held): the loop watches the
// runtime's descriptor and runs the ready work when it turns readable, until the runtime's
// thread takes it back. A loop that cannot watch descriptors leaves it to that thread.
void drive(PyObject* loop, Runtime& runtime);

// Drops every loop binding (interpreter exit, GIL held).
void forget_loops();

}  // namespace orvel
