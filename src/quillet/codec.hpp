// Message bytes for a connection: encoding by content type, and decoding of incoming frames.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


#include "quillet/compact.hpp"
#include "quillet/envelope.hpp"
#include "quillet/errors.hpp"
#include "quillet/json.hpp"
#include "quillet/result.hpp"

namespace quillet {

template <class T>
using CodecResult = Result<T, SerializationDeserializationError>;

// Encodes a message body in the given content type (JSON as UTF-8 text).
template <class Msg>
CodecResult<std::vector<std::uint8_t>> to_bytes(const Msg& message, ContentType type) {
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

// Encodes into `out` (cleared first), so a task can reuse one buffer for every message.
template <class Msg>
CodecResult<void> encode_into(std::vector<std::uint8_t>& out,
                                                                            const Msg& message, ContentType type) {
  out.clear();
  if (type == ContentType::Compact) {
    try {
      compact::append(out, message);
      return CodecResult<void>();
    } catch (const CompactFailure& e) {
      return SerializationDeserializationError::compact(e);
    } catch (const std::exception& e) {
      return SerializationDeserializationError::compact(CompactFailure(CompactErrorKind::SerdeSerCustom, e.what()));
    }
  }
  auto bytes = to_bytes(message, type);
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return CodecResult<void>();
}

template <class Msg>
CodecResult<Msg> from_json_text(std::string_view text) {
  try {
    return json::from_string<Msg>(text);
  } catch (const DecodeFailure& e) {
    return SerializationDeserializationError::json(e.what());
  }
}

// Decodes the payload of a binary frame. Trailing bytes after a compact message are ignored.
template <class Msg>
CodecResult<Msg> from_bytes(std::span<const std::uint8_t> bytes, ContentType type) {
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
