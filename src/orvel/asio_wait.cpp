#include "orvel/asio_wait.hpp"

#include <boost/version.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>

static_assert(BOOST_VERSION / 100 == 1081, "the io_context internals used here are those of Boost 1.81");

namespace orvel {

namespace {

namespace detail = boost::asio::detail;

// Asio keeps what this needs to itself: the reactor's epoll descriptor, and the scheduler's lock,
// its queue of ready handlers and the reactor's entry in it, its reactor, and the flag telling
// whether whoever posts a handler must wake the reactor (false only while a thread waits in the
// reactor). An explicit instantiation may name private members; the friend it defines hands out
// the member pointer. Pinned to the Boost release the build uses (the static_assert above).
template <class Tag, typename Tag::type Pointer>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Pointer; }
};

struct EpollFd {
  using type = int detail::epoll_reactor::*;
  friend type member_of(EpollFd);
};
struct SchedulerMutex {
  using type = detail::conditionally_enabled_mutex detail::scheduler::*;
  friend type member_of(SchedulerMutex);
};
struct TaskInterrupted {
  using type = bool detail::scheduler::*;
  friend type member_of(TaskInterrupted);
};
struct Task {
  using type = detail::scheduler_task* detail::scheduler::*;
  friend type member_of(Task);
};
struct OpQueue {
  using type = detail::op_queue<detail::scheduler_operation> detail::scheduler::*;
  friend type member_of(OpQueue);
};

// The reactor's entry in the queue is of a private type: its member pointer is handed out as
// `auto`.
struct TaskOperation {
  friend constexpr auto member_of(TaskOperation);
};
template <class Tag, auto Pointer>
struct ExposeDeduced {
  friend constexpr auto member_of(Tag) { return Pointer; }
};

template struct Expose<EpollFd, &detail::epoll_reactor::epoll_fd_>;
template struct ExposeDeduced<TaskOperation, &detail::scheduler::task_operation_>;
template struct Expose<SchedulerMutex, &detail::scheduler::mutex_>;
template struct Expose<TaskInterrupted, &detail::scheduler::task_interrupted_>;
template struct Expose<OpQueue, &detail::scheduler::op_queue_>;
template struct Expose<Task, &detail::scheduler::task_>;

// Under the scheduler's lock: marks the reactor as waited on, as a thread blocked in it would,
// when nothing but the reactor's own entry is queued.
enum class Queue { Idle, Handlers, ReactorBusy };
Queue mark_waiting(detail::scheduler& scheduler) {
  auto* front = (scheduler.*member_of(OpQueue{})).front();
  // The reactor's entry is missing only while another thread runs the reactor: it sees what is
  // posted itself.
  if (front == nullptr) return Queue::ReactorBusy;
  if (detail::op_queue_access::next(front) != nullptr) return Queue::Handlers;
  scheduler.*member_of(TaskInterrupted{}) = false;
  return Queue::Idle;
}

// Takes the reactor's entry out of the scheduler's queue for as long as it lives, so that a poll
// runs handlers only; it is put back at the end of the queue, also when a handler throws. The
// entry is missing only while another thread runs the reactor, and then nothing is taken.
class ReactorEntryOut {
 public:
  explicit ReactorEntryOut(detail::scheduler& scheduler)
      : mutex_(scheduler.*member_of(SchedulerMutex{})),
        queue_(scheduler.*member_of(OpQueue{})),
        entry_(&(scheduler.*member_of(TaskOperation{}))) {
    detail::conditionally_enabled_mutex::scoped_lock lock(mutex_);
    detail::op_queue<detail::scheduler_operation> handlers;
    while (auto* op = queue_.front()) {
      queue_.pop();
      if (op == entry_)
        taken_ = true;
      else
        handlers.push(op);
    }
    queue_.push(handlers);
  }
  ReactorEntryOut(const ReactorEntryOut&) = delete;
  ReactorEntryOut& operator=(const ReactorEntryOut&) = delete;
  ~ReactorEntryOut() {
    if (!taken_) return;
    detail::conditionally_enabled_mutex::scoped_lock lock(mutex_);
    queue_.push(entry_);
  }

 private:
  detail::conditionally_enabled_mutex& mutex_;
  detail::op_queue<detail::scheduler_operation>& queue_;
  detail::scheduler_operation* entry_;
  bool taken_ = false;
};

}  // namespace

int reactor_descriptor(boost::asio::io_context& context) {
  auto& reactor = boost::asio::use_service<detail::epoll_reactor>(context);
  // The reactor becomes the context's task, run by a poll, as it does once a socket or a timer
  // is made: until then, nothing would ever take the descriptor's events.
  reactor.init_task();
  return reactor.*member_of(EpollFd{});
}

void wait_outside(boost::asio::io_context& context) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(context);
  detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member_of(SchedulerMutex{}));
  if (mark_waiting(scheduler) != Queue::Handlers) return;
  // Handlers are waiting already: the descriptor must say so.
  if (auto* task = scheduler.*member_of(Task{})) task->interrupt();
}

void poll_then_wait_outside(boost::asio::io_context& context) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(context);
  for (;;) {
    // The ready handlers first, and the handlers they post in turn, with the reactor's entry out of
    // the queue. Left in, it comes up between a handler and the one it posts, and every step of a
    // chain (a read completing a frame completing a message) would cost an epoll_wait.
    {
      ReactorEntryOut out(scheduler);
      context.poll();
    }
    if (context.stopped()) return;
    // Then the reactor, once, for what became ready meanwhile: when it finds something, the first
    // handler runs at once and the rest in the next round.
    if (context.poll_one() != 0) continue;
    if (context.stopped()) return;
    // Polled dry, the queue holds only the reactor's own entry; anything else was posted since,
    // and is run now.
    detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member_of(SchedulerMutex{}));
    if (mark_waiting(scheduler) != Queue::Handlers) return;
  }
}

}  // namespace orvel
