// Pieces of a model instance that the inference and training files share.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/ATen.h>

#include "service/engine/detail/network.hpp"

namespace orvel_engine {

// A linear value head on the final hidden state: values = hidden . weight + bias.
struct ScalarHead {
  at::Tensor weight;  // [hidden]
  at::Tensor bias;    // [1]
  at::Tensor values(const at::Tensor& hidden) const;
};

// Throws std::invalid_argument naming the first token outside the model's vocabulary.
void check_vocabulary(const std::vector<std::uint32_t>& tokens, const ModelConfig& config);

// log p(tokens[k] | ..) for k = 1..n-1 from the hidden states of `tokens`: [n - 1].
at::Tensor predicted_logprobs(const Network& network, const at::Tensor& hidden, const at::Tensor& tokens);

}  // namespace orvel_engine
