// Training state of one model: the gradient accumulated by train requests and an AdamW optimiser.
//
// train() adds the gradient of one request's loss (losses.hpp) to the accumulated gradient g: the
// gradients of the requests since the last step are summed, as repeated backward passes would.
//
// step(), with t = the number of steps this optimiser has taken, this one included:
//   norm = ||g||_2 over every parameter (reported as grad_norm, before clipping)
//   g   <- g * max_grad_norm / norm        when max_grad_norm > 0 and norm > max_grad_norm
//   w   <- w * (1 - lr * wd)               decoupled weight decay, on every parameter
//   m   <- beta1 m + (1 - beta1) g
//   v   <- beta2 v + (1 - beta2) g^2
//   w   <- w - lr * (m / (1 - beta1^t)) / (sqrt(v / (1 - beta2^t)) + eps)
// then g is cleared. A step without a train request before it applies a zero gradient (the
// moments decay, the weights decay). The step number of the request is reported, not used: bias
// correction counts the steps taken.
//
// Metrics of a step: loss = mean of the request losses accumulated into it (0 when there were
// none), grad_norm, lr, step, num_tokens and num_samples summed over those requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fenmoor/requests.hpp"
#include "quillet/result.hpp"
#include "service/model/losses.hpp"
#include "service/model/weights.hpp"

namespace orvel_local::model {

struct AdamWSettings {
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
};

struct StepMetrics {
  double loss = 0;
  double grad_norm = 0;
  float lr = 0;
  std::uint64_t step = 0;
  std::size_t num_tokens = 0;
  std::size_t num_samples = 0;
};

// {"loss":..,"grad_norm":..,"lr":..,"step":..,"num_tokens":..,"num_samples":..}; lr is written as
// the shortest decimal of the float the step received.
std::string metrics_json(const StepMetrics& metrics);

class Optimizer {
 public:
  explicit Optimizer(AdamWSettings settings = {});

  // Accumulates the request's gradient; an invalid request changes nothing.
  quillet::Result<LossOutcome, std::string> train(const Weights& weights, bool has_value_head,
                                                  const fenmoor::TrainRequest& request);

  // Applies the accumulated gradient to `weights` and clears it. Invalid settings (a negative or
  // non-finite lr, wd or max_grad_norm) change nothing. A non-finite gradient norm or an update
  // that would make a weight non-finite is an error too; it leaves the weights and moments as
  // they were and drops the accumulated gradient, which no step could use.
  quillet::Result<StepMetrics, std::string> step(Weights& weights, const fenmoor::OptimStep& request);

  const Gradient& gradient() const { return gradient_; }
  std::span<const double> first_moment() const { return m_; }
  std::span<const double> second_moment() const { return v_; }
  std::uint64_t steps_taken() const { return steps_taken_; }

 private:
  void clear_gradient();

  AdamWSettings settings_;
  Gradient gradient_;
  std::vector<double> m_;
  std::vector<double> v_;
  std::uint64_t steps_taken_ = 0;
  // Since the last step:
  double loss_sum_ = 0;
  std::size_t requests_ = 0;
  std::size_t tokens_ = 0;
  std::size_t samples_ = 0;
};

}  // namespace orvel_local::model
