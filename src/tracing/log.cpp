/*
 * Holds the one process-wide subscriber and hands records to it. Installing, swapping and reading
 * the pointer all take the same mutex, while calls into the subscriber run without it.
 */
#include "tracing/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace tracing {
namespace {

std::mutex install_mutex;
std::shared_ptr<Subscriber> current;  // read and written under install_mutex

// Returns a shared copy, so the subscriber stays alive during a call even if another thread
// replaces it, and may itself log without deadlocking on the mutex.
std::shared_ptr<Subscriber> load() {
  std::lock_guard lock(install_mutex);
  return current;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(install_mutex);
  if (current) return false;
  current = std::move(subscriber);
  return true;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(install_mutex);
  previous_ = std::exchange(current, std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() {
  std::lock_guard lock(install_mutex);
  // Puts back whatever the constructor found, so nested guards must end in reverse order of
  // creation.
  current = std::move(previous_);
}

bool enabled(Level level, std::string_view target) {
  auto sub = load();
  return sub && sub->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  auto sub = load();
  if (sub && sub->enabled(level, target)) sub->record(level, target, message);
}

}  // namespace tracing
