// What the service hands the engine to train a model, as plain values: a train request's loss and
// its arguments, an optimiser step's settings, and the metrics a step reports. No torch type
// appears here, so the C++20 service can read a request, refuse it before running the model and
// write the metrics of a step.
//
// The losses (engine/detail/losses.hpp), with n tokens t_0 .. t_{n-1} split into samples by
// cum_lens = [c_0 = 0, c_1, ..., c_S = n] (sample i covers positions c_i .. c_{i+1}-1; nothing
// crosses a sample boundary), read the model's
//   lp_k   log p(t_k | the sample's tokens before k), for every position k that is not the first
//          of its sample (the "predicted" positions)
//   V_k    the value head at position k, for every position of every sample
//
// Lists that belong to predicted tokens are "shifted": length n-1, entry j belongs to token j+1.
// The entry in front of a sample's first token (j = c_i - 1, i >= 1) has no prediction and is
// ignored. Lists that belong to values have length n, entry k belongs to position k.
//
// Weights w (loss_target) are finite and >= 0. W = sum of w over the positions a loss reads. A
// weighted loss whose W is 0 is 0 and has no gradient. `tokens` in LossCounts counts the
// positions with w > 0 (the scored positions for ranking, the completion tokens for DPO).
// sigma is the logistic function, softplus(x) = log(1 + e^x) = -log sigma(-x).
//
// "tessel.loss/cross_entropy_loss"   loss_target: shifted weights
//     L = sum_k w_k * (-lp_k) / W
// "tessel.loss/ppo_loss"   loss_target: shifted weights; trajectory_logprobs (old_k), advantages
//     (A_k): shifted Floats; clip_range (eps >= 0): Float
//     r_k = exp(lp_k - old_k)
//     L = -sum_k w_k * min(r_k A_k, clip(r_k, 1-eps, 1+eps) A_k) / W
//     (where the clipped term is the smaller one, the token has no gradient)
// "tessel.loss/grpo_loss"   as ppo_loss, plus reference_logprobs (ref_k): shifted Floats, and
//     kl_beta (beta >= 0): Float
//     KL_k = exp(ref_k - lp_k) - (ref_k - lp_k) - 1
//     L = sum_k w_k * (-min(r_k A_k, clip(r_k, 1-eps, 1+eps) A_k) + beta KL_k) / W
// "tessel.loss/tr_mse_loss"   (value head) loss_target: weights per position; returns (R_k),
//     initial_values (V0_k): Floats of length n; clip_range (eps >= 0): Float
//     Vc_k = V0_k + clip(V_k - V0_k, -eps, eps)
//     L = sum_k w_k * max((V_k - R_k)^2, (Vc_k - R_k)^2) / W
// "tessel.loss/mse_loss_no_mask", "tessel.cookbook.utils.loss/mse_loss"   (value head)
//     loss_target: weights per position; target_value (y_k): Floats of length n
//     L = sum_k w_k * (V_k - y_k)^2 / W
// "tessel.loss/ranking_loss"   (value head) samples come in pairs (rejected, preferred);
//     loss_target: weights per position. Each sample is scored by its value at its last position
//     with w > 0 (a sample without one is an error); the weights only select that position.
//     L = sum_pairs softplus(V_rejected - V_preferred) / pairs
// "tessel.loss/dpo_loss"   samples come in pairs (rejected, preferred); loss_target: one weight
//     per pair (u_p); ref_good_logprobs, ref_bad_logprobs: Floats, one per pair;
//     completion_lens: Ints, two per pair (rejected count, preferred count); beta > 0: Float.
//     The completion of a sample is the tokens it trains: with completion_weights, its predicted
//     tokens whose weight there is > 0 (as many as completion_lens[i], at least one); without,
//     its last completion_lens[i] predicted tokens (at least one, at most all of them). Its
//     log-probability is the sum of their lp_k.
//     z_p = (lp_good - ref_good) - (lp_bad - ref_bad)
//     L = sum_p u_p * softplus(-beta z_p) / sum_p u_p
//
// Scalar arguments may come as Float or Int, lists of floats as Floats or Ints; completion_lens
// must be Ints. Arguments a loss does not read are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvel_engine {

// One argument of a loss as the request carried it: Floats, Ints, or one number (Float or Int).
using LossArgument = std::variant<std::vector<float>, std::vector<std::uint32_t>, double>;

struct LossInput {
  std::string loss;        // the loss identifier, e.g. "tessel.loss/ppo_loss"
  std::string model_tag;   // named when a value loss reaches a model without a value head
  std::size_t tokens = 0;  // n
  std::vector<std::uint32_t> cum_lens;
  std::vector<float> loss_target;
  std::map<std::string, LossArgument, std::less<>> arguments;
  // The training weights of the serialized samples, one per token (entry k for token k), when the
  // service knows them; empty otherwise. Only DPO reads them: they mark each sample's completion,
  // which otherwise is taken to be the sample's last completion_lens[i] predicted tokens.
  std::vector<float> completion_weights;
};

struct LossCounts {
  std::size_t tokens = 0;   // positions that carried weight
  std::size_t samples = 0;  // samples delimited by cum_lens
};

// The refusal text of a request no model output can make valid (an unknown loss, a value loss
// without a value head, no tokens, bad cum_lens, a missing, mis-typed, mis-sized or non-finite
// argument, ...), exactly as the loss would throw it; nullopt when the request is valid.
std::optional<std::string> check(const LossInput& input, bool has_value_head);

struct StepSettings {
  float lr = 0;
  float wd = 0;
  float max_grad_norm = 0;  // 0 turns clipping off
  std::uint64_t step = 0;   // the request's step number: reported, not used
};

struct StepMetrics {
  double loss = 0;  // mean of the request losses accumulated into the step (0 when none)
  double grad_norm = 0;
  float lr = 0;
  std::uint64_t step = 0;
  std::size_t num_tokens = 0;
  std::size_t num_samples = 0;
};

// {"loss":..,"grad_norm":..,"lr":..,"step":..,"num_tokens":..,"num_samples":..}; lr is written as
// the shortest decimal of the float the step received.
std::string metrics_json(const StepMetrics& metrics);

}  // namespace orvel_engine
