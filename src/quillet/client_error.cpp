#include "quillet/client_error.hpp"

namespace quillet {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::WebSocketError:
      return "WebSocketError: " + text_;
    case Kind::CriticalPoisonnedLock:
      return "CriticalPoisonnedLock";
    case Kind::CriticalDoubleRegistrationError:
      return "CriticalDoubleRegistrationError: id=" + std::to_string(id_);
    case Kind::CriticalMissingResponseReceiver:
      return "CriticalMissingResponseReceiver: id=" + std::to_string(id_);
    case Kind::SerializationDeserializationError:
      return "SerializationDeserializationError: " + text_;
    case Kind::ConnectionError:
      return "ConnectionError: " + text_;
  }
  return text_;
}

}  // namespace quillet
