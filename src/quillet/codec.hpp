// Message bytes for a connection: encoding by content type, and decoding of incoming frames.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "quillet/compact.hpp"
#include "quillet/envelope.hpp"
#include "quillet/errors.hpp"
#include "quillet/json.hpp"

namespace quillet {

// Lets boost::system::result<T, SerializationDeserializationError>::value() throw.
struct EncodingException : std::runtime_error {
  SerializationDeserializationError error;
  explicit EncodingException(SerializationDeserializationError e)
      : std::runtime_error(e.to_string()), error(std::move(e)) {}
};
[[noreturn]] inline void throw_exception_from_error(const SerializationDeserializationError& e,
                                                    const boost::source_location&) {
  throw EncodingException(e);
}

template <class T>
using Result = boost::system::result<T, SerializationDeserializationError>;

// Encodes a message body in the given content type (JSON as UTF-8 text).
template <class Msg>
Result<std::vector<std::uint8_t>> to_bytes(const Msg& message, ContentType type) {
  try {
    if (type == ContentType::Compact) return compact::to_bytes(message);
    std::string text = json::to_string(message);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const CompactFailure& e) {
    return SerializationDeserializationError::compact(e);
  } catch (const std::exception& e) {
    // A value the encoding cannot hold (a picture QOI cannot store).
    if (type == ContentType::Compact)
      return SerializationDeserializationError::compact(CompactFailure(CompactErrorKind::SerdeSerCustom, e.what()));
    return SerializationDeserializationError::json(e.what());
  }
}

template <class Msg>
Result<Msg> from_json_text(std::string_view text) {
  try {
    return json::from_string<Msg>(text);
  } catch (const DecodeFailure& e) {
    return SerializationDeserializationError::json(e.what());
  }
}

// Decodes the payload of a binary frame. Trailing bytes after a compact message are ignored.
template <class Msg>
Result<Msg> from_bytes(std::span<const std::uint8_t> bytes, ContentType type) {
  if (type == ContentType::Compact) {
    try {
      return compact::from_bytes<Msg>(bytes);
    } catch (const CompactFailure& e) {
      return SerializationDeserializationError::compact(e);
    }
  }
  if (!compact::valid_utf8(bytes.data(), bytes.size()))
    return SerializationDeserializationError::utf8("invalid utf-8 sequence in a JSON body");
  return from_json_text<Msg>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A text frame is read as a JSON server message whatever the connection's content type; a
// text that is not one becomes the Raw variant, whole.
template <class Resp, class SItem, class SE>
ServerMessage<Resp, SItem, SE> from_text_frame(std::string_view text) {
  using Msg = ServerMessage<Resp, SItem, SE>;
  auto decoded = from_json_text<Msg>(text);
  if (decoded) return std::move(*decoded);
  return Msg::raw(std::string(text));
}

}  // namespace quillet
