// The losses orvel-local trains with, each with its exact gradient.
//
// A TrainRequest holds tokens t_0 .. t_{n-1}, split into samples by cum_lens = [c_0 = 0, c_1, ...,
// c_S = n]: sample i covers positions c_i .. c_{i+1}-1. Nothing crosses a sample boundary.
//
// The model (weights.hpp):
//   policy  lp_k = log_softmax(bigram row t_{k-1})[t_k]   for every position k that is not the
//           first of its sample ("predicted" positions)
//   value   V_k = head . mean(embed[t_{c_i}], ..., embed[t_k]) + bias   for every position k of
//           sample i
//
// Lists that belong to predicted tokens are "shifted": length n-1, entry j belongs to token j+1.
// The entry in front of a sample's first token (j = c_i - 1, i >= 1) has no prediction and is
// ignored. Lists that belong to values have length n, entry k belongs to position k.
//
// Weights w (loss_target) are finite and >= 0. W = sum of w over the positions a loss reads. A
// weighted loss whose W is 0 is 0 and has no gradient. `tokens` in the outcome counts the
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
//     The completion of a sample is its last completion_lens[i] predicted tokens (at least one,
//     at most all of them); its log-probability is the sum of their lp_k.
//     z_p = (lp_good - ref_good) - (lp_bad - ref_bad)
//     L = sum_p u_p * softplus(-beta z_p) / sum_p u_p
//
// Scalar arguments may come as Float or Int, lists of floats as Floats or Ints; completion_lens
// must be Ints. Arguments a loss does not read are ignored.
#pragma once

#include <cstddef>
#include <string>

#include "fenmoor/requests.hpp"
#include "quillet/result.hpp"
#include "service/model/weights.hpp"

namespace orvel_local::model {

struct LossOutcome {
  double loss = 0;
  std::size_t tokens = 0;   // positions that carried weight
  std::size_t samples = 0;  // samples delimited by cum_lens
};

// Computes the loss the request names and adds its gradient to `into`. An invalid request (a
// missing or mis-sized argument, bad cum_lens, an unknown loss, a value loss on a model without
// a value head, a non-finite number, a token outside the vocabulary), or a loss or gradient
// that comes out non-finite, answers an error text and leaves `into` as it was.
quillet::Result<LossOutcome, std::string> accumulate_loss(const Weights& weights, bool has_value_head,
                                                          const fenmoor::TrainRequest& request, Gradient& into);

}  // namespace orvel_local::model
