// Training state of one model: the gradient accumulated by train requests in the parameters'
// .grad, and libtorch's AdamW (beta1 0.9, beta2 0.999, eps 1e-8).
//
// accumulate() adds the gradient of one request's loss (detail/losses.hpp) to .grad: the
// gradients of the requests since the last step are summed, as repeated backward passes would.
//
// step(), with t = the number of steps this optimiser has taken, this one included:
//   norm = ||g||_2 over every parameter (reported as grad_norm, before clipping)
//   g   <- g * max_grad_norm / norm        when max_grad_norm > 0 and norm > max_grad_norm
//   w   <- w * (1 - lr * wd)               decoupled weight decay, on every parameter
//   m   <- beta1 m + (1 - beta1) g
//   v   <- beta2 v + (1 - beta2) g^2
//   w   <- w - lr * (m / (1 - beta1^t)) / (sqrt(v / (1 - beta2^t)) + eps)
// then .grad is cleared (left undefined, which counts as zero). A step without a train request
// before it applies a zero gradient (the moments decay, the weights decay). The step number of
// the settings is reported, not used: bias correction counts the steps taken.
//
// Metrics of a step: loss = mean of the request losses accumulated into it (0 when there were
// none), grad_norm, lr, step, num_tokens and num_samples summed over those requests.
#pragma once

#include <torch/optim/adamw.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/engine/training.hpp"

namespace orvel_engine {

class Optimizer {
 public:
  // `parameters`: the model's trainable tensors, leaves that require grad.
  explicit Optimizer(std::vector<torch::Tensor> parameters);

  // Adds the gradient of `loss`, what loss() answered for `input`, to the parameters' .grad, and
  // the loss and `counts` to the next step's metrics. Use it instead of loss.backward(): when the
  // loss or its gradient is not finite, or adding it would make a .grad non-finite, it throws
  // std::invalid_argument "<loss>: the loss or its gradient is not finite" and changes nothing.
  void accumulate(const LossInput& input, const torch::Tensor& loss, const LossCounts& counts);

  // Applies the accumulated gradient to the parameters and clears it. Refusals throw
  // std::invalid_argument and change nothing (weights, moments, steps taken, .grad and the
  // metrics so far are all kept): a negative or non-finite lr, wd or max_grad_norm, a gradient
  // norm or mean loss that is not finite, or an update that would make a weight or a moment
  // non-finite.
  StepMetrics step(const StepSettings& settings);

  std::uint64_t steps_taken() const { return steps_taken_; }

 private:
  double gradient_norm() const;
  void check_update(const StepSettings& settings, double scale) const;
  void apply(const StepSettings& settings, double scale);
  void clear_gradient();

  std::vector<torch::Tensor> parameters_;
  torch::optim::AdamW adamw_;
  std::uint64_t steps_taken_ = 0;
  // Since the last step:
  double loss_sum_ = 0;
  std::size_t requests_ = 0;
  std::size_t tokens_ = 0;
  std::size_t samples_ = 0;
};

}  // namespace orvel_engine
