// The losses of training.hpp as tensor expressions over the model's outputs, so that autograd
// gives their gradients. Reading and checking a request (training.cpp) is kept apart from the
// formulas (losses.cpp): the service refuses an invalid request before it runs the model.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/engine/training.hpp"

namespace orvel_engine {

// The loss of one train request, built on the model's outputs for its tokens:
//   lp      1-D, n-1 entries, entry j = log p(t_{j+1} | ...); entries in front of a sample's first
//           token are ignored, whatever they hold
//   values  1-D, n entries, V_k; undefined when the model has no value head
// Answers a 0-d double tensor whose gradient reaches lp or values, and fills `counts`. Throws
// std::invalid_argument with the refusal text (check()) for an invalid request, or with
// "<loss>: the loss or its gradient is not finite" when the loss comes out non-finite. Throws
// std::logic_error when lp or values do not have the shape the request needs.
at::Tensor loss(const LossInput& input, const at::Tensor& lp, const at::Tensor& values, LossCounts& counts);

// ---- what the formulas read, once checked (training.cpp) ----------------------------------------

enum class Formula { cross_entropy, ppo, grpo, clipped_value_regression, value_regression, ranking, dpo };

struct CheckedLoss {
  Formula formula = Formula::cross_entropy;
  bool reads_values = false;  // V rather than lp
  LossCounts counts;

  // The weighted sums: the positions read with w > 0 (shifted entries for lp, token positions for
  // V) and each one's share w / W; the per-position arguments below are gathered at them. For
  // ranking each pair's share is 1 / pairs, for DPO each weighted pair's u / sum u.
  std::vector<std::int64_t> positions;
  std::vector<double> shares;
  std::vector<double> trajectory_logprobs;
  std::vector<double> advantages;
  std::vector<double> reference_logprobs;
  std::vector<double> returns;
  std::vector<double> initial_values;
  std::vector<double> target_values;
  double clip_range = 0;
  double kl_beta = 0;

  // Ranking: the scored position of each pair's rejected and preferred sample.
  std::vector<std::int64_t> rejected;
  std::vector<std::int64_t> preferred;

  // DPO, over the pairs with weight only: the shifted entries of every completion and, for each,
  // its slot: 2q for the rejected sample of the q-th such pair, 2q + 1 for the preferred one.
  std::vector<std::int64_t> completion;
  std::vector<std::int64_t> completion_slot;
  std::vector<double> ref_good_logprobs;
  std::vector<double> ref_bad_logprobs;
  double beta = 0;
};

// Reads and checks the request; throws std::invalid_argument with the refusal text.
CheckedLoss read_loss(const LossInput& input, bool has_value_head);

}  // namespace orvel_engine
