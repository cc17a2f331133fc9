#include "orvel/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel/asio_wait.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel {

// The runtime's thread, running an io_context made for one thread until its work is done
// (join) or it is told to stop. An io_context made for one thread rather than a thread pool:
// only one thread runs its handlers at a time, so its own executor serves the connection as a
// strand would, and is a single pointer inside an any_io_executor.
//
// The work may be lent to an event loop's thread, which then runs it whenever the context's
// reactor descriptor turns readable (so a call and its answer never cross threads). The thread
// parks meanwhile, and takes the work back when the loop has not run it for `idle_limit`: the
// loop has stopped, or is busy elsewhere, and the connection's keepalive and blocking waits must
// not depend on it.
class Runtime::Worker {
 public:
  static constexpr auto idle_limit = std::chrono::milliseconds(50);

  // Throws std::system_error when the thread cannot be started.
  Worker() : guard_(context_.get_executor()), thread_(start_without_signals([this] { serve(); })) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    stop();
    join();
  }

  boost::asio::io_context& context() { return context_; }
  // Lets the thread end once the outstanding work is done, and waits for it. Not on the thread.
  void join() {
    guard_.reset();
    take_back();
    if (thread_.joinable()) thread_.join();
  }
  // The thread ends after its current handler; what was not run is dropped with the context.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    context_.stop();
    turn_.notify_all();
  }

  // The calling thread runs the work from now on, for `driver`: waits for the thread to finish
  // its current handler and park. False after stop().
  bool lend(const void* driver) {
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    last_poll_ = Clock::now();
    if (driver_.exchange(driver) == nullptr) {
      context_.stop();
      turn_.wait(lock, [this] { return !running_; });
      context_.restart();
      wait_outside(context_);
    }
    return true;
  }
  // The thread runs the work again.
  void take_back() {
    std::lock_guard lock(mutex_);
    if (driver_.exchange(nullptr) != nullptr) turn_.notify_all();
  }
  const void* driver() const { return driver_.load(std::memory_order_acquire); }
  // Runs the ready work for `driver`; false when the work is no longer lent to it.
  bool poll(const void* driver) {
    {
      std::lock_guard lock(mutex_);
      if (driver_ != driver) return false;
      polling_ = true;
    }
    struct Done {
      Worker* self;
      ~Done() {
        std::lock_guard lock(self->mutex_);
        self->polling_ = false;
        self->last_poll_ = Clock::now();
      }
    } done{this};
    poll_then_wait_outside(context_);
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (driver_.load() && !stopped_) {
        if (!polling_ && Clock::now() - last_poll_ >= idle_limit) {
          driver_.store(nullptr);
          break;
        }
        turn_.wait_for(lock, idle_limit);
      }
      if (stopped_) return;
      running_ = true;
      lock.unlock();
      context_.run();
      lock.lock();
      running_ = false;
      turn_.notify_all();
      // Out of work (joined) or stopped, unless the work was lent meanwhile.
      if (!driver_.load()) return;
    }
  }

  // Signals go to the interpreter's threads, never to this one: the new thread starts with every
  // signal blocked.
  template <class F>
  static std::thread start_without_signals(F run) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    struct Restore {
      sigset_t mask;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    return std::thread(std::move(run));
  }

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::atomic<const void*> driver_{nullptr};  // whom the work is lent to; written under the lock
  bool polling_ = false;          // the driver is running the work now
  Clock::time_point last_poll_{};
  bool running_ = false;          // the thread is in run()
  bool stopped_ = false;
  std::thread thread_;
};

namespace {

using Worker = Runtime::Worker;
using Clock = std::chrono::steady_clock;

// The C library keeps what a closed client freed (its operations, its connection's tables, the
// arena its thread allocated in) for reuse; after a burst that is hundreds of megabytes that
// stay resident. Once a runtime's thread is gone the reaper gives the free pages back, at most
// once in this interval, so that opening and closing many clients costs a trim now and then.
constexpr auto trim_interval = std::chrono::milliseconds(100);

void trim_allocator() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Runtime>> live;

