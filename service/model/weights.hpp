// The small language model orvel-local serves: its vocabulary and its trainable weights.
//
// The vocabulary is byte-level: ids 0-255 are the UTF-8 bytes of the text, followed by a few
// special tokens. The model is a bigram language model (one row of next-token logits per
// previous token) plus a scalar value head that reads a bag of the prefix: the value at
// position k is  head . mean(embed[t_0], ..., embed[t_k]) + bias.
//
// Every weight is trainable. The layout is fixed so that the loss code, the optimiser and the
// save format all address the same flat parameter vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel_local::model {

// ---- vocabulary ---------------------------------------------------------------------------------

inline constexpr std::uint32_t byte_tokens = 256;
inline constexpr std::uint32_t token_begin = 256;         // first token of every serialized thread
inline constexpr std::uint32_t token_end_of_turn = 257;   // closes every turn; ends a generation
inline constexpr std::uint32_t token_system = 258;        // role markers, one per known role
inline constexpr std::uint32_t token_user = 259;
inline constexpr std::uint32_t token_assistant = 260;
inline constexpr std::uint32_t token_tool = 261;
inline constexpr std::uint32_t token_other_role = 262;    // any other role: marker, role name bytes, ':'
inline constexpr std::uint32_t token_image_patch = 263;   // one per image patch
inline constexpr std::uint32_t vocab_size = 264;

inline constexpr bool is_special(std::uint32_t token) { return token >= byte_tokens && token < vocab_size; }

// ---- weights ------------------------------------------------------------------------------------

inline constexpr std::size_t embed_dim = 16;

// All parameters in one flat vector, in this order:
//   bigram  vocab_size x vocab_size   logits of the next token given the previous one (row = previous)
//   embed   vocab_size x embed_dim    token features read by the value head
//   head    embed_dim                 value head weights
//   bias    1                         value head bias
struct Weights {
  static constexpr std::size_t bigram_offset = 0;
  static constexpr std::size_t bigram_size = std::size_t(vocab_size) * vocab_size;
  static constexpr std::size_t embed_offset = bigram_offset + bigram_size;
  static constexpr std::size_t embed_size = std::size_t(vocab_size) * embed_dim;
  static constexpr std::size_t head_offset = embed_offset + embed_size;
  static constexpr std::size_t bias_offset = head_offset + embed_dim;
  static constexpr std::size_t parameter_count = bias_offset + 1;

  std::vector<float> values = std::vector<float>(parameter_count, 0.0f);

  std::span<float> logits_row(std::uint32_t previous) {
    return {values.data() + bigram_offset + std::size_t(previous) * vocab_size, vocab_size};
  }
  std::span<const float> logits_row(std::uint32_t previous) const {
    return {values.data() + bigram_offset + std::size_t(previous) * vocab_size, vocab_size};
  }
  std::span<float> embedding(std::uint32_t token) {
    return {values.data() + embed_offset + std::size_t(token) * embed_dim, embed_dim};
  }
  std::span<const float> embedding(std::uint32_t token) const {
    return {values.data() + embed_offset + std::size_t(token) * embed_dim, embed_dim};
  }
  std::span<float> head() { return {values.data() + head_offset, embed_dim}; }
  std::span<const float> head() const { return {values.data() + head_offset, embed_dim}; }
  float& bias() { return values[bias_offset]; }
  float bias() const { return values[bias_offset]; }
};

// A gradient has the layout of the weights.
using Gradient = Weights;

}  // namespace orvel_local::model
