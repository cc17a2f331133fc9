// Structured log records (level, target, message) and the process-wide subscriber that
// receives them. Until a subscriber is installed, records are dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tracing {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide subscriber; false if one is already installed.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);

// Replaces the process-wide subscriber for the lifetime of the guard (tests capture records
// with it), then puts the previous one back.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace tracing
