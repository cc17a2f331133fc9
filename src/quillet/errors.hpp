// Encoding failures: the compact failure kinds and SerializationDeserializationError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet {

// Why compact encoding or decoding failed.
enum class CompactErrorKind : std::uint8_t {
  WontImplement,
  NotYetImplemented,
  SerializeBufferFull,
  SerializeSeqLengthUnknown,
  DeserializeUnexpectedEnd,
  DeserializeBadVarint,
  DeserializeBadBool,
  DeserializeBadChar,
  DeserializeBadUtf8,
  DeserializeBadOption,
  DeserializeBadEnum,
  DeserializeBadEncoding,
  DeserializeBadCrc,
  SerdeSerCustom,
  SerdeDeCustom,
  CollectStrError,
};

// One-sentence description of a compact failure kind.
std::string_view describe(CompactErrorKind kind);

// Thrown inside the walkers; the public codec functions turn it into a value.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A compact failure; custom decoding failures carry what was wrong (the unknown variant).
struct CompactFailure : DecodeFailure {
  CompactErrorKind kind;
  explicit CompactFailure(CompactErrorKind k, std::string_view detail = {})
      : DecodeFailure(detail.empty() ? std::string(describe(k))
                                     : std::string(describe(k)) + ": " + std::string(detail)),
        kind(k) {}
};

struct JsonFailure : DecodeFailure {
  using DecodeFailure::DecodeFailure;
};

// The encoding error of a message: the display is "<Variant>: <underlying text>".
class SerializationDeserializationError {
 public:
  enum class Kind : std::uint8_t { JsonError, CompactError, Utf8Error };

  SerializationDeserializationError() = default;

  static SerializationDeserializationError json(std::string text) {
    return {Kind::JsonError, std::move(text)};
  }
  static SerializationDeserializationError compact(const CompactFailure& failure) {
    return {Kind::CompactError, failure.what(), failure.kind};
  }
  static SerializationDeserializationError utf8(std::string text) {
    return {Kind::Utf8Error, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // Meaningful only for CompactError.
  CompactErrorKind compact_kind() const { return compact_kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

 private:
  SerializationDeserializationError(Kind kind, std::string detail,
                                    CompactErrorKind ck = CompactErrorKind::SerdeDeCustom)
      : kind_(kind), compact_kind_(ck), detail_(std::move(detail)) {}

  Kind kind_ = Kind::JsonError;
  CompactErrorKind compact_kind_ = CompactErrorKind::SerdeDeCustom;
  std::string detail_;
};

}  // namespace quillet
