// Status lines of orvel-local on stderr.
#pragma once

#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace orvel_local {

// Writes one line; lines from sessions on different threads never interleave.
inline void log_line(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cerr << "orvel-local: " << text << std::endl;
}

// Completion of a detached task: a task that ended by an exception says so instead of
// vanishing.
inline void log_task_failure(std::string_view task, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_line(std::string(task) + " failed: " + e.what());
  } catch (...) {
    log_line(std::string(task) + " failed");
  }
}

}  // namespace orvel_local
