// Channels between the connection's tasks and its callers.
//
//   OneShot<T>  one value from one producer to one waiter (the answer of a request);
//   Mailbox<T>  an unbounded queue, many producers, one consumer (the request queue, the items
//               of a streamed request, the server events).
//
// Producers never wait. The consumer waits asynchronously (any Asio completion token, a plain
// callback included) or, off the runtime, by blocking. Dropping the last producer closes the
// channel: the waiter then receives std::nullopt. Dropping the consumer makes sends fail, so a
// producer learns that nobody is listening any more. A waiter whose completion handler carries a
// cancellation slot can be cancelled; it then receives std::nullopt.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/system_executor.hpp>

namespace quillet {

namespace detail {

// Shared state of a channel: items, the open/closed flags and at most one parked waiter.
// A parked waiter: any completion handler taking std::optional<T>.
template <class T>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::optional<T> value) = 0;
};

// Runs the handler on its associated executor (inline for a plain callback).
template <class T, class H>
void complete_handler(H handler, std::optional<T> value) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  boost::asio::dispatch(ex, [h = std::move(handler), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
}

template <class T, class H>
class WaiterFor final : public Waiter<T> {
 public:
  explicit WaiterFor(H handler) : handler_(std::move(handler)) {}
  void complete(std::optional<T> value) override { complete_handler<T>(std::move(handler_), std::move(value)); }

 private:
  H handler_;
};

template <class T>
class ChannelState {
 public:
  using Handler = std::unique_ptr<Waiter<T>>;

  // Returns the value back when the consumer has gone or the channel is closed.
  std::optional<T> push(T value) {
    std::unique_lock lock(mutex_);
    if (consumer_gone_ || closed_) return std::optional<T>(std::move(value));
    if (waiter_) {
      Handler h = std::move(waiter_);
      lock.unlock();
      h->complete(std::optional<T>(std::move(value)));
      return std::nullopt;
    }
    items_.push_back(std::move(value));
    lock.unlock();
    ready_.notify_one();
    return std::nullopt;
  }

  // No more values will come; queued ones are still delivered unless `discard`.
  void close(bool discard) {
    std::deque<T> dropped;
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (discard) dropped.swap(items_);
    Handler h = std::move(waiter_);
    lock.unlock();
    ready_.notify_all();
    if (h) h->complete(std::nullopt);
    // `dropped` is destroyed here, outside the lock: its items may own other channels.
  }

  void consumer_gone() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    dropped.swap(items_);
  }

  bool consumer_present() const {
    std::lock_guard lock(mutex_);
    return !consumer_gone_;
  }

  // `self` is the shared pointer owning this state. A cancellation emitted on the handler's
  // slot completes the parked waiter with std::nullopt; the channel itself stays open.
  template <class H>
  void async_pop(H handler, const std::shared_ptr<ChannelState>& self) {
    std::unique_lock lock(mutex_);
    if (!items_.empty() || closed_) {
      // Ready: no waiter to park.
      std::optional<T> value = take_locked();
      lock.unlock();
      complete_handler<T>(std::move(handler), std::move(value));
      return;
    }
    lock.unlock();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Handler waiter = std::make_unique<WaiterFor<T, H>>(std::move(handler));
    lock.lock();
    if (!items_.empty() || closed_) {
      std::optional<T> value = take_locked();
      lock.unlock();
      waiter->complete(std::move(value));
      return;
    }
    waiter_ = std::move(waiter);
    lock.unlock();
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<ChannelState>(self)](boost::asio::cancellation_type) {
        if (auto state = weak.lock()) state->cancel_waiter();
      });
  }

  void cancel_waiter() {
    std::unique_lock lock(mutex_);
    Handler waiter = std::move(waiter_);
    lock.unlock();
    if (waiter) waiter->complete(std::nullopt);
  }

  // Blocks the calling thread; never call it on a thread that must produce the value.
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  Handler waiter_;
  bool closed_ = false;
  bool consumer_gone_ = false;
};

// Shared by the copies of a MailboxSender; the last copy going closes the channel.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { state->close(false); }
  std::shared_ptr<ChannelState<T>> state;
};

}  // namespace detail

// The receiving end of a Mailbox or a OneShot.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // Completes with the next value, or std::nullopt once the channel is closed and drained.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [state = state_](auto handler) { state->async_pop(std::move(handler), state); }, token);
  }
  std::optional<T> receive_blocking() { return state_->pop_blocking(); }
  std::optional<T> try_receive() { return state_->try_pop(); }
  bool valid() const { return state_ != nullptr; }

 private:
  void release() {
    if (state_) state_->consumer_gone();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The sending end of a Mailbox; copies share the channel, which closes when the last copy goes.
template <class T>
class MailboxSender {
 public:
  MailboxSender() = default;
  explicit MailboxSender(std::shared_ptr<detail::ChannelState<T>> state)
      : token_(std::make_shared<detail::SenderToken<T>>(std::move(state))) {}

  // Returns the value back when the channel is closed or its receiver is gone.
  std::optional<T> send(T value) const {
    if (!token_) return std::optional<T>(std::move(value));
    return token_->state->push(std::move(value));
  }
  // Closes the channel now; queued values are discarded (their owners see them dropped).
  void close_and_discard() const {
    if (token_) token_->state->close(true);
  }
  bool receiver_present() const { return token_ && token_->state->consumer_present(); }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
std::pair<MailboxSender<T>, Receiver<T>> make_mailbox() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {MailboxSender<T>(state), Receiver<T>(state)};
}

// The sending end of a one-shot channel: one send at most; dropping it unsent closes it.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { release(); }

  // Returns the value back when the receiver has gone.
  std::optional<T> send(T value) && {
    auto state = std::move(state_);
    if (!state) return std::optional<T>(std::move(value));
    auto back = state->push(std::move(value));
    state->close(false);
    return back;
  }

 private:
  void release() {
    if (state_) state_->close(false);
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, Receiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {OneShotSender<T>(state), Receiver<T>(state)};
}

}  // namespace quillet
