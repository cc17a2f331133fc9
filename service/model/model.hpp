// The forward pass of orvel-local's model (weights.hpp): the bigram language model and the
// scalar value head. Patch vectors are not read: an image patch is a token like any other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "service/model/weights.hpp"

namespace orvel_local::model {

// out = log_softmax(row); both vocab_size long.
void log_softmax(std::span<const float> row, std::span<float> out);

// Log-probabilities of tokens[1..n-1], each given the token before it: n-1 values.
std::vector<float> logprobs(const Weights& weights, std::span<const std::uint32_t> tokens);

// The value head at every position: n values; position k reads the mean embedding of
// tokens[0..k].
std::vector<float> scores(const Weights& weights, std::span<const std::uint32_t> tokens);

// The next-token logits after every position: n rows of vocab_size, row after row.
std::vector<float> logits(const Weights& weights, std::span<const std::uint32_t> tokens);

}  // namespace orvel_local::model
