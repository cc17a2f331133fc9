/*
 * Translates what the connection handle and the service return into SessionResult values, and
 * renders the errors as text. Sending methods report a closed queue as an error at once; answers
 * are sorted later by flatten_answer and into_unit_result. Text that came from the service is
 * capped before it is stored in an error or quoted in a message.
 */
#include "fenmoor/session_client.hpp"

namespace fenmoor {

std::string pretty_debug(const std::vector<std::string>& texts) {
  if (texts.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& t : texts) {
    out += "    ";
    quillet::debug::append_quoted(out, t);
    out += ",\n";
  }
  return out + "]";
}

std::string SessionError::to_string() const {
  switch (kind_) {
    case Kind::WebSocketDisconnectionError:
      return "WebSocketDisconnectionError: channel closed";
    case Kind::WebSocketReceiveError:
      return "WebSocketReceiveError: channel closed";
    // Both kinds share this branch because service_text picks the wording: the stored text for
    // one, a fixed string for the other.
    case Kind::FenmoorError:
    case Kind::EventNotQueued:
      return "FenmoorError: " + std::string(service_text());
    case Kind::WorkerError:
      return "WorkerError: " + pretty_debug(messages_);
    case Kind::ClientError: {
      std::string out = "ClientError: ";
      quillet::debug::append_quoted(out, text_);
      return out;
    }
  }
  return text_;
}

std::string SessionError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::WebSocketDisconnectionError:
      out = "WebSocketDisconnectionError(";
      if (unsent_) quillet::debug::append(out, *unsent_);
      return out + ")";
    case Kind::WebSocketReceiveError:
      return "WebSocketReceiveError";
    case Kind::FenmoorError:
    case Kind::EventNotQueued:
      out = "FenmoorError(";
      quillet::debug::append_quoted(out, service_text());
      return out + ")";
    case Kind::WorkerError:
      out = "WorkerError(";
      quillet::debug::append(out, messages_);
      return out + ")";
    case Kind::ClientError:
      out = "ClientError(";
      quillet::debug::append_quoted(out, text_);
      return out + ")";
  }
  return out;
}

// Three outcomes: no answer becomes a receive error, index 1 the service's error, index 0 the
// response.
SessionResult<Response> flatten_answer(std::optional<ResponseResult> answer) {
  if (!answer) return SessionError::receive_failed();
  // The service's error text is quoted by the error, so it is capped (a peer decides its length).
  if (answer->index() == 1) return SessionError::service(quillet::peer_text(std::get<1>(*answer)));
  return std::get<0>(std::move(*answer));
}

SessionResult<void> into_unit_result(UnitResult result) {
  if (result.index() == 0) return {};
  // The messages are moved out of the by-value result, and only those over the limit are replaced,
  // so short ones are not copied.
  std::vector<std::string> messages = std::get<1>(std::move(result)).msg;
  for (auto& message : messages)
    if (message.size() > quillet::peer_text_limit) message = quillet::peer_text(message);
  return SessionError::workers(std::move(messages));
}

SessionResult<AnswerReceiver> SessionClient::push(Request request) {
  // On failure the queue returns the request as its error, and it travels on in the SessionError
  // so the caller can recover it.
  auto queued = handle_.ask(std::move(request));
  if (!queued) return SessionError::disconnected(std::move(queued).error());
  return std::move(*queued);
}

SessionResult<void> SessionClient::exchange(std::shared_ptr<AnswerExchange> exchange) {
  // A returned exchange means it was not queued. Its request is then taken from it, which for a
  // TypedExchange moves the payload out, so the exchange must not be used again afterwards.
  if (auto back = handle_.exchange(std::move(exchange))) return SessionError::disconnected(back->lend_request());
  return {};
}

SessionResult<AnswerReceiver> SessionClient::push_stream(Request request) {
  auto queued = handle_.stream_request(std::move(request));
  if (!queued) return SessionError::disconnected(std::move(queued).error());
  return std::move(*queued);
}

SessionResult<void> SessionClient::notify(CSE event) {
  // A true result means the event was not queued; unlike a request, it is not kept in the error.
  if (handle_.notify(std::move(event))) return SessionError::event_not_queued();
  return {};
}

// The cap is applied after wrapping, so "Ok(" or "Err(" counts towards it.
std::string SessionClient::render_outcome(const SessionResult<Response>& outcome) {
  // All of it came from the service.
  if (outcome) return quillet::peer_text("Ok(" + quillet::debug::to_string(*outcome) + ")");
  return quillet::peer_text("Err(" + outcome.error().debug() + ")");
}

}  // namespace fenmoor
