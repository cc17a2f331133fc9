// The session client: every operation of the system talks to the service through it.
//
//   push         queue a request, get the receiver of its one answer (never waits)
//   push_stream  queue a streamed request, get the receiver of its answers (never waits)
//   flatten      await an answer: the Response, or the session error it amounts to
//   better_push  typed round trip: exactly the answer variant the request calls for
//   notify       queue a one-way event
//   close        end the connection (idempotent)
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fenmoor/protocol.hpp"
#include "fenmoor/round_trip.hpp"
#include "quillet/client.hpp"
#include "quillet/debug.hpp"

namespace fenmoor {

using ConnectionHandle = quillet::ClientHandle<FenmoorProtocol>;
using AnswerReceiver = quillet::Receiver<ResponseResult>;
// A request that takes its answer itself, on the connection's thread (see quillet::Exchange).
using AnswerExchange = quillet::Exchange<Request, ResponseResult>;

// An exchange that keeps its request as the payload it was made from: a few dozen bytes for most
// requests, where a Request is a few hundred.
template <class T>
class TypedExchange : public AnswerExchange {
 public:
  explicit TypedExchange(T payload) : payload_(std::move(payload)) {}

  Request lend_request() override { return RoundTrip<T>::to_request(std::move(payload_)); }
  void give_back(Request&& request) override { payload_ = std::move(RoundTrip<T>::payload(request)); }
  const T& payload() const { return payload_; }

 private:
  T payload_;
};

// The error of every session operation.
class SessionError {
 public:
  // EventNotQueued: notify found the connection's queue closed. It is a local failure, not the
  // service's, but it reads as the service error "SendError { .. }" to whoever displays it.
  enum class Kind { WebSocketDisconnectionError, WebSocketReceiveError, FenmoorError, WorkerError, ClientError, EventNotQueued };

  static SessionError disconnected(Request unsent) {
    SessionError e(Kind::WebSocketDisconnectionError);
    e.unsent_ = std::make_shared<const Request>(std::move(unsent));
    return e;
  }
  static SessionError receive_failed() { return SessionError(Kind::WebSocketReceiveError); }
  static SessionError service(std::string text) { return SessionError(Kind::FenmoorError, std::move(text)); }
  static SessionError workers(std::vector<std::string> messages) {
    SessionError e(Kind::WorkerError);
    e.messages_ = std::move(messages);
    return e;
  }
  static SessionError client(std::string text) { return SessionError(Kind::ClientError, std::move(text)); }
  static SessionError event_not_queued() { return SessionError(Kind::EventNotQueued); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& messages() const { return messages_; }
  // The request that could not be queued (WebSocketDisconnectionError), else nullptr.
  const Request* unsent_request() const { return unsent_.get(); }

  std::string to_string() const;  // the display text
  std::string debug() const;      // variant name and payload, as in log lines

 private:
  explicit SessionError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  // What the display quotes after "FenmoorError: ".
  std::string_view service_text() const {
    return kind_ == Kind::EventNotQueued ? std::string_view("SendError { .. }") : std::string_view(text_);
  }

  Kind kind_;
  std::string text_;
  std::vector<std::string> messages_;
  // Kept apart: a result holding this error is as small as the answers it could hold instead.
  std::shared_ptr<const Request> unsent_;
};

// The multi-line debug rendering: "[\n    \"a\",\n]", "[]" when empty.
std::string pretty_debug(const std::vector<std::string>& texts);

// An answer of another variant than the request calls for: the service broke the protocol.
// It ends the call as a fatal error, not a SessionError; the connection goes on.
struct ProtocolViolation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
using SessionResult = quillet::Result<T, SessionError>;

// An awaited answer as the caller sees it.
SessionResult<Response> flatten_answer(std::optional<ResponseResult> answer);

// Ok gives success; Error the worker error carrying its messages.
SessionResult<void> into_unit_result(UnitResult result);

class SessionClient {
 public:
  SessionClient(quillet::Uuid session_id, ConnectionHandle handle)
      : session_id_(session_id), handle_(std::move(handle)) {}

  const quillet::Uuid& session_id() const { return session_id_; }
  const std::string& uri() const { return handle_.uri(); }
  ConnectionHandle& handle() { return handle_; }

