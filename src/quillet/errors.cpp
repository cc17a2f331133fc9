/*
 * Turns failures into display text at two levels: a fixed sentence for a compact failure kind, and
 * a one-line message for a whole encoding error. CompactFailure opens its what() with that
 * sentence, SerializationDeserializationError::compact stores the what() as its detail, and
 * to_string puts the variant name in front.
 */
#include "quillet/errors.hpp"

namespace quillet {

// The views point at string literals, so they stay valid for the whole run. decoding_problem in
// json.cpp calls this again to strip the sentence from a failure's text, so both uses must get the
// same wording.
std::string_view describe(CompactErrorKind kind) {
  switch (kind) {
    case CompactErrorKind::WontImplement:
      return "This is a feature that the compact encoding will never implement";
    case CompactErrorKind::NotYetImplemented:
      return "This is a feature that the compact encoding intends to support, but does not yet";
    case CompactErrorKind::SerializeBufferFull:
      return "The serialize buffer is full";
    case CompactErrorKind::SerializeSeqLengthUnknown:
      return "The length of a sequence must be known";
    case CompactErrorKind::DeserializeUnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CompactErrorKind::DeserializeBadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactErrorKind::DeserializeBadBool:
      return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::DeserializeBadChar:
      return "Found an invalid unicode char";
    case CompactErrorKind::DeserializeBadUtf8:
      return "Tried to parse invalid utf-8";
    case CompactErrorKind::DeserializeBadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::DeserializeBadEnum:
      return "Found an enum discriminant that was > u32::MAX";
    case CompactErrorKind::DeserializeBadEncoding:
      return "The original data was not well encoded";
    case CompactErrorKind::DeserializeBadCrc:
      return "Bad CRC while deserializing";
    case CompactErrorKind::SerdeSerCustom:
      return "Serde Serialization Error";
    case CompactErrorKind::SerdeDeCustom:
      return "Serde Deserialization Error";
    case CompactErrorKind::CollectStrError:
      return "Error while processing `collect_str` during serialization";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown compact encoding failure";
}

// For a compact failure detail_ already holds the kind's sentence: SerdeDeCustom with "bad size"
// gives "CompactError: Serde Deserialization Error: bad size".
std::string SerializationDeserializationError::to_string() const {
  switch (kind_) {
    case Kind::JsonError:
      return "JsonError: " + detail_;
    case Kind::CompactError:
      return "CompactError: " + detail_;
    case Kind::Utf8Error:
      return "Utf8Error: " + detail_;
  }
  return detail_;
}

}  // namespace quillet
