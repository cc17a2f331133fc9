// The native coroutine through which every waiting operation of the module reaches Python.
//
// A Python call converts its arguments to C++ values at once and returns a coroutine object
// (send/throw/close, __await__, named after the operation, registered as a
// collections.abc.Coroutine). Nothing runs until the first await; then the work starts on a
// runtime thread and the coroutine yields an asyncio future of the running loop. The runtime
// thread that finishes the work never touches Python: it queues the operation on the loop's
// waker and signals an eventfd the loop watches; the loop thread then resolves the futures of
// every finished operation in one go, and the coroutine builds its Python result on the loop
// thread. Throwing into or closing the coroutine (task cancellation, timeouts) cancels the work.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nanobind/nanobind.h>

#include "orvel/runtime.hpp"

namespace orvel {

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

  // Any thread, no GIL: the result is stored; wake the loop.
  void complete() { finish(shared_from_this()); }
  // The same, handing the caller's reference to the loop: a thread that finishes the work keeps
  // nothing of it once the loop may run, so whatever the operation holds is let go on the loop
  // thread, in the order the recipe lets go of things.
  static void finish(std::shared_ptr<Operation> operation);
  bool completed() const { return completed_.load(std::memory_order_acquire); }

 private:
  friend struct CoroutineAccess;
  std::atomic<bool> completed_{false};
  std::shared_ptr<Waker> waker_;  // set before start()
  PyObject* future_ = nullptr;    // borrowed from the coroutine object; touched with the GIL only
};

// A new coroutine object named `name` (its __qualname__ is `qualname`; both string literals)
// that runs `operation` when first awaited, holding a reference to `keep` until it ends.
nanobind::object make_coroutine(std::shared_ptr<Operation> operation, const char* name, const char* qualname,
                                nanobind::handle keep = nanobind::handle());

// Creates the coroutine type and registers it with collections.abc.Coroutine (module init).
void register_coroutine_type();

// Drops every loop binding (interpreter exit, GIL held).
void forget_loops();

// ---- operations on an Asio executor -------------------------------------------------------------

// Runs body() on `runtime` (one thread, so the body and its cancellation never run at once);
// convert(T&&, keep) makes the Python result on the loop thread. Cancellation is delivered to the
// coroutine's pending asynchronous operation.
template <class T, class Body, class Convert>
class AsioOperation final : public Operation {
 public:
  AsioOperation(std::shared_ptr<Runtime> runtime, Body body, Convert convert)
      : runtime_(std::move(runtime)), body_(std::move(body)), convert_(std::in_place, std::move(convert)) {}

  void start() override {
    auto self = std::static_pointer_cast<AsioOperation>(shared_from_this());
    boost::asio::co_spawn(runtime_->executor(), (*body_)(),
                          boost::asio::bind_cancellation_slot(
                              signal_.slot(), [self](std::exception_ptr failure, std::optional<T> value) mutable {
                                self->failure_ = failure;
                                self->value_ = std::move(value);
                                // What the body held (a model handle, say) goes before the caller
                                // resumes, so that the caller's own release is the last one.
                                self->body_.reset();
                                finish(std::move(self));
                              }));
  }

  void cancel() override {
    auto self = std::static_pointer_cast<AsioOperation>(shared_from_this());
    boost::asio::post(runtime_->executor(), [self] { self->signal_.emit(boost::asio::cancellation_type::terminal); });
  }

  nanobind::object take_result(nanobind::handle keep) override {
    Convert convert = std::move(*convert_);
    convert_.reset();
    std::optional<T> value = std::move(value_);
    value_.reset();
    if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
    return convert(std::move(*value), keep);
  }

 private:
  // The body is dropped once the work is done, the rest when the result is taken.
  std::shared_ptr<Runtime> runtime_;
  std::optional<Body> body_;
  std::optional<Convert> convert_;
  boost::asio::cancellation_signal signal_;  // runtime thread only
  std::exception_ptr failure_;
  std::optional<T> value_;
};

// body() must return boost::asio::awaitable<T>.
template <class Body, class Convert>
nanobind::object asio_awaitable(const char* name, const char* qualname, std::shared_ptr<Runtime> runtime, Body body,
                                Convert convert, nanobind::handle keep = nanobind::handle()) {
  using T = typename decltype(body())::value_type;
  auto operation = std::make_shared<AsioOperation<T, Body, Convert>>(std::move(runtime), std::move(body),
                                                                     std::move(convert));
  return make_coroutine(std::move(operation), name, qualname, keep);
}

// ---- blocking work (image loads) ----------------------------------------------------------------

// Runs work(cancelled) on the module's pool for blocking work; convert(T&&, keep) makes the Python
// result on the loop thread. `cancelled` turns true when the awaiting task is cancelled or the
// interpreter exits; long work polls it.
nanobind::object blocking_awaitable_erased(const char* name, const char* qualname,
                                           std::function<std::shared_ptr<void>(const std::atomic<bool>&)> work,
                                           std::function<nanobind::object(std::shared_ptr<void>, nanobind::handle)> convert,
                                           nanobind::handle keep);

template <class T>
nanobind::object blocking_awaitable(const char* name, const char* qualname,
                                    std::function<T(const std::atomic<bool>& cancelled)> work,
                                    std::function<nanobind::object(T&&, nanobind::handle keep)> convert,
                                    nanobind::handle keep = nanobind::handle()) {
  return blocking_awaitable_erased(
      name, qualname,
      [work = std::move(work)](const std::atomic<bool>& cancelled) -> std::shared_ptr<void> {
        return std::make_shared<T>(work(cancelled));
      },
      [convert = std::move(convert)](std::shared_ptr<void> value, nanobind::handle keep) {
        return convert(std::move(*static_cast<T*>(value.get())), keep);
      },
      keep);
}

// Stops the pool for blocking work: cancels what runs and joins its threads (interpreter exit).
void stop_blocking_pool();

}  // namespace orvel
