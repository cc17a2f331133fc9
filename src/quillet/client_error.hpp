// The transport error of a connection: why connecting failed or why a connection task ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/errors.hpp"

namespace quillet {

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
  };

  static Error websocket(std::string text) { return Error(Kind::WebSocketError, std::move(text)); }
  static Error poisoned_lock() { return Error(Kind::CriticalPoisonnedLock, {}); }
  static Error double_registration(std::uint64_t id) { return Error(Kind::CriticalDoubleRegistrationError, {}, id); }
  static Error missing_receiver(std::uint64_t id) { return Error(Kind::CriticalMissingResponseReceiver, {}, id); }
  static Error encoding(SerializationDeserializationError e) {
    Error err(Kind::SerializationDeserializationError, e.to_string());
    err.encoding_ = std::move(e);
    return err;
  }
  static Error connection(std::string text, std::optional<RefusedHandshake> response = std::nullopt) {
    Error err(Kind::ConnectionError, std::move(text));
    err.response_ = std::move(response);
    return err;
  }

  Kind kind() const { return kind_; }
  std::uint64_t id() const { return id_; }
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
