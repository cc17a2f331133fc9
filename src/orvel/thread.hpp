// Conversation threads as the module holds them: the records behind the Python classes
// StringThread and TokenizedThread, and the thread operations the model code shares.
//
// A thread is a value. Every operation that would change one builds a new record; only the
// metadata reference is shared between copies. Records hold a Python reference, so they are
// copied and destroyed with the interpreter lock held; code that works without the lock moves
// the `inner` value out and leaves the record on the lock-holding side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "fenmoor/content.hpp"
#include "quillet/describe.hpp"

namespace orvel {

// ---- text threads -------------------------------------------------------------------------------

struct StringThreadValue {
  std::vector<std::pair<fenmoor::Turn, fenmoor::TurnWeight>> turns;
  std::optional<quillet::Uuid> uuid;  // only threads read from JSON carry one
};
// The thread JSON: {"turns":[[turn,weight],...],"uuid":null}.
constexpr auto describe_wire(const StringThreadValue*) {
  return quillet::record<StringThreadValue>("StringThread", QFIELD(StringThreadValue, turns),
                                            QFIELD(StringThreadValue, uuid));
}

// Python class StringThread. A null metadata reads as None.
struct StringThreadWithMetadata {
  nanobind::object metadata;
  StringThreadValue inner;
};

// ---- tokenized threads --------------------------------------------------------------------------

// One turn in two forms: token ids (what every thread method reads) and the same turn as text.
struct TokenizedRecipeTurn {
  fenmoor::TokenizedTurn tokenized;
  fenmoor::Turn text;

  // A generated reply: role "assistant" in both forms, no image patches, one text fragment.
  static TokenizedRecipeTurn assistant_reply(std::vector<std::uint32_t> tokens, std::string text);
};

struct TokenizedThreadValue {
  std::vector<std::pair<TokenizedRecipeTurn, fenmoor::TurnWeight>> turns;
  std::optional<quillet::Uuid> uuid;
};

// Python class TokenizedThread. A null metadata reads as None.
struct TokenizedThreadWithMetadata {
  nanobind::object metadata;
  TokenizedThreadValue inner;
};

// ---- operations ---------------------------------------------------------------------------------

// The weight of turns nobody asked to train on, and of appended assistant and system turns.
inline constexpr fenmoor::TurnWeight untrained_weight{fenmoor::TurnWeightEnum::PerToken, 0.0f};
inline constexpr fenmoor::TurnWeight trained_weight{fenmoor::TurnWeightEnum::PerToken, 1.0f};

// (role, text) pairs as one-text-fragment turns weighted untrained_weight, without UUID.
StringThreadValue thread_from_text_pairs(std::vector<std::pair<std::string, std::string>> pairs);

// The fragments of a turn joined by `separator`, an image standing as "<|image|>".
std::string render_turn(const fenmoor::Turn& turn, std::string_view separator = "");
// (role, rendered text) per turn, in order.
std::vector<std::pair<std::string, std::string>> rendered_turns(const StringThreadValue& thread);

// Copies turns and UUID and shares the metadata object (interpreter lock held).
StringThreadWithMetadata copy_thread(const StringThreadWithMetadata& thread);
TokenizedThreadWithMetadata copy_thread(const TokenizedThreadWithMetadata& thread);

// mult 1.0 on every "assistant" turn and 0.0 elsewhere; flavors are kept.
void weight_all_assistant_turns(StringThreadValue& thread);
void weight_all_assistant_turns(TokenizedThreadValue& thread);
// mult 1.0 on the last "assistant" turn only; flavors are kept.
void weight_last_assistant_turn(StringThreadValue& thread);
void weight_last_assistant_turn(TokenizedThreadValue& thread);

}  // namespace orvel
