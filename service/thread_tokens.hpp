// Text and threads in a model's tokens: its tokenizer for text, its chat format for turns.
//
// A turn is the format's opening markers for its role, its content, the end-of-turn token and
// what the format puts after it. A picture is `patches_per_image` copies of the model's image
// token (its "<|endoftext|>" token, or token 0), each carrying one patch vector: the mean red,
// green, blue and alpha (0..1; alpha 1 without an alpha channel) of one cell of a 2x2 grid over
// the picture, cells row by row. The models served read text only: the patches travel with the
// thread but do not reach the network.
//
// Detokenizing gives the tokens' text (special tokens as their own text); bytes that are not
// valid UTF-8 become U+FFFD. Token ids outside the vocabulary are an error.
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
#include "service/catalog.hpp"

namespace orvel_local {

inline constexpr std::size_t patches_per_image = 4;
inline constexpr std::size_t patch_dim = 4;

std::vector<std::uint32_t> tokenize(const ServedModel& model, std::string_view text);
std::string detokenize(const ServedModel& model, std::span<const std::uint32_t> tokens);

// Throws std::invalid_argument naming the first token outside the vocabulary.
void check_tokens(const ServedModel& model, std::span<const std::uint32_t> tokens);

std::uint32_t image_token(const ServedModel& model);

// The patch vectors of one picture (`patches_per_image` of them, `patch_dim` values each).
std::vector<std::vector<float>> image_patches(const fenmoor::Image& image);

// A turn's content as tokens, its patch positions counted within the content.
fenmoor::TokenizedTurn tokenize_turn(const ServedModel& model, const fenmoor::Turn& turn);

using WeightedTurn = std::pair<fenmoor::TokenizedTurn, fenmoor::TurnWeight>;

// The thread as one token sequence with a training weight per token: markers weigh 0; a turn's
// content and end token follow its TurnWeight (PerToken: `mult` each; LastToken: `mult` on the
// end token only; Normalized: `mult / n` on each of the n content and end tokens). A template
// that puts a system turn first when the thread has none (SmolLM2's) gets it, unweighted.
// Patch positions are counted within the whole sequence. Throws std::invalid_argument for an
// inconsistent tokenized turn.
fenmoor::SerializedThread serialize(const ServedModel& model, std::span<const WeightedTurn> turns);

// The prompt of a chat completion: the serialized turns, then the assistant's opening markers.
fenmoor::SerializedThread chat_prompt(const ServedModel& model, std::span<const fenmoor::TokenizedTurn> turns);

// 1 for each token of an assistant turn's content and its end-of-turn token, 0 elsewhere: what a
// serialized thread trains by default, found again from the tokens alone.
std::vector<float> assistant_tokens(const ServedModel& model, std::span<const std::uint32_t> tokens);

// Per-token rewards of tokenize(text) from one reward per character (code point; each invalid
// byte counts as one character): a character's reward goes to the token holding its last byte,
// summed when a token holds several; the reward of a character whose last byte the vocabulary
// lacks (the tokenizer leaves such bytes out) goes to no token. Throws std::invalid_argument
// when the counts differ.
std::vector<float> char_to_token_rewards(const ServedModel& model, std::string_view text,
                                         std::span<const float> char_rewards);

}  // namespace orvel_local
