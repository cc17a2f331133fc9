/*
 * Sums the gradients of successive training requests and turns the sum into one AdamW update of
 * the weights. train() fills the gradient together with the loss, request, token and sample
 * counters, and step() consumes and resets them as one unit. The moments and the count of steps
 * taken outlive a step. step() builds the new state in separate buffers and commits it at the end,
 * so a failed update leaves the weights and moments intact.
 */
#include "service/model/optimizer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvel_local::model {

namespace {

// The double nearest the float's shortest decimal: 0.001f becomes 0.001, not 0.0010000000474974513.
double decimal_of(float value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

// Returns true when a setting is bad. The && chain stops at the first failure, so the error names
// lr before wd before max_grad_norm.
bool settings_error(const fenmoor::OptimStep& request, std::string& error) {
  auto check = [&](const char* name, float value) {
    if (!std::isfinite(value))
      error = std::string(name) + " is not finite";
    else if (value < 0)
      error = std::string(name) + " is negative";
    return error.empty();
  };
  return !(check("lr", request.lr) && check("wd", request.wd) && check("max_grad_norm", request.max_grad_norm));
}

}  // namespace

std::string metrics_json(const StepMetrics& metrics) {
  nlohmann::ordered_json out = {
      {"loss", metrics.loss},
      {"grad_norm", metrics.grad_norm},
      {"lr", decimal_of(metrics.lr)},
      {"step", metrics.step},
      {"num_tokens", metrics.num_tokens},
      {"num_samples", metrics.num_samples},
  };
  return out.dump();
}

Optimizer::Optimizer(AdamWSettings settings)
    : settings_(settings), m_(Weights::parameter_count, 0.0), v_(Weights::parameter_count, 0.0) {}

quillet::Result<LossOutcome, std::string> Optimizer::train(const Weights& weights, bool has_value_head,
                                                           const fenmoor::TrainRequest& request) {
  auto outcome = accumulate_loss(weights, has_value_head, request, gradient_);
  // Totals move only along with the gradient, so a refused request cannot skew the mean loss or
  // the counts.
  if (outcome) {
    loss_sum_ += outcome->loss;
    ++requests_;
    tokens_ += outcome->tokens;
    samples_ += outcome->samples;
  }
  return outcome;
}

quillet::Result<StepMetrics, std::string> Optimizer::step(Weights& weights, const fenmoor::OptimStep& request) {
  std::string error;
  // This return comes before any clearing, so the accumulated gradient survives and the step can
  // be repeated with valid settings.
  if (settings_error(request, error)) return error;

  const auto& g = gradient_.values;
  double squares = 0;
  for (float x : g) squares += double(x) * double(x);
  double norm = std::sqrt(squares);
  if (!std::isfinite(norm)) {
    clear_gradient();
    return std::string("the accumulated gradient is not finite; it was dropped");
  }
  const double mean_loss = requests_ > 0 ? loss_sum_ / double(requests_) : 0.0;
  if (!std::isfinite(mean_loss)) {
    clear_gradient();
    return std::string("the accumulated loss is not finite; the gradient was dropped");
  }
  // With norm 10 and max_grad_norm 2.5 the scale is 0.25; a limit of 0 turns clipping off.
  double scale = request.max_grad_norm > 0 && norm > request.max_grad_norm ? request.max_grad_norm / norm : 1.0;

  const double lr = request.lr;
  const double decay = 1 - lr * double(request.wd);
  const double t = double(steps_taken_ + 1);
  const double first_correction = 1 - std::pow(settings_.beta1, t);
  const double second_correction = 1 - std::pow(settings_.beta2, t);
  std::vector<double> m(m_.size());
  std::vector<double> v(v_.size());
  std::vector<float> updated(weights.values.size());
  for (std::size_t i = 0; i < updated.size(); ++i) {
    double gi = double(g[i]) * scale;
    m[i] = settings_.beta1 * m_[i] + (1 - settings_.beta1) * gi;
    v[i] = settings_.beta2 * v_[i] + (1 - settings_.beta2) * gi * gi;
    // On the first step with the default betas, gi = 0.5 gives m = 0.05 and v = 0.00025, corrected
    // to 0.5 and 0.25, so adam is about 1 and the weight moves by about lr.
    double adam = (m[i] / first_correction) / (std::sqrt(v[i] / second_correction) + settings_.eps);
    double w = double(weights.values[i]) * decay - lr * adam;
    // The negated comparison also catches NaN, and it rejects doubles too large for the cast to
    // float below.
    if (!(std::abs(w) <= std::numeric_limits<float>::max())) {
      clear_gradient();
      return "the update makes weight " + std::to_string(i) + " non-finite; it was not applied";
    }
    updated[i] = static_cast<float>(w);
  }

  weights.values = std::move(updated);
  m_ = std::move(m);
  v_ = std::move(v);
  ++steps_taken_;
  StepMetrics metrics{
      .loss = mean_loss,
      .grad_norm = norm,
      .lr = request.lr,
      .step = request.step,
      .num_tokens = tokens_,
      .num_samples = samples_,
  };
  // Must follow the filling of metrics, because it zeroes tokens_ and samples_.
  clear_gradient();
  return metrics;
}

void Optimizer::clear_gradient() {
  gradient_ = Gradient{};
  loss_sum_ = 0;
  requests_ = 0;
  tokens_ = 0;
  samples_ = 0;
}

}  // namespace orvel_local::model
