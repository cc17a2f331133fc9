/*
 * Reads next-token log-probabilities, raw logits and running value scores out of the weights in
 * one left-to-right walk over the tokens, leaving the weights unchanged.
 */
#include "service/model/model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvel_local::model {

void log_softmax(std::span<const float> row, std::span<float> out) {
  // Taking the largest logit off first keeps the exponents of finite logits at or below 0, so the
  // sum cannot overflow or reach zero: {1000, 1000} sums to 2 and gives about -0.693 twice. The
  // row must not be empty.
  const float top = *std::max_element(row.begin(), row.end());
  double sum = 0.0;
  for (float logit : row) sum += std::exp(static_cast<double>(logit - top));
  const auto shift = static_cast<float>(std::log(sum)) + top;
  for (std::size_t i = 0; i < row.size(); ++i) out[i] = row[i] - shift;
}

std::vector<float> logprobs(const Weights& weights, std::span<const std::uint32_t> tokens) {
  std::vector<float> out;
  // Without this return, size() - 1 below would wrap around for an empty list.
  if (tokens.size() < 2) return out;
  out.reserve(tokens.size() - 1);
  std::vector<float> row(vocab_size);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    log_softmax(weights.logits_row(tokens[i - 1]), row);
    out.push_back(row[tokens[i]]);
  }
  return out;
}

std::vector<float> scores(const Weights& weights, std::span<const std::uint32_t> tokens) {
  std::vector<float> out;
  out.reserve(tokens.size());
  std::array<double, embed_dim> sum{};
  const auto head = weights.head();
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const auto embedding = weights.embedding(tokens[k]);
    double value = 0.0;
    for (std::size_t d = 0; d < embed_dim; ++d) {
      // The running sum spares each position a new pass over the earlier tokens; dividing by k + 1
      // makes it their mean.
      sum[d] += embedding[d];
      value += head[d] * (sum[d] / static_cast<double>(k + 1));
    }
    out.push_back(static_cast<float>(value) + weights.bias());
  }
  return out;
}

std::vector<float> logits(const Weights& weights, std::span<const std::uint32_t> tokens) {
  std::vector<float> out;
  out.reserve(tokens.size() * vocab_size);
  for (std::uint32_t token : tokens) {
    const auto row = weights.logits_row(token);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace orvel_local::model
