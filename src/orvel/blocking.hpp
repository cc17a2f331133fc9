// Awaitable blocking work (picture loads): it runs on the module's small pool for blocking work,
// never on a client's runtime, and hands its result to the loop like every other operation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

namespace orvel {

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
