// The transport error of a connection: why connecting failed or why a connection task ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/errors.hpp"

namespace quillet {

// How much of a text the peer sent may appear in an error or a log line.
inline constexpr std::size_t peer_text_limit = 256;

// A text the peer sent, as an error or a log line may quote it: whole when it has at most
// peer_text_limit bytes, else its first bytes up to that limit (never splitting a UTF-8
// character) followed by "… (N bytes)", N being the full length.
std::string peer_text(std::string_view text);

// The head and body of an HTTP response that refused the WebSocket upgrade.
struct RefusedHandshake {
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;  // 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    WebSocketError,
    CriticalPoisonnedLock,
    CriticalDoubleRegistrationError,
    CriticalMissingResponseReceiver,
    SerializationDeserializationError,
    ConnectionError,
    TimedOut,
  };

  static Error websocket(std::string text) { return Error(Kind::WebSocketError, std::move(text)); }
  static Error poisoned_lock() { return Error(Kind::CriticalPoisonnedLock, {}); }
  static Error double_registration(std::uint64_t id) { return Error(Kind::CriticalDoubleRegistrationError, {}, id); }
  static Error missing_receiver(std::uint64_t id) { return Error(Kind::CriticalMissingResponseReceiver, {}, id); }
  static Error encoding(SerializationDeserializationError e) {
    Error err(Kind::SerializationDeserializationError, {});
    err.encoding_ = std::move(e);
    return err;
  }
  // Connecting took longer than its deadline; `step` names what was awaited ("the TCP connection").
  static Error timed_out(std::string step) { return Error(Kind::TimedOut, std::move(step)); }
  static Error connection(std::string text, std::optional<RefusedHandshake> response = std::nullopt) {
    Error err(Kind::ConnectionError, std::move(text));
    err.response_ = std::move(response);
    return err;
  }

  Kind kind() const { return kind_; }
  std::uint64_t id() const { return id_; }
  // What was awaited when a TimedOut error struck.
  const std::string& timed_out_step() const { return text_; }
  // The refusing HTTP response, for a ConnectionError raised by a refused upgrade.
  const std::optional<RefusedHandshake>& refused_handshake() const { return response_; }
  std::string to_string() const;

 private:
  Error(Kind kind, std::string text, std::uint64_t id = 0) : kind_(kind), text_(std::move(text)), id_(id) {}

  Kind kind_;
  std::string text_;
  std::uint64_t id_ = 0;
  std::optional<SerializationDeserializationError> encoding_;
  std::optional<RefusedHandshake> response_;
};

}  // namespace quillet
