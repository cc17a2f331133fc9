// Captures log records for the duration of a test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracing/log.hpp"

namespace test {

struct Record {
  tracing::Level level;
  std::string target;
  std::string message;
};

class Capture : public tracing::Subscriber {
 public:
  bool enabled(tracing::Level, std::string_view) const override { return true; }
  void record(tracing::Level level, std::string_view target, std::string_view message) override {
    // Records may arrive from other threads while the test reads, so every access to records_
    // takes this mutex.
    std::lock_guard lock(mutex_);
    // The views are copied into owned strings, because the text they point at need not outlive
    // this call.
    records_.push_back({level, std::string(target), std::string(message)});
  }
  // Returns a copy made under the lock, so callers can loop over it while logging goes on. has and
  // count read through it and take no lock themselves.
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool has(tracing::Level level, const std::string& message) const {
    for (const auto& r : records())
      if (r.level == level && r.message == message) return true;
    return false;
  }
  std::size_t count(tracing::Level level) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.level == level;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a Capture for the lifetime of this object.
class ScopedCapture {
 public:
  ScopedCapture() : capture_(std::make_shared<Capture>()), guard_(capture_) {}
  const Capture& operator*() const { return *capture_; }
  const Capture* operator->() const { return capture_.get(); }

 private:
  // Declared before guard_, so that it exists when the constructor hands it over and is released
  // after guard_ is destroyed.
  std::shared_ptr<Capture> capture_;
  tracing::ScopedSubscriber guard_;
};

}  // namespace test