  SessionResult<AnswerReceiver> push(Request request);
  // Queues an exchange. When the connection has ended, fails with the disconnection error, which
  // takes the exchange's request.
  SessionResult<void> exchange(std::shared_ptr<AnswerExchange> exchange);
  // Queues a streamed request; its answer bodies arrive on the receiver, which ends with the stream.
  SessionResult<AnswerReceiver> push_stream(Request request);

  static boost::asio::awaitable<SessionResult<Response>> flatten(AnswerReceiver answer) {
    auto result = co_await answer.async_receive(boost::asio::use_awaitable);
    co_return flatten_answer(std::move(result));
  }

  // Sends `typed` and returns the payload of the answer variant it calls for. Throws
  // ProtocolViolation when the service answers with another variant.
  template <class T>
  boost::asio::awaitable<SessionResult<typename RoundTrip<T>::Answer>> better_push(T typed) {
    auto pending = std::make_shared<PendingAnswer<T>>(std::move(typed));
    if (auto queued = exchange(pending); !queued) co_return std::move(queued).error();
    auto answer = co_await pending->async_receive(boost::asio::use_awaitable);
    co_return expect<T>(flatten_answer(std::move(answer)), pending->payload());
  }

  // The payload of the answer variant `sent` calls for. Throws ProtocolViolation, describing the
  // request, when the service answered with another variant.
  template <class T>
  static SessionResult<typename RoundTrip<T>::Answer> expect(SessionResult<Response> outcome, const T& sent) {
    if (!outcome) return std::move(outcome).error();
    // Rendered only for the failure that shows them: requests and answers can be large.
    if (outcome->index() != RoundTrip<T>::answer_index)
      throw ProtocolViolation("did not receive the expected response type " +
                              quillet::debug::to_string(sent) + " " + render_outcome(outcome));
    return std::get<RoundTrip<T>::answer_index>(std::move(*outcome));
  }

  SessionResult<void> notify(CSE event);
  void close() { handle_.cancel(); }

 private:
  // The exchange better_push awaits from a coroutine: the answer, or nothing when the connection
  // ended or the waiting coroutine was cancelled first.
  template <class T>
  class PendingAnswer final : public TypedExchange<T>, public std::enable_shared_from_this<PendingAnswer<T>> {
   public:
    using TypedExchange<T>::TypedExchange;

    bool answered(std::optional<ResponseResult> answer) override {
      std::unique_lock lock(mutex_);
      if (state_ == State::Done) return false;  // the waiter was cancelled
      if (!waiter_) {
        arrived_ = std::move(answer);
        state_ = State::Arrived;
        return true;
      }
      deliver(lock, std::move(answer));
      return true;
    }

    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
      return boost::asio::async_initiate<CompletionToken, void(std::optional<ResponseResult>)>(
          [self = this->shared_from_this()](auto handler) { self->wait(std::move(handler)); }, token);
    }

   private:
    enum class State { Waiting, Arrived, Done };
    using Waiter = quillet::detail::Waiter<ResponseResult>;

    template <class Handler>
    void wait(Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_unique<quillet::detail::WaiterFor<ResponseResult, Handler>>(std::move(handler));
      std::unique_lock lock(mutex_);
      waiter_ = std::move(waiter);
      if (state_ == State::Arrived) return deliver(lock, std::move(arrived_));
      lock.unlock();
      if (slot.is_connected())
        slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
          if (auto self = weak.lock()) {
            std::unique_lock lock(self->mutex_);
            if (self->waiter_) self->deliver(lock, std::nullopt);
          }
        });
    }

    // Hands `answer` to the waiter, outside the lock.
    void deliver(std::unique_lock<std::mutex>& lock, std::optional<ResponseResult> answer) {
      std::unique_ptr<Waiter> waiter = std::move(waiter_);
      state_ = State::Done;
      lock.unlock();
      waiter->complete(std::move(answer));
    }

    std::mutex mutex_;
    State state_ = State::Waiting;
    std::optional<ResponseResult> arrived_;
    std::unique_ptr<Waiter> waiter_;
  };

  static std::string render_outcome(const SessionResult<Response>& outcome);

  quillet::Uuid session_id_;
  ConnectionHandle handle_;
};

}  // namespace fenmoor
