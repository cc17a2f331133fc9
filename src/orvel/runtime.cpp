#include "orvel/runtime.hpp"

#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Runtime>> live;
  std::vector<std::thread> reapers;
  bool exited = false;
};

// Never destroyed: runtimes may be released during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Runtime::Runtime() : pool_(std::make_unique<boost::asio::thread_pool>(worker_threads)) {}

std::shared_ptr<Runtime> Runtime::create() {
  std::shared_ptr<Runtime> runtime(new Runtime);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.live, [](const std::weak_ptr<Runtime>& w) { return w.expired(); });
  r.live.push_back(runtime);
  return runtime;
}

Runtime::~Runtime() {
  if (!running_in_this_thread()) {
    pool_->join();
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.exited) {
    // The exit hook already stopped these threads; this one is finishing its last handler.
    (void)pool_.release();
    return;
  }
  r.reapers.emplace_back([pool = std::move(pool_)] { pool->join(); });
}

bool runtimes_shut_down() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.exited;
}

void shut_down_runtimes() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Runtime>> live;
  std::vector<std::thread> reapers;
  {
    std::lock_guard lock(r.mutex);
    r.exited = true;
    for (auto& weak : r.live)
      if (auto runtime = weak.lock()) live.push_back(std::move(runtime));
    r.live.clear();
    reapers.swap(r.reapers);
  }
  for (auto& runtime : live) {
    if (runtime->on_exit_) runtime->on_exit_();
    runtime->pool_->stop();
  }
  for (auto& runtime : live) runtime->pool_->join();
  for (auto& reaper : reapers) reaper.join();
}

}  // namespace orvel
