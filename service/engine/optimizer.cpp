// The optimiser of detail/optimizer.hpp. libtorch's AdamW updates weights and moments in place, so
// a refused step must be known before it runs: check_update() works out every parameter's would-be
// moments and weight out of place, with the very operations AdamW::step performs (so the values
// match bit for bit), one parameter at a time, and only then does apply() let AdamW run. That
// costs a second pass over the update and a few temporaries the size of one parameter at a time,
// where a snapshot to roll back would copy every weight and both moments.
#include "service/engine/detail/optimizer.hpp"

#include <ATen/ATen.h>
#include <torch/csrc/autograd/autograd.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvel_engine {

namespace {

using torch::optim::AdamWOptions;
using torch::optim::AdamWParamState;

bool all_finite(const at::Tensor& t) { return at::isfinite(t).all().item<bool>(); }

std::int64_t first_non_finite(const at::Tensor& t) {
  return at::isfinite(t).logical_not().reshape({-1}).nonzero()[0][0].item<std::int64_t>();
}

// Whether x keeps a finite value in the tensor's type. torch refuses (throws) to apply a scalar
// beyond that range, and the weights it would scale could not stay finite.
bool fits(double x, const at::Tensor& like) {
  return all_finite(at::scalar_tensor(x, at::kDouble).to(like.scalar_type()));
}

std::optional<std::string> settings_error(const StepSettings& settings) {
  for (auto [name, value] : {std::pair{"lr", settings.lr}, std::pair{"wd", settings.wd},
                             std::pair{"max_grad_norm", settings.max_grad_norm}}) {
    if (!std::isfinite(value)) return std::string(name) + " is not finite";
    if (value < 0) return std::string(name) + " is negative";
  }
  return std::nullopt;
}

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

}  // namespace

Optimizer::Optimizer(std::vector<torch::Tensor> parameters)
    : parameters_(parameters), adamw_(std::move(parameters), AdamWOptions(0.0).weight_decay(0.0)) {}

// torch::autograd::grad rather than backward: the new gradient is held apart until it is known
// to be finite. The sums are fresh tensors, so .grad never aliases a gradient autograd handed out
// (which may be an expanded view, or shared between parameters) and may be changed in place.
void Optimizer::accumulate(const LossInput& input, const torch::Tensor& loss, const LossCounts& counts) {
  const double value = loss.item<double>();
  auto gradients = torch::autograd::grad({loss}, parameters_, {}, c10::nullopt, false, /*allow_unused=*/true);
  torch::NoGradGuard no_grad;
  bool finite = std::isfinite(value);
  for (std::size_t i = 0; finite && i < gradients.size(); ++i) {
    if (!gradients[i].defined()) continue;
    const auto& held = parameters_[i].grad();
    gradients[i] = held.defined() ? held + gradients[i] : gradients[i].clone(at::MemoryFormat::Contiguous);
    finite = all_finite(gradients[i]);
  }
  if (!finite) refuse(input.loss + ": the loss or its gradient is not finite");
  for (std::size_t i = 0; i < gradients.size(); ++i)
    if (gradients[i].defined()) parameters_[i].mutable_grad() = std::move(gradients[i]);
  loss_sum_ += value;
  ++requests_;
  tokens_ += counts.tokens;
  samples_ += counts.samples;
}

StepMetrics Optimizer::step(const StepSettings& settings) {
  if (auto error = settings_error(settings)) refuse(*error);
  const double norm = gradient_norm();
  if (!std::isfinite(norm)) refuse("the accumulated gradient is not finite; the step was not applied");
  const double mean_loss = requests_ > 0 ? loss_sum_ / double(requests_) : 0.0;
  if (!std::isfinite(mean_loss)) refuse("the accumulated loss is not finite; the step was not applied");
  const double limit = settings.max_grad_norm;
  const double scale = limit > 0 && norm > limit ? limit / norm : 1.0;

  check_update(settings, scale);
  apply(settings, scale);
  ++steps_taken_;
  StepMetrics metrics;
  metrics.loss = mean_loss;
  metrics.grad_norm = norm;
  metrics.lr = settings.lr;
  metrics.step = settings.step;
  metrics.num_tokens = tokens_;
  metrics.num_samples = samples_;
  clear_gradient();
  return metrics;
}

