// The native coroutine through which every waiting operation of the module reaches Python.
//
// A Python call converts its arguments to C++ values at once and returns a coroutine object
// (send/throw/close, __await__, named after the operation, registered as a
// collections.abc.Coroutine). Nothing runs until the first await; then the work starts and the
// coroutine yields an asyncio future of the running loop. A client's work is lent to the loop
// that awaits it (runtime.hpp): the loop runs it when its descriptor turns readable, and the
// futures of what finished there are resolved right after. Work finished on another thread
// (the client's runtime thread while it has the work back, the pool for blocking work) never
// touches Python: it queues the operation on the loop's waker and signals an eventfd the loop
// watches; the loop thread then resolves the futures of every finished operation in one go.
// Either way the coroutine builds its Python result on the loop thread. Throwing into or
// closing the coroutine (task cancellation, timeouts) cancels the work.
//
// The kinds of operation: asio_operation.hpp (a coroutine body on the client's runtime),
// exchange.hpp (one request and its answer, with no task on the runtime), blocking.hpp (picture
// loads on the pool for blocking work). The loop's side is loop_waker.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

namespace orvel {

class Runtime;
class Waker;

// One piece of work an awaitable waits for. Shared by the coroutine object (loop thread, GIL
// held) and the thread that completes it (no GIL).
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  virtual ~Operation();

  // Loop thread: begins the work, which ends with exactly one call of complete(), possibly
  // before start() returns.
  virtual void start() = 0;
  // Loop thread: asks the work to stop early. complete() may still come later; its result is
  // then dropped.
  virtual void cancel() = 0;
  // Loop thread, after completion, once: the Python result, or throws (nanobind::python_error
  // for a Python exception already set, anything else becomes a FatalError). `keep` is the Python
  // object the coroutine was given to hold. It lets go of everything the operation holds: the
  // loop's waker may still hold the operation itself until its next batch.
  virtual nanobind::object take_result(nanobind::handle keep) = 0;
  // The client runtime the work runs on, if any (loop thread, before start()).
  virtual Runtime* runtime() { return nullptr; }

  // Any thread, no GIL: the result is stored; wake the loop.
  void complete() { finish(shared_from_this()); }
  // The same, handing the caller's reference to the loop: a thread that finishes the work keeps
  // nothing of it once the loop may run, so whatever the operation holds is let go on the loop
  // thread, in the order the recipe lets go of things.
  static void finish(std::shared_ptr<Operation> operation);
  bool completed() const { return completed_.load(std::memory_order_acquire); }

  // The coroutine object's side (GIL held): where completion is reported, set before start();
  // the future to resolve, borrowed from the coroutine object, cleared when the coroutine ends.
  void attach(std::shared_ptr<Waker> waker, PyObject* future) {
    waker_ = std::move(waker);
    future_ = future;
  }
  void detach_future() { future_ = nullptr; }
  PyObject* future() const { return future_; }

 private:
  std::atomic<bool> completed_{false};
  std::shared_ptr<Waker> waker_;
  PyObject* future_ = nullptr;  // touched with the GIL only
};

// A new coroutine object named `name` (its __qualname__ is `qualname`; both string literals)
// that runs `operation` when first awaited, holding a reference to `keep` until it ends.
nanobind::object make_coroutine(std::shared_ptr<Operation> operation, const char* name, const char* qualname,
                                nanobind::handle keep = nanobind::handle());

// Creates the coroutine type and registers it with collections.abc.Coroutine (module init).
void register_coroutine_type();

}  // namespace orvel
