/*
 * Renders connection errors as text and limits how much peer text gets quoted. The two functions
 * are independent: to_string copies text_ whole, so peer text must be shortened before it goes
 * into an Error.
 */
#include "quillet/client_error.hpp"

namespace quillet {

std::string peer_text(std::string_view text) {
  if (text.size() <= peer_text_limit) return std::string(text);
  // text[cut] is in range because the text is longer than the limit. A three-byte character
  // starting at 255 moves cut from 256 to 255; malformed input stops at 253, after three steps.
  std::size_t cut = peer_text_limit;
  // Back to the first byte of the character the limit falls in (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && peer_text_limit - cut < 3) --cut;
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026
  return std::string(text.substr(0, cut)) + std::string(ellipsis) + " (" + std::to_string(text.size()) + " bytes)";
}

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
      return "SerializationDeserializationError: " + (encoding_ ? encoding_->to_string() : text_);
    case Kind::ConnectionError:
      return "ConnectionError: " + text_;
    case Kind::TimedOut:
      return "TimedOut: waiting for " + text_;
  }
  // Reached only if kind_ holds no listed enumerator; each case above returns.
  return text_;
}

}  // namespace quillet