// In double: the norm of float gradients cannot overflow there.
double Optimizer::gradient_norm() const {
  torch::NoGradGuard no_grad;
  double squares = 0;
  for (const auto& p : parameters_) {
    if (!p.grad().defined()) continue;
    double norm = at::linalg_vector_norm(p.grad(), 2, c10::nullopt, false, at::kDouble).item<double>();
    squares += norm * norm;
  }
  return std::sqrt(squares);
}

// AdamW::step, out of place: see the file comment.
void Optimizer::check_update(const StepSettings& settings, double scale) const {
  torch::NoGradGuard no_grad;
  const auto& options = static_cast<const AdamWOptions&>(adamw_.param_groups().front().options());
  const auto [beta1, beta2] = options.betas();
  const double lr = settings.lr;
  const double wd = settings.wd;
  std::int64_t offset = 0;  // of the parameter's first weight among all the weights
  for (const auto& p : parameters_) {
    at::Tensor g = p.grad().defined() ? p.grad() : at::zeros_like(p);
    if (scale != 1.0) g = g.mul(scale);
    auto found = adamw_.state().find(c10::guts::to_string(p.unsafeGetTensorImpl()));
    const auto* state = found == adamw_.state().end() ? nullptr : static_cast<const AdamWParamState*>(found->second.get());
    const std::int64_t t = (state ? state->step() : 0) + 1;
    const double decay = 1 - lr * wd;
    const double step_size = lr / (1 - std::pow(beta1, t));
    if ((wd != 0 && !fits(decay, p)) || !fits(step_size, p))
      refuse("the update makes weight " + std::to_string(offset) + " non-finite; it was not applied");
    at::Tensor m = state ? state->exp_avg().mul(beta1) : at::zeros_like(p).mul_(beta1);
    at::Tensor v = state ? state->exp_avg_sq().mul(beta2) : at::zeros_like(p).mul_(beta2);
    m.add_(g, 1 - beta1);
    v.addcmul_(g, g, 1 - beta2);
    at::Tensor denominator = (v.sqrt() / std::sqrt(1 - std::pow(beta2, t))).add_(options.eps());
    at::Tensor w = wd != 0 ? p.mul(decay) : p.clone();
    w.addcdiv_(m, denominator, -step_size);
    if (!all_finite(w))
      refuse("the update makes weight " + std::to_string(offset + first_non_finite(w)) + " non-finite; it was not applied");
    if (!all_finite(m) || !all_finite(v))
      refuse("the update makes a moment of weight " +
             std::to_string(offset + first_non_finite(all_finite(m) ? v : m)) + " non-finite; it was not applied");
    offset += p.numel();
  }
}

void Optimizer::apply(const StepSettings& settings, double scale) {
  torch::NoGradGuard no_grad;
  for (auto& p : parameters_) {
    auto& g = p.mutable_grad();
    if (!g.defined())
      g = at::zeros_like(p);  // AdamW skips a parameter without a gradient; a zero one decays it
    else if (scale != 1.0)
      g.mul_(scale);
  }
  auto& options = static_cast<AdamWOptions&>(adamw_.param_groups().front().options());
  options.lr(settings.lr);
  options.weight_decay(settings.wd);
  adamw_.step();
}

void Optimizer::clear_gradient() {
  for (auto& p : parameters_) p.mutable_grad() = at::Tensor();
  loss_sum_ = 0;
  requests_ = 0;
  tokens_ = 0;
  samples_ = 0;
}

}  // namespace orvel_engine
