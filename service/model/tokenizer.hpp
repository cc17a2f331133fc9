// The tokenizer shared by every model of orvel-local (vocabulary in weights.hpp).
//
// Text is its UTF-8 bytes, one token each, so any text round-trips exactly. A turn is its role
// marker (token_system, token_user, token_assistant or token_tool; any other role is
// token_other_role, the role's bytes and ':'), its content and token_end_of_turn. A serialized
// thread starts with token_begin. A picture is `patches_per_image` token_image_patch tokens, each
// carrying one patch vector: the mean red, green, blue and alpha (0..1; alpha 1 without an
// alpha channel) of one cell of a 2x2 grid over the picture, cells row by row.
//
// Detokenizing drops the special tokens, except that each picture's patch tokens (each run of
// up to `patches_per_image` consecutive patch tokens) become the text "<|image|>" once; bytes
// that are not valid UTF-8 become U+FFFD. Token ids outside the vocabulary are an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenmoor/content.hpp"
#include "fenmoor/responses.hpp"

namespace orvel_local::model {

inline constexpr std::size_t patches_per_image = 4;
inline constexpr std::size_t patch_dim = 4;
inline constexpr std::string_view image_text = "<|image|>";

std::vector<std::uint32_t> tokenize(std::string_view text);
std::string detokenize(std::span<const std::uint32_t> tokens);

// Throws std::invalid_argument naming the first token outside the vocabulary.
void check_tokens(std::span<const std::uint32_t> tokens);

// The marker tokens that open a turn of `role`.
std::vector<std::uint32_t> role_tokens(std::string_view role);

// The patch vectors of one picture (`patches_per_image` of them, `patch_dim` values each).
std::vector<std::vector<float>> image_patches(const fenmoor::Image& image);

// A turn's content as tokens, its patch positions counted within the content.
fenmoor::TokenizedTurn tokenize_turn(const fenmoor::Turn& turn);

// Throws std::invalid_argument when a tokenized turn is inconsistent: tokens outside the
// vocabulary, patch lists of different lengths, a patch index that is not a patch token.
void check_turn(const fenmoor::TokenizedTurn& turn);

using WeightedTurn = std::pair<fenmoor::TokenizedTurn, fenmoor::TurnWeight>;

// The thread as one token sequence with a training weight per token: the begin token and the
// role markers weigh 0; a turn's content and end token follow its TurnWeight (PerToken: `mult`
// each; LastToken: `mult` on the end token only; Normalized: `mult / n` on each of the n
// content and end tokens). Patch positions are counted within the whole sequence.
fenmoor::SerializedThread serialize(std::span<const WeightedTurn> turns);

// The prompt of a chat completion: the serialized turns, then the assistant's marker.
fenmoor::SerializedThread chat_prompt(std::span<const fenmoor::TokenizedTurn> turns);

// Per-token rewards of tokenize(text) from one reward per character (code point; each invalid
// byte counts as one character): a character's reward goes to its last byte, the other bytes
// get 0. Throws std::invalid_argument when the counts differ.
std::vector<float> char_to_token_rewards(std::string_view text, std::span<const float> char_rewards);

}  // namespace orvel_local::model
