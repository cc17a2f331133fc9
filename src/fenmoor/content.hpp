// Conversation content on the wire: turns, fragments, tokenized turns, weights, number lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenmoor/image.hpp"
#include "quillet/describe.hpp"

namespace fenmoor {


// One piece of a text turn: text, or a picture.
struct TurnContentFragment : std::variant<std::string, Image> {
  using variant::variant;
  // Compares the variant bases: fragments are equal when they hold the same alternative with equal
  // values.
  friend bool operator==(const TurnContentFragment&, const TurnContentFragment&) = default;
};
// The pointer parameter is unnamed and never read; its type alone selects the overload. The names
// follow the order of the variant's alternatives, Text for std::string and Image for Image, so
// keep the two lists in step.
constexpr auto describe_wire(const TurnContentFragment*) {
  return quillet::one_of<TurnContentFragment>("TurnContentFragment", "Text", "Image");
}

// One message of a conversation, whose content may mix text and pictures in order. The role is a
// free string: the factories below cover four common ones, and nothing here restricts it to those.
struct Turn {
  std::string role;
  std::vector<TurnContentFragment> content;

  // The result holds exactly one text fragment, even when the text is empty.
  static Turn make(std::string role, std::string text);
  static Turn user(std::string text) { return make("user", std::move(text)); }
  static Turn assistant(std::string text) { return make("assistant", std::move(text)); }
  static Turn system(std::string text) { return make("system", std::move(text)); }
  static Turn tool(std::string text) { return make("tool", std::move(text)); }
  friend bool operator==(const Turn&, const Turn&) = default;
};
constexpr auto describe_wire(const Turn*) {
  return quillet::record<Turn>("Turn", QFIELD(Turn, role), QFIELD(Turn, content));
}

// A turn whose text is already token ids. The assistant factory fills only the role and tokens and
// leaves both patch lists empty.
struct TokenizedTurn {
  std::string role;
  std::vector<std::uint32_t> content;
  std::vector<std::uint32_t> patch_indices;
  std::vector<std::vector<float>> patches;

  static TokenizedTurn assistant(std::vector<std::uint32_t> tokens) {
    return TokenizedTurn{"assistant", std::move(tokens), {}, {}};
  }
  // Floats compare by value, so a turn with a NaN in its patches is not equal even to itself.
  friend bool operator==(const TokenizedTurn&, const TokenizedTurn&) = default;
};
constexpr auto describe_wire(const TokenizedTurn*) {
  using S = TokenizedTurn;
  return quillet::record<S>("TokenizedTurn", QFIELD(S, role), QFIELD(S, content), QFIELD(S, patch_indices),
                            QFIELD(S, patches));
}

// The enumerators count up from 0, and the names given to unit_enum below repeat their order; a
// new one has to be added to both at the same place.
enum class TurnWeightEnum : std::uint32_t { LastToken, PerToken, Normalized };
constexpr auto describe_wire(const TurnWeightEnum*) {
  return quillet::unit_enum<TurnWeightEnum>("TurnWeightEnum", "LastToken", "PerToken", "Normalized");
}

// A default-constructed weight is LastToken with a multiplier of 0, so a caller who wants any
// other factor must set mult.
struct TurnWeight {
  TurnWeightEnum flavor = TurnWeightEnum::LastToken;
  float mult = 0;
  friend bool operator==(const TurnWeight&, const TurnWeight&) = default;
};
constexpr auto describe_wire(const TurnWeight*) {
  return quillet::record<TurnWeight>("TurnWeight", QFIELD(TurnWeight, flavor), QFIELD(TurnWeight, mult));
}

// The token list comes first, so a default-constructed value holds an empty list. That is not
// equal to an empty string, because the alternatives differ.
struct TokensOrString : std::variant<std::vector<std::uint32_t>, std::string> {
  using variant::variant;
  friend bool operator==(const TokensOrString&, const TokensOrString&) = default;
};
constexpr auto describe_wire(const TokensOrString*) {
  return quillet::one_of<TokensOrString>("TokensOrString", "Tokens", "String");
}

// Number lists carried by loss arguments; their debug text is shortened.
struct IntArray {
  std::vector<std::uint32_t> data;
  friend bool operator==(const IntArray&, const IntArray&) = default;
};
constexpr auto describe_wire(const IntArray*) { return quillet::record<IntArray>("IntArray", QFIELD(IntArray, data)); }

struct FloatArray {
  std::vector<float> data;
  friend bool operator==(const FloatArray&, const FloatArray&) = default;
};
constexpr auto describe_wire(const FloatArray*) {
  return quillet::record<FloatArray>("FloatArray", QFIELD(FloatArray, data));
}

// "[1, 2, 3]" for up to ten values, else the first five, ", ..., " and the last five.
std::string format_int_vec(const std::vector<std::uint32_t>& values);
// The same layout with each value in fixed notation with three decimals.
std::string format_float_vec(const std::vector<float>& values);

// The text is for reading, not for comparing: two lists of eleven values that differ only at index
// 5 print the same.
inline std::string custom_debug_text(const IntArray& a) { return format_int_vec(a.data); }
inline std::string custom_debug_text(const FloatArray& a) { return format_float_vec(a.data); }

}  // namespace fenmoor
