// The session client: every operation of the system talks to the service through it.
//
//   push         queue a request, get the receiver of its one answer (never waits)
//   push_stream  queue a streamed request, get the receiver of its answers (never waits)
//   flatten      await an answer: the Response, or the session error it amounts to
//   better_push  typed round trip: exactly the answer variant the request calls for
//   notify       queue a one-way event
//   close        end the connection (idempotent)
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fenmoor/protocol.hpp"
#include "fenmoor/round_trip.hpp"
#include "quillet/client.hpp"
#include "quillet/debug.hpp"

namespace fenmoor {

using ConnectionHandle = quillet::ClientHandle<FenmoorProtocol>;
using AnswerReceiver = quillet::Receiver<ResponseResult>;

// The error of every session operation.
class SessionError {
 public:
  enum class Kind { WebSocketDisconnectionError, WebSocketReceiveError, FenmoorError, WorkerError, ClientError };

  static SessionError disconnected(Request unsent) {
    SessionError e(Kind::WebSocketDisconnectionError);
    e.unsent_ = std::move(unsent);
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

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& messages() const { return messages_; }
  // The request that could not be queued (WebSocketDisconnectionError).
  const std::optional<Request>& unsent_request() const { return unsent_; }

  std::string to_string() const;  // the display text
  std::string debug() const;      // variant name and payload, as in log lines

 private:
  explicit SessionError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<std::string> messages_;
  std::optional<Request> unsent_;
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
    std::string description = quillet::debug::to_string(typed);
    auto queued = push(RoundTrip<T>::to_request(std::move(typed)));
    if (!queued) co_return std::move(queued).error();
    auto outcome = co_await flatten(std::move(*queued));
    co_return take_expected<RoundTrip<T>::answer_index>(std::move(outcome), description);
  }

  SessionResult<void> notify(CSE event);
  void close() { handle_.cancel(); }

 private:
  template <std::size_t I>
  static SessionResult<quillet::variant_alternative_t<I, Response>> take_expected(SessionResult<Response> outcome,
                                                                                const std::string& description) {
    if (!outcome) return std::move(outcome).error();
    // Rendered only for the failure that shows it: answers can be large (token and float lists).
    if (outcome->index() != I)
      throw ProtocolViolation("did not receive the expected response type " + description + " " +
                              render_outcome(outcome));
    return std::get<I>(std::move(*outcome));
  }
  static std::string render_outcome(const SessionResult<Response>& outcome);

  quillet::Uuid session_id_;
  ConnectionHandle handle_;
};

}  // namespace fenmoor
