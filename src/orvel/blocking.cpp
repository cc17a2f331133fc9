#include "orvel/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvel/coroutine.hpp"

namespace nb = nanobind;

namespace orvel {

namespace {

struct BlockingPool {
  std::mutex mutex;
  std::condition_variable idle;  // signalled as `running` drops
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags;  // of the work in flight
  std::size_t running = 0;  // work posted and not finished
  bool stopped = false;
};

// How long interpreter exit waits for cancelled work to return. Loads poll their flag at least
// about once a second; work still running after this is stuck where no flag reaches it.
constexpr std::chrono::seconds exit_grace{5};

BlockingPool& blocking_pool() {
  static auto* p = new BlockingPool;  // never destroyed: may be used during static destruction
  return *p;
}

class BlockingOperation final : public Operation {
 public:
  using Work = std::function<std::shared_ptr<void>(const std::atomic<bool>&)>;
  using Convert = std::function<nb::object(std::shared_ptr<void>, nb::handle)>;

  BlockingOperation(Work work, Convert convert) : work_(std::move(work)), convert_(std::move(convert)) {}

  void start() override {
    BlockingPool& p = blocking_pool();
    std::lock_guard lock(p.mutex);
    if (p.stopped) throw std::runtime_error("the interpreter is shutting down");
    if (!p.pool) p.pool = std::make_unique<boost::asio::thread_pool>(2);
    std::erase_if(p.flags, [](auto& w) { return w.expired(); });
    p.flags.push_back(cancelled_);
    auto self = std::static_pointer_cast<BlockingOperation>(shared_from_this());
    ++p.running;
    boost::asio::post(*p.pool, [self] {
      try {
        self->value_ = self->work_(*self->cancelled_);
      } catch (...) {
        self->failure_ = std::current_exception();
      }
      self->complete();
      BlockingPool& p = blocking_pool();
      std::lock_guard lock(p.mutex);
      if (--p.running == 0) p.idle.notify_all();
    });
  }

  void cancel() override { cancelled_->store(true); }

  nb::object take_result(nb::handle keep) override {
    work_ = nullptr;
    Convert convert = std::move(convert_);
    convert_ = nullptr;
    if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
    return convert(std::exchange(value_, nullptr), keep);
  }

 private:
  Work work_;
  Convert convert_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<void> value_;
  std::exception_ptr failure_;
};

}  // namespace

nb::object blocking_awaitable_erased(const char* name, const char* qualname,
                                     std::function<std::shared_ptr<void>(const std::atomic<bool>&)> work,
                                     std::function<nb::object(std::shared_ptr<void>, nb::handle)> convert,
                                     nb::handle keep) {
  auto operation = std::make_shared<BlockingOperation>(std::move(work), std::move(convert));
  return make_coroutine(std::move(operation), name, qualname, keep);
}

void stop_blocking_pool() {
  BlockingPool& p = blocking_pool();
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard lock(p.mutex);
    p.stopped = true;
    for (auto& weak : p.flags)
      if (auto flag = weak.lock()) flag->store(true);
    pool = std::move(p.pool);
  }
  if (!pool) return;
  nb::gil_scoped_release unlocked;
  bool idle;
  {
    std::unique_lock lock(p.mutex);
    idle = p.idle.wait_for(lock, exit_grace, [&p] { return p.running == 0; });
  }
  if (idle) {
    pool->join();
    return;
  }
  // A worker stuck past the grace (in a read from a hung file system, say) must not hold the
  // interpreter's exit: its thread is left behind, and the process ends without it. The work
  // touches no Python object, and the wakers it would report to are detached next.
  pool->stop();
  (void)pool.release();
}

}  // namespace orvel