  // Threads of released runtimes, waiting to be joined; the reaper takes them one at a time and
  // `reaping` is the one it is joining.
  std::condition_variable reaped;
  std::deque<std::unique_ptr<Worker>> to_reap;
  Worker* reaping = nullptr;
  std::thread reaper;  // started with the first runtime, joined at exit
  bool exited = false;

  // A trim was asked for since the last one (trim_allocator_soon, or a runtime's thread was
  // joined); the reaper does it at `next_trim` at the earliest.
  bool trim_wanted = false;
  Clock::time_point next_trim{};
};

// Never destroyed: runtimes may be released during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Joins the threads handed over, and trims the allocator when asked, until the interpreter exits
// and nothing is left to join. A worker is destroyed here, outside the lock: its destruction may
// run the destructors of abandoned handlers, which may release the last reference to another
// runtime.
void reap(Registry& r) {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.reaped.wait(lock, [&] { return !r.to_reap.empty() || r.trim_wanted || r.exited; });
    if (r.to_reap.empty()) {
      if (r.exited) return;
      if (Clock::now() < r.next_trim) {
        r.reaped.wait_until(lock, r.next_trim, [&] { return !r.to_reap.empty() || r.exited; });
        continue;
      }
      r.trim_wanted = false;
      r.next_trim = Clock::now() + trim_interval;
      lock.unlock();
      trim_allocator();
      lock.lock();
      continue;
    }
    std::unique_ptr<Worker> worker = std::move(r.to_reap.front());
    r.to_reap.pop_front();
    r.reaping = worker.get();
    lock.unlock();
    worker->join();
    lock.lock();
    r.reaping = nullptr;
    lock.unlock();
    worker.reset();
    lock.lock();
    r.trim_wanted = true;
  }
}

}  // namespace

Runtime::Runtime() : worker_(std::make_unique<Worker>()) {}

boost::asio::any_io_executor Runtime::executor() { return worker_->context().get_executor(); }
bool Runtime::running_in_this_thread() const { return worker_->context().get_executor().running_in_this_thread(); }

bool Runtime::lend(const void* driver) { return worker_->lend(driver); }
void Runtime::take_back() { worker_->take_back(); }
const void* Runtime::driver() const { return worker_->driver(); }
bool Runtime::poll(const void* driver) { return worker_->poll(driver); }
int Runtime::reactor_fd() { return reactor_descriptor(worker_->context()); }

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

void Runtime::when_gone(const void* key, std::function<void()> callback) {
  for (auto& [k, c] : when_gone_)
    if (k == key) {
      c = std::move(callback);
      return;
    }
  when_gone_.emplace_back(key, std::move(callback));
}

Runtime::~Runtime() {
  for (auto& entry : when_gone_) entry.second();
  if (!running_in_this_thread()) {
    worker_->join();
    worker_.reset();
    trim_allocator_soon();
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.exited) {
    // The exit hook already stopped this thread; it is finishing its last handler.
    (void)worker_.release();
    return;
  }
  r.to_reap.push_back(std::move(worker_));
  r.reaped.notify_one();
}

void trim_allocator_soon() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.exited) return;
  r.trim_wanted = true;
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
    runtime->take_back();
    if (runtime->on_exit_) runtime->on_exit_();
    runtime->worker_->stop();
  }
  for (auto& runtime : live) runtime->worker_->join();
  std::thread reaper;
  {
    // What waits for the reaper stops now too, as the live runtimes did; the reaper joins it and
    // then ends.
    std::lock_guard lock(r.mutex);
    for (auto& worker : r.to_reap) worker->stop();
    if (r.reaping != nullptr) r.reaping->stop();
    reaper.swap(r.reaper);
    r.reaped.notify_one();
  }
  if (reaper.joinable()) reaper.join();
}

}  // namespace orvel
