// The formulas of training.hpp as tensor expressions over lp or V, in double precision, on what
// read_loss gathered. Each reads only the entries it uses (index_select), so an ignored entry
// gets a zero gradient whatever it holds, and a loss with W = 0 is an empty sum: 0, still on
// the graph, with a zero gradient.
#include "service/engine/detail/losses.hpp"

#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvel_engine {

namespace {

at::Tensor constants(const std::vector<double>& values, const at::Tensor& like) {
  return at::tensor(values, at::TensorOptions().dtype(at::kDouble).device(like.device()));
}

// Entries `positions` of a 1-D output, as doubles.
at::Tensor entries(const at::Tensor& output, const std::vector<std::int64_t>& positions) {
  auto index = at::tensor(positions, at::TensorOptions().dtype(at::kLong).device(output.device()));
  return output.index_select(0, index).to(at::kDouble);
}

// softplus(x) = log(1 + e^x), through log sigma, which is stable at both ends and has the exact
// gradient sigma(x) (at 0 too, where max(x, 0) + log1p(e^-|x|) would have 0).
at::Tensor log1p_exp(const at::Tensor& x) { return -at::log_sigmoid(-x); }

at::Tensor weighted_sum(const CheckedLoss& c, const at::Tensor& terms) {
  return (constants(c.shares, terms) * terms).sum();
}

at::Tensor cross_entropy(const CheckedLoss& c, const at::Tensor& lp) { return weighted_sum(c, -entries(lp, c.positions)); }

// min(r A, clip(r, 1-eps, 1+eps) A) with r = exp(lp - old). Where the clipped term is strictly the
// smaller one, clip has saturated and passes no gradient, so neither does min. Where the two are
// equal (r inside the range), min splits the gradient between two equal derivatives.
at::Tensor clipped_surrogate(const CheckedLoss& c, const at::Tensor& logprobs) {
  auto ratio = (logprobs - constants(c.trajectory_logprobs, logprobs)).exp();
  auto advantages = constants(c.advantages, logprobs);
  return at::minimum(ratio * advantages, ratio.clamp(1 - c.clip_range, 1 + c.clip_range) * advantages);
}

at::Tensor ppo(const CheckedLoss& c, const at::Tensor& lp) {
  return weighted_sum(c, -clipped_surrogate(c, entries(lp, c.positions)));
}

at::Tensor grpo(const CheckedLoss& c, const at::Tensor& lp) {
  auto logprobs = entries(lp, c.positions);
  auto gap = constants(c.reference_logprobs, logprobs) - logprobs;
  auto kl = gap.exp() - gap - 1;
  return weighted_sum(c, -clipped_surrogate(c, logprobs) + c.kl_beta * kl);
}

// max((V - R)^2, (Vc - R)^2): as with min above, the clipped error is strictly the larger one only
// where clip has saturated.
at::Tensor clipped_value_regression(const CheckedLoss& c, const at::Tensor& values) {
  auto value = entries(values, c.positions);
  auto returns = constants(c.returns, value);
  auto initial = constants(c.initial_values, value);
  auto error = value - returns;
  auto clipped_error = initial + (value - initial).clamp(-c.clip_range, c.clip_range) - returns;
  return weighted_sum(c, at::maximum(error.square(), clipped_error.square()));
}

at::Tensor value_regression(const CheckedLoss& c, const at::Tensor& values) {
  auto value = entries(values, c.positions);
  return weighted_sum(c, (value - constants(c.target_values, value)).square());
}

at::Tensor ranking(const CheckedLoss& c, const at::Tensor& values) {
  return weighted_sum(c, log1p_exp(entries(values, c.rejected) - entries(values, c.preferred)));
}

at::Tensor dpo(const CheckedLoss& c, const at::Tensor& lp) {
  auto pairs = std::int64_t(c.shares.size());
  auto slots = at::tensor(c.completion_slot, at::TensorOptions().dtype(at::kLong).device(lp.device()));
  auto sums = at::zeros({2 * pairs}, at::TensorOptions().dtype(at::kDouble).device(lp.device()))
                  .index_add(0, slots, entries(lp, c.completion))
                  .view({pairs, 2});
  auto bad = sums.select(1, 0) - constants(c.ref_bad_logprobs, lp);
  auto good = sums.select(1, 1) - constants(c.ref_good_logprobs, lp);
  return weighted_sum(c, log1p_exp(-c.beta * (good - bad)));
}

at::Tensor formula(const CheckedLoss& c, const at::Tensor& output) {
  switch (c.formula) {
    case Formula::cross_entropy: return cross_entropy(c, output);
    case Formula::ppo: return ppo(c, output);
    case Formula::grpo: return grpo(c, output);
    case Formula::clipped_value_regression: return clipped_value_regression(c, output);
    case Formula::value_regression: return value_regression(c, output);
    case Formula::ranking: return ranking(c, output);
    case Formula::dpo: return dpo(c, output);
  }
  throw std::logic_error("unknown formula");
}

void check_shape(const at::Tensor& output, const char* name, std::size_t length) {
  if (!output.defined() || output.dim() != 1 || output.size(0) != std::int64_t(length))
    throw std::logic_error(std::string("the loss needs ") + name + " as a 1-D tensor of " + std::to_string(length) +
                           " entries");
}

}  // namespace

at::Tensor loss(const LossInput& input, const at::Tensor& lp, const at::Tensor& values, LossCounts& counts) {
  CheckedLoss checked = read_loss(input, values.defined());
  if (checked.reads_values)
    check_shape(values, "values", input.tokens);
  else
    check_shape(lp, "lp", input.tokens - 1);
  at::Tensor result = formula(checked, checked.reads_values ? values : lp);
  if (!std::isfinite(result.item<double>()))
    throw std::invalid_argument(input.loss + ": the loss or its gradient is not finite");
  counts = checked.counts;
  return result;
}

}  // namespace orvel_engine
