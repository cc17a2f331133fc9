#include "orvel/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

namespace {

using Pool = boost::asio::thread_pool;

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Runtime>> live;

  // Threads of released runtimes, waiting to be joined; the reaper takes them one at a time and
  // `reaping` is the one it is joining.
  std::condition_variable reaped;
  std::deque<std::unique_ptr<Pool>> to_reap;
  Pool* reaping = nullptr;
  std::thread reaper;  // started with the first runtime, joined at exit
  bool exited = false;
};

// Never destroyed: runtimes may be released during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Joins the threads handed over until the interpreter exits and nothing is left to join. A pool
// is destroyed here, outside the lock: its destruction may run the destructors of abandoned
// handlers, which may release the last reference to another runtime.
void reap(Registry& r) {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.reaped.wait(lock, [&] { return !r.to_reap.empty() || r.exited; });
    if (r.to_reap.empty()) return;
    std::unique_ptr<Pool> pool = std::move(r.to_reap.front());
    r.to_reap.pop_front();
    r.reaping = pool.get();
    lock.unlock();
    pool->join();
    lock.lock();
    r.reaping = nullptr;
    lock.unlock();
    pool.reset();
    lock.lock();
  }
}

}  // namespace

Runtime::Runtime() : pool_(std::make_unique<Pool>(worker_threads)) {}

std::shared_ptr<Runtime> Runtime::create() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Started here, where failing to start a thread can be reported, and never in the destructor.
  if (!r.reaper.joinable() && !r.exited) r.reaper = std::thread([&r] { reap(r); });
  std::shared_ptr<Runtime> runtime(new Runtime);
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
  r.to_reap.push_back(std::move(pool_));
  r.reaped.notify_one();
}

bool runtimes_shut_down() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.exited;
}

void shut_down_runtimes() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Runtime>> live;
  {
    std::lock_guard lock(r.mutex);
    r.exited = true;
    for (auto& weak : r.live)
      if (auto runtime = weak.lock()) live.push_back(std::move(runtime));
    r.live.clear();
  }
  for (auto& runtime : live) {
    if (runtime->on_exit_) runtime->on_exit_();
    runtime->pool_->stop();
  }
  for (auto& runtime : live) runtime->pool_->join();
  std::thread reaper;
  {
    // What waits for the reaper stops now too, as the live runtimes did; the reaper joins it and
    // then ends.
    std::lock_guard lock(r.mutex);
    for (auto& pool : r.to_reap) pool->stop();
    if (r.reaping != nullptr) r.reaping->stop();
    reaper.swap(r.reaper);
    r.reaped.notify_one();
  }
  if (reaper.joinable()) reaper.join();
}

}  // namespace orvel
