// The engine's training maths on libtorch: every loss's autograd gradient against central
// differences of its formula, written again here in plain double arithmetic, in each regime of
// its clips, weights and samples; the refusal texts; and the AdamW step against its formula in
// doubles, its accumulation, its refusals that change nothing, and its metrics.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/autograd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/engine/detail/losses.hpp"
#include "service/engine/detail/model_parts.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/detail/optimizer.hpp"
#include "service/engine/model.hpp"
#include "service/engine/tokenizer.hpp"
#include "service/engine/training.hpp"

namespace {

using orvel_engine::Layer;
using orvel_engine::LoadedModel;
using orvel_engine::LossArgument;
using orvel_engine::LossCounts;
using orvel_engine::LossInput;
using orvel_engine::Network;
using orvel_engine::Optimizer;
using orvel_engine::StepMetrics;
using orvel_engine::StepSettings;
using orvel_engine::Tokenizer;
using orvel_engine::Weights;

// Marks entries that no formula may read. One careless use turns the whole sum into NaN and fails
// the comparison.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using Arguments = std::map<std::string, LossArgument, std::less<>>;

LossInput loss_input(std::string loss, std::vector<std::uint32_t> cum_lens, std::vector<float> target,
                     Arguments arguments = {}) {
  LossInput input;
  input.loss = std::move(loss);
  input.model_tag = "m";
  // Read before the next line moves cum_lens away. The list must not be empty, as its last entry
  // is the number of tokens.
  input.tokens = cum_lens.back();
  input.cum_lens = std::move(cum_lens);
  input.loss_target = std::move(target);
  input.arguments = std::move(arguments);
  return input;
}

std::vector<float> cycle(std::vector<float> pattern, std::size_t length) {
  std::vector<float> out;
  // Repeats the pattern to the wanted length, so {1, -0.7, 0.4} over 9 entries comes round three
  // times.
  for (std::size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

// ---- the formulas, independently ----------------------------------------------------------------

double softplus(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

const std::vector<float>& floats(const LossInput& in, const char* name) {
  // Returns a reference into the request, which therefore has to outlive its use. A missing name
  // or another type of value throws, so a badly built case is noticed at once.
  return std::get<std::vector<float>>(in.arguments.at(name));
}
double number(const LossInput& in, const char* name) { return std::get<double>(in.arguments.at(name)); }

bool starts_sample(const LossInput& in, std::size_t k) {
  // Also true for 0 and for the end of the last sample. Callers pass j + 1 for an entry j, which
  // asks whether the token this entry would predict is the first of a sample.
  return std::find(in.cum_lens.begin(), in.cum_lens.end(), k) != in.cum_lens.end();
}

// sum_j w_j f(j) / W over the entries with weight (for lp: the predicted ones); 0 when W is 0.
double weighted_mean(const LossInput& in, bool shifted, const std::function<double(std::size_t)>& term) {
  double sum = 0, total = 0;
  for (std::size_t j = 0; j < in.loss_target.size(); ++j) {
    // Skipped before the term is evaluated, so the NaN in front of a sample start is never touched
    // and its weight stays out of W. With shifted_weights over two_samples, entry 3 drops out and
    // W is 1 + 0.5 + 1 + 1 + 3 + 1 = 7.5, not 9.5.
    if (in.loss_target[j] == 0 || (shifted && starts_sample(in, j + 1))) continue;
    total += in.loss_target[j];
    sum += in.loss_target[j] * term(j);
  }
  return total == 0 ? 0 : sum / total;
}

// The shifted entries of sample i's completion.
std::vector<std::size_t> completion(const LossInput& in, std::size_t i) {
  const std::size_t begin = in.cum_lens[i], end = in.cum_lens[i + 1];
  std::vector<std::size_t> out;
  if (!in.completion_weights.empty()) {
    // Token k is predicted by entry k - 1, hence the shift. The loop starts at begin + 1 because a
    // sample's first token has nothing in front of it that predicts it.
    for (std::size_t k = begin + 1; k < end; ++k)
      if (in.completion_weights[k] > 0) out.push_back(k - 1);
  } else {
    const auto lens = std::get<std::vector<std::uint32_t>>(in.arguments.at("completion_lens"));
    // Without weights the completion is the tail of the sample. Sample 1 of two_pairs covers
    // tokens 5 to 11, so a length of 4 means tokens 8 to 11, which are entries 7 to 10.
    for (std::size_t k = end - lens[i]; k < end; ++k) out.push_back(k - 1);
  }
  return out;
}

// The expected loss, worked out with plain doubles and no tensor, so that it shares no code with
// the loss under test. A name that matches none of the branches ends up in the dpo part, so a new
// loss needs its branch before that.
double formula(const LossInput& in, const std::vector<double>& lp, const std::vector<double>& v) {
  const std::string& name = in.loss;
  if (name == "tessel.loss/cross_entropy_loss") return weighted_mean(in, true, [&](std::size_t j) { return -lp[j]; });
  if (name == "tessel.loss/ppo_loss" || name == "tessel.loss/grpo_loss") {
    const bool grpo = name == "tessel.loss/grpo_loss";
    const double eps = number(in, "clip_range");
    return weighted_mean(in, true, [&](std::size_t j) {
      // The ratio of the new probability to the old one. An entry whose log-probability lies 0.5
      // above the trajectory's has r = 1.649, and one that lies 0.5 below has r = 0.607.
      double r = std::exp(lp[j] - floats(in, "trajectory_logprobs")[j]);
      double a = floats(in, "advantages")[j];
      // The minimum picks the less favourable of the plain and the clipped gain. With eps = 0.2
      // and r = 1.649, an advantage of 1 gives min(1.649, 1.2) = 1.2, a constant without gradient.
      // An advantage of -1 gives min(-1.649, -1.2) = -1.649, which still follows r.
      double term = -std::min(r * a, std::clamp(r, 1 - eps, 1 + eps) * a);
      if (grpo) {
        double gap = floats(in, "reference_logprobs")[j] - lp[j];
        // exp(gap) - gap - 1 is 0 at gap = 0 and positive elsewhere. It is added outside the
        // clipping, so an entry whose policy term is clipped still gets a gradient from here.
        term += number(in, "kl_beta") * (std::exp(gap) - gap - 1);
      }
      return term;
    });
  }
  if (name == "tessel.loss/tr_mse_loss") {
    const double eps = number(in, "clip_range");
    return weighted_mean(in, false, [&](std::size_t k) {
      double r = floats(in, "returns")[k], v0 = floats(in, "initial_values")[k];
      double clipped = v0 + std::clamp(v[k] - v0, -eps, eps);
      // The larger of the two squared errors counts. Outside the clip range the clipped value no
      // longer depends on v[k], so where its error is the larger one the gradient vanishes.
      return std::max((v[k] - r) * (v[k] - r), (clipped - r) * (clipped - r));
    });
  }
  if (name == "tessel.loss/mse_loss_no_mask" || name == "tessel.cookbook.utils.loss/mse_loss")
    return weighted_mean(in, false, [&](std::size_t k) { return std::pow(v[k] - floats(in, "target_value")[k], 2); });
  // cum_lens has one entry more than there are samples, and samples come two by two.
  const std::size_t pairs = (in.cum_lens.size() - 1) / 2;
  if (name == "tessel.loss/ranking_loss") {
    auto scored = [&](std::size_t i) {
      std::size_t k = in.cum_lens[i + 1] - 1;
      while (in.loss_target[k] == 0) --k;
      return v[k];
    };
    double sum = 0;
    // The even sample of a pair is the rejected one and the odd sample the preferred one. The term
    // shrinks as the preferred score rises above the rejected one.
    for (std::size_t p = 0; p < pairs; ++p) sum += softplus(scored(2 * p) - scored(2 * p + 1));
    return sum / double(pairs);
  }
  // dpo
  auto logprob = [&](std::size_t i) {
    double sum = 0;
    for (std::size_t j : completion(in, i)) sum += lp[j];
    return sum;
  };
  double sum = 0, total = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    double u = in.loss_target[p];
    // A pair of weight 0 counts neither in the sum nor in the total. Weights {0, 2} therefore give
    // exactly the second pair's term.
    if (u == 0) continue;
    // How much the preferred completion gained over the reference model, less what the rejected
    // one gained. Positive means that training moved the pair in the right direction.
    double z = (logprob(2 * p + 1) - floats(in, "ref_good_logprobs")[p]) - (logprob(2 * p) - floats(in, "ref_bad_logprobs")[p]);
    sum += u * softplus(-number(in, "beta") * z);
    total += u;
  }
  return total == 0 ? 0 : sum / total;
}

// ---- cases --------------------------------------------------------------------------------------

struct LossCase {
  std::string name;
  LossInput input;
  std::vector<double> lp;      // n-1 entries; NaN in front of each sample's first token
  std::vector<double> values;  // n entries
  std::vector<std::uint32_t> sequence;  // the tokens lp and values came from; empty when made up
  // Tells which output the loss depends on, and so which one the gradient test differentiates: the
  // values when true, otherwise lp.
  bool reads_values = false;
  std::size_t tokens = 0;      // LossCounts::tokens
  bool no_gradient = false;    // every entry of the gradient is exactly 0
};

// Model outputs for a request of cum_lens.back() tokens: made up (random_outputs) or computed by a
// network from a token sequence of the seed.
struct Outputs {
  std::vector<double> lp;
  std::vector<double> values;
  std::vector<std::uint32_t> sequence;
};
using OutputSource = std::function<Outputs(const std::vector<std::uint32_t>& cum_lens, unsigned seed)>;

Outputs random_outputs(const std::vector<std::uint32_t>& cum_lens, unsigned seed) {
  // Seeded by the case, so a failing entry can be reproduced and cases with the same seed and the
  // same cum_lens get the same outputs.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> logprob(-3.0, -0.1), value(-1.0, 1.0);
  Outputs out;
  const std::size_t n = cum_lens.back();
  for (std::size_t j = 0; j + 1 < n; ++j) out.lp.push_back(logprob(rng));
  // Only the boundaries between samples are marked. For {0, 4, 10} that is entry 3, in front of
  // token 4, and a single sample has none.
  for (std::size_t i = 1; i + 1 < cum_lens.size(); ++i) out.lp[cum_lens[i] - 1] = nan;
  for (std::size_t k = 0; k < n; ++k) out.values.push_back(value(rng));
  return out;
}

// list_j = base_j - offsets[j % size] (0 where base is NaN): lp - list is the offset.
std::vector<float> below(const std::vector<double>& base, const std::vector<double>& offsets) {
  // The lists of a request hold floats, so the offset is exact only up to float rounding. That is
  // harmless as long as the offsets stay well away from the clip limits. NaN entries become 0
  // because a request with a value that is not finite is refused.
  std::vector<float> out;
  for (std::size_t j = 0; j < base.size(); ++j)
    out.push_back(std::isnan(base[j]) ? 0.0f : float(base[j] - offsets[j % offsets.size()]));
  return out;
}

// Two samples of 4 and 6 tokens: the shifted entry 3 lies in front of the second one, and its
// weight 2 must be ignored.
const std::vector<std::uint32_t> two_samples{0, 4, 10};
// Nine entries for ten tokens, since the shifted losses have one weight per token after the first.
// Zeros are mixed in so that a loss ignoring the weights would be off.
const std::vector<float> shifted_weights{1, 0.5, 0, 2, 1, 1, 0, 3, 1};  // 6 predicted with weight
// Ten entries, one per token: the value losses score each position, the first token of a sample
// included.
const std::vector<float> value_weights{1, 0, 2, 1, 0.5, 1, 0, 1, 3, 1};  // 8 with weight

// PPO's regimes: lp - old sits well inside (+-0.05) or outside (+-0.5) the clip range of 0.2, so
// that no difference straddles a kink.
LossCase ppo_case(const OutputSource& outputs, std::string name, std::vector<double> offsets, std::vector<float> advantages, bool no_gradient) {
  // Every ppo case uses the same seed and so the same outputs; the regime comes from the offsets
  // and advantages alone. The clip limits 0.8 and 1.2 correspond to offsets of -0.223 and 0.182,
  // so 0.05 and 0.1 lie inside and 0.5 outside on either side.
  auto out = outputs(two_samples, 1);
  auto input = loss_input("tessel.loss/ppo_loss", two_samples, shifted_weights,
                          {{"trajectory_logprobs", below(out.lp, offsets)},
                           {"advantages", cycle(advantages, 9)},
                           {"clip_range", 0.2}});
  return {std::move(name), std::move(input), out.lp, out.values, out.sequence, false, 6, no_gradient};
}

LossCase grpo_case(const OutputSource& outputs, std::string name, std::vector<double> offsets, std::vector<float> advantages) {
  auto out = outputs(two_samples, 2);
  auto input = loss_input("tessel.loss/grpo_loss", two_samples, shifted_weights,
                          {{"trajectory_logprobs", below(out.lp, offsets)},
                           {"reference_logprobs", below(out.lp, {0.3, -0.6, 1.1})},
                           {"advantages", cycle(advantages, 9)},
                           {"clip_range", 0.2},
                           {"kl_beta", 0.3}});
  // No grpo case is without gradient: the reference lies 0.3, -0.6 or 1.1 below lp, never on it,
  // so the KL term always pulls.
  return {std::move(name), std::move(input), out.lp, out.values, out.sequence, false, 6, false};
}

// tr_mse's regimes, through V0 = V - d and R = V + e with a clip range of 0.2: inside the range
// (|d| < 0.2) Vc = V; outside, the clipped error Vc - R = -(d - 0.2 sign d) - e is the larger
// one for e = 1, d = 0.5, and the smaller one for e = -1.
LossCase tr_mse_case(const OutputSource& outputs, std::string name, double d, double e, bool no_gradient) {
  auto out = outputs(two_samples, 3);
  std::vector<float> initial, returns;
  // For d = 0.5 and e = 1 the plain error is -1 and the clipped one is -0.3 - 1 = -1.3, so 1.69
  // beats 1 and V has no influence. For e = -1 they are 1 and 0.7, and the plain error wins.
  for (double v : out.values) {
    initial.push_back(float(v - d));
    returns.push_back(float(v + e));
  }
  auto input = loss_input("tessel.loss/tr_mse_loss", two_samples, value_weights,
                          {{"returns", returns}, {"initial_values", initial}, {"clip_range", 0.2}});
  return {std::move(name), std::move(input), out.lp, out.values, out.sequence, true, 8, no_gradient};
}

// Two pairs: samples of 5 and 7 tokens, then of 4 and 6.
const std::vector<std::uint32_t> two_pairs{0, 5, 12, 16, 22};

LossCase dpo_case(const OutputSource& outputs, std::string name, std::vector<float> pair_weights, bool marked, std::size_t tokens) {
  auto out = outputs(two_pairs, 4);
  auto input = loss_input("tessel.loss/dpo_loss", two_pairs, std::move(pair_weights),
                          {{"ref_good_logprobs", std::vector<float>{-6.0f, -4.0f}},
                           {"ref_bad_logprobs", std::vector<float>{-3.5f, -5.0f}},
                           {"completion_lens", std::vector<std::uint32_t>{2, 4, 1, 3}},
                           {"beta", 0.7}});
  // The weights mark as many tokens per sample as completion_lens says (2, 4, 1, 3), because a
  // disagreement is refused. They mark other places, though: sample 1 has tokens 7, 8, 10 and 11
  // here and tokens 8 to 11 without the marks.
  if (marked)  // the preferred sample of the first pair has two weighted turns: 7-8 and 10-11
    input.completion_weights = {0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1};
  // The expected count covers weighted pairs only: 2 + 4 + 1 + 3 = 10 for both pairs, 1 + 3 = 4
  // when the first has no weight, and 0 when neither has.
  const bool no_gradient = tokens == 0;  // no weighted pair: W = 0
  return {std::move(name), std::move(input), out.lp, out.values, out.sequence, false, tokens, no_gradient};
}

// The regimes are set relative to the outputs (trajectory log-probabilities below lp by a chosen
// offset, ...), so they hold whatever source the outputs come from.
std::vector<LossCase> loss_cases(const OutputSource& outputs = random_outputs) {
  std::vector<LossCase> cases;
  {
    auto out = outputs(two_samples, 5);
    cases.push_back({"cross entropy over two samples",
                     loss_input("tessel.loss/cross_entropy_loss", two_samples, shifted_weights), out.lp, out.values, out.sequence,
                     false, 6});
    // With W = 0 the mean would be 0 / 0. The loss must be 0 with a gradient of exact zeros, so
    // that an empty request does not poison the accumulated gradient.
    cases.push_back({"cross entropy with W = 0",
                     loss_input("tessel.loss/cross_entropy_loss", two_samples, std::vector<float>(9, 0.0f)), out.lp,
                     out.values, out.sequence, false, 0, true});
    // A weight only on the entry in front of a sample start: W = 0 as well.
    cases.push_back({"cross entropy weighing only an entry that predicts nothing",
                     loss_input("tessel.loss/cross_entropy_loss", two_samples, {0, 0, 0, 5, 0, 0, 0, 0, 0}), out.lp,
                     out.values, out.sequence, false, 0, true});
  }
  {
    // One sample has no inner boundary, so no entry is ignored and the count of 4 follows from the
    // weights alone.
    const std::vector<std::uint32_t> one_sample{0, 6};
    auto out = outputs(one_sample, 6);
    cases.push_back({"cross entropy of one sample", loss_input("tessel.loss/cross_entropy_loss", one_sample, {1, 2, 0, 0.5, 1}),
                     out.lp, out.values, out.sequence, false, 4});
  }
  cases.push_back(ppo_case(outputs, "ppo inside the clip range", {0.05, -0.05, 0.1}, {1.0f, -0.7f, 0.4f}, false));
  cases.push_back(ppo_case(outputs, "ppo above the range, A > 0: clipped", {0.5}, {1.0f, 0.3f}, true));
  cases.push_back(ppo_case(outputs, "ppo below the range, A < 0: clipped", {-0.5}, {-1.0f, -0.4f}, true));
  cases.push_back(ppo_case(outputs, "ppo above the range, A < 0: not clipped", {0.5}, {-1.0f, -0.4f}, false));
  cases.push_back(ppo_case(outputs, "ppo below the range, A > 0: not clipped", {-0.5}, {1.0f, 0.3f}, false));
  // The two lists repeat with periods 7 and 5, so an offset meets different advantages: 0.5 goes
  // with 1.0 at entry 0, with 0.9 at entry 4 and with 0.4 at entry 7.
  cases.push_back(ppo_case(outputs, "ppo in every regime", {0.5, 0.05, -0.05, -0.5, 0.5, -0.5, 0.05}, {1.0f, -0.7f, 0.4f, -1.3f, 0.9f}, false));
  cases.push_back(grpo_case(outputs, "grpo in every regime", {0.5, 0.05, -0.05, -0.5}, {-0.4f, 1.2f, 0.8f, -1.0f}));
  // The same offset and advantage leave ppo without any gradient, so whatever gradient is seen
  // here comes from the KL term.
  cases.push_back(grpo_case(outputs, "grpo clipped keeps the KL gradient", {0.5}, {1.0f}));
  cases.push_back(tr_mse_case(outputs, "tr_mse inside the clip range", 0.05, 0.7, false));
  cases.push_back(tr_mse_case(outputs, "tr_mse outside, the plain error larger", 0.5, -1.0, false));
  cases.push_back(tr_mse_case(outputs, "tr_mse outside, the clipped error larger", 0.5, 1.0, true));
  {
    auto out = outputs(two_samples, 7);
    auto target = cycle({0.5f, -1.0f, 2.0f, 0.0f}, 10);
    cases.push_back({"mse", loss_input("tessel.loss/mse_loss_no_mask", two_samples, value_weights, {{"target_value", target}}),
                     out.lp, out.values, out.sequence, true, 8});
    // The same formula under a second name. Both names must be accepted and give the same result.
    cases.push_back({"mse (cookbook)",
                     loss_input("tessel.cookbook.utils.loss/mse_loss", two_samples, value_weights, {{"target_value", target}}),
                     out.lp, out.values, out.sequence, true, 8});
  }
  {
    // Scored positions: 1, 4, 6 and 10, none the last of its sample.
    const std::vector<std::uint32_t> ranked{0, 3, 6, 8, 12};
    auto out = outputs(ranked, 8);
    // Five tokens carry weight but four are counted, because each sample is scored at one
    // position: sample 1 has weights on tokens 3 and 4 and uses the later one.
    cases.push_back({"ranking of two pairs",
                     loss_input("tessel.loss/ranking_loss", ranked, {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0}), out.lp,
                     out.values, out.sequence, true, 4});
  }
  cases.push_back(dpo_case(outputs, "dpo, completions marked by weights", {1.0f, 0.5f}, true, 10));
  cases.push_back(dpo_case(outputs, "dpo, the last completion_lens tokens", {1.0f, 0.5f}, false, 10));
  cases.push_back(dpo_case(outputs, "dpo, a pair without weight", {0.0f, 2.0f}, false, 4));
  cases.push_back(dpo_case(outputs, "dpo with W = 0", {0.0f, 0.0f}, true, 0));
  return cases;
}

// A double tensor that records gradients and was not computed from anything, so autograd can
// return the gradient with respect to it directly.
at::Tensor leaf(const std::vector<double>& values) {
  return at::tensor(values, at::kDouble).set_requires_grad(true);
}

// ---- losses -------------------------------------------------------------------------------------

TEST(Loss, ValueAndGradientMatchTheFormula) {
  for (const auto& c : loss_cases()) {
    SCOPED_TRACE(c.name);
    auto lp = leaf(c.lp);
    auto values = leaf(c.values);
    LossCounts counts;
    at::Tensor l = orvel_engine::loss(c.input, lp, values, counts);
    EXPECT_EQ(counts.tokens, c.tokens);
    // cum_lens holds one boundary more than there are samples.
    EXPECT_EQ(counts.samples, c.input.cum_lens.size() - 1);
    const double expected = formula(c.input, c.lp, c.values);
    EXPECT_NEAR(l.item<double>(), expected, 1e-12 * (1 + std::abs(expected)));

    // Only the output the loss reads is differentiated. Asking for the gradient of the other one
    // would throw, as it takes no part in the graph.
    const at::Tensor& output = c.reads_values ? values : lp;
    at::Tensor gradient = torch::autograd::grad({l}, {output})[0];
    std::vector<double> point = c.reads_values ? c.values : c.lp;
    bool moves = false;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // Central differences are off by about h squared, and rounding adds roughly 1e-16 / h =
      // 1e-10. Both lie far below the tolerance of 1e-7 used further down.
      const double h = 1e-6;
      auto loss_at = [&](double x) {
        auto moved = point;
        moved[i] = x;
        return c.reads_values ? formula(c.input, c.lp, moved) : formula(c.input, moved, c.values);
      };
      // An ignored entry holds NaN, which the formula never reads.
      const double numeric =
          std::isnan(point[i]) ? 0.0 : (loss_at(point[i] + h) - loss_at(point[i] - h)) / (2 * h);
      // For an ignored entry the numeric side is 0, so this must be a real 0. A NaN that leaked
      // from the output into the backward pass would fail the comparison below.
      const double analytic = gradient[i].item<double>();
      // Checked exactly, since the tolerance of the next check would let a tiny leftover gradient
      // through.
      if (c.no_gradient) EXPECT_EQ(analytic, 0.0) << "entry " << i;
      EXPECT_NEAR(analytic, numeric, 1e-7 + 1e-6 * std::abs(numeric)) << "entry " << i;
      moves = moves || analytic != 0;
    }
    // Makes sure the comparison was about something: a case meant to have a gradient must show at
    // least one entry that is not 0.
    EXPECT_EQ(moves, !c.no_gradient);
  }
}

// orvel-tiny held in double, with a random value head: the whole network between the weights and
// the loss, so that a gradient the formula gets right but the network's backward pass gets wrong
// (or one that float rounding hides) shows here.
class TinyInDouble {
 public:
  TinyInDouble() {
    // The model is made as usual and its weights are then copied into double. Float weights would
    // bury the differences taken below in rounding.
    LoadedModel tiny = orvel_engine::make_tiny_model(11, std::make_shared<Tokenizer>(Tokenizer::byte_level()));
    const Weights& w = tiny.network->weights();
    Weights d;
    d.embed = in_double(w.embed);
    for (const Layer& l : w.layers)
      d.layers.push_back(Layer{in_double(l.attn_norm), in_double(l.wq), in_double(l.wk), in_double(l.wv),
                               in_double(l.wo), in_double(l.bq), in_double(l.bk), in_double(l.bv),
                               in_double(l.ffn_norm), in_double(l.gate), in_double(l.up), in_double(l.down)});
    d.final_norm = in_double(w.final_norm);
    // A tied output must be the very same tensor as the embedding, not a second copy. The gradient
    // then adds up both uses, and moving one weight moves both, as the comparison needs.
    d.output = tiny.config.tied_output ? d.embed : in_double(w.output);
    network_ = std::make_shared<Network>(tiny.config, std::move(d));
    const std::int64_t hidden = tiny.config.hidden;
    // The scaling happens before gradients are switched on, so the result is a leaf and not the
    // product of one. The values come from the global generator, so the seed has to be set before
    // this object is made.
    head_.weight = (at::randn({hidden}, at::TensorOptions().dtype(at::kDouble)) * 0.1).set_requires_grad(true);
    head_.bias = at::tensor({0.1}, at::kDouble).set_requires_grad(true);
  }

  std::uint32_t vocabulary() const { return network_->config().vocab_size; }

  // lp and V of the samples of `sequence`, as Model::train builds them: each sample its own
  // sequence, lp with a placeholder 0 in front of each sample but the first.
  std::pair<at::Tensor, at::Tensor> run(const std::vector<std::uint32_t>& sequence,
                                        const std::vector<std::uint32_t>& cum_lens) const {
    // Token ids are turned into 64-bit integers, the type libtorch indexes with.
    at::Tensor all = at::tensor(std::vector<std::int64_t>(sequence.begin(), sequence.end()), at::kLong);
    std::vector<at::Tensor> lp, values;
    for (std::size_t i = 0; i + 1 < cum_lens.size(); ++i) {
      at::Tensor sample = all.narrow(0, cum_lens[i], cum_lens[i + 1] - cum_lens[i]);
      at::Tensor hidden = orvel_engine::hidden_states(*network_, sample, nullptr);
      // A sample of L tokens yields L - 1 log-probabilities. One placeholder per further sample
      // brings the total to n - 1: for {0, 4, 10} that is 3 + 1 + 5 = 9, which lines up with the
      // request's shifted lists.
      if (i > 0) lp.push_back(at::zeros({1}, at::kDouble));
      lp.push_back(orvel_engine::predicted_logprobs(*network_, hidden, sample));
      values.push_back(head_.values(hidden));
    }
    return {at::cat(lp), at::cat(values)};
  }

  // The source of the loss cases: a random token sequence of the seed through the network.
  Outputs outputs(const std::vector<std::uint32_t>& cum_lens, unsigned seed) const {
    std::mt19937 rng(seed);
    // Both ends of this distribution are included, hence the - 1.
    std::uniform_int_distribution<std::uint32_t> token(0, vocabulary() - 1);
    Outputs out;
    for (std::uint32_t k = 0; k < cum_lens.back(); ++k) out.sequence.push_back(token(rng));
    // These outputs serve as plain numbers for building the request, so no graph is recorded. The
    // tests run the network again where they need gradients.
    at::NoGradGuard no_grad;
    auto [lp, values] = run(out.sequence, cum_lens);
    out.lp = doubles(lp);
    // The placeholder zeros are replaced by NaN on the formula's side, so a formula that read one
    // would give itself away.
    for (std::size_t i = 1; i + 1 < cum_lens.size(); ++i) out.lp[cum_lens[i] - 1] = nan;
    out.values = doubles(values);
    return out;
  }

  // A few weights of every kind the gradient passes through, by tensor and flat index: the
  // embedding row of a token the request holds (which is the tied output too), projections and
  // norms of both layers, the final norm and the value head.
  struct Probe {
    std::string name;
    // A tensor is a counted handle, not a copy. Writing through this one changes the weight inside
    // the network, which is what the differences are taken with.
    at::Tensor tensor;
    std::int64_t index;
  };
  std::vector<Probe> probes(const std::vector<std::uint32_t>& sequence) const {
    const Weights& w = network_->weights();
    const std::int64_t hidden = network_->config().hidden;
    const Layer &first = w.layers.front(), &last = w.layers.back();
    // A flat index into the embedding is row times hidden size plus column, so this is column 5 of
    // the request's third token. The request must therefore have at least three tokens.
    return {{"embedding of a token in the request", w.embed, std::int64_t(sequence[2]) * hidden + 5},
            {"embedding of the vocabulary's last token", w.embed, std::int64_t(vocabulary() - 1) * hidden + 17},
            {"layer 0 attention norm", first.attn_norm, 3},
            {"layer 0 wq", first.wq, 101},
            {"layer 0 wk", first.wk, 37},
            {"layer 0 wv", first.wv, 250},
            {"layer 0 wo", first.wo, 999},
            {"layer 1 mlp norm", last.ffn_norm, 40},
            {"layer 1 gate", last.gate, 1234},
            {"layer 1 up", last.up, 4321},
            {"layer 1 down", last.down, 777},
            {"final norm", w.final_norm, 8},
            {"value head weight", head_.weight, 2},
            {"value head bias", head_.bias, 0}};
  }

 private:
  static at::Tensor in_double(const at::Tensor& t) {
    // Weights the model does not have stay undefined, and the network sees the same set as before.
    // The copy is contiguous so that a flat index can be used on its raw memory.
    return t.defined() ? t.detach().to(at::kDouble).contiguous().set_requires_grad(true) : at::Tensor();
  }
  static std::vector<double> doubles(const at::Tensor& t) {
    // Reading through a raw pointer needs the elements side by side in memory, and the result of
    // an operation need not be laid out like that.
    at::Tensor c = t.detach().contiguous();
    return std::vector<double>(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
  }

  std::shared_ptr<Network> network_;
  orvel_engine::ScalarHead head_;
};

// The autograd gradient of every loss, in every regime of the table, through the whole network in
// double, against central differences of the formula (written out above) of the network's outputs.
TEST(Loss, GradientThroughTheTinyNetworkMatchesDifferencesOfTheFormula) {
  // Has to come before the constructor below, which draws the value head from this generator.
  at::manual_seed(5);
  const TinyInDouble tiny;
  // The same table of cases, with the network as the source. The request lists are set relative to
  // its outputs, so each case lands in the regime its name says.
  for (const auto& c : loss_cases([&](const auto& cum_lens, unsigned seed) { return tiny.outputs(cum_lens, seed); })) {
    SCOPED_TRACE(c.name);
    // The same tokens as those the request was built from, now with a graph recorded. The values
    // must match c.lp and c.values, or the offsets would no longer hold.
    auto [lp, values] = tiny.run(c.sequence, c.input.cum_lens);
    LossCounts counts;
    at::Tensor l = orvel_engine::loss(c.input, lp, values, counts);
    const double expected = formula(c.input, c.lp, c.values);
    EXPECT_NEAR(l.item<double>(), expected, 1e-12 * (1 + std::abs(expected)));

    const auto probes = tiny.probes(c.sequence);
    std::vector<at::Tensor> tensors;
    for (const auto& p : probes) tensors.push_back(p.tensor);
    // A loss over log-probabilities never reaches the value head. allow_unused returns an
    // undefined tensor for such a weight and does not throw; the line that reads the gradient
    // below takes it as 0.
    const auto gradients = torch::autograd::grad({l}, tensors, {}, false, false, /*allow_unused=*/true);
    bool moves = false;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const auto& p = probes[i];
      const double analytic = gradients[i].defined() ? gradients[i].reshape({-1})[p.index].item<double>() : 0.0;
      // Points straight into the weight's memory, past autograd, which would refuse to have a leaf
      // that records gradients changed in place.
      double* weight = p.tensor.data_ptr<double>() + p.index;
      const double original = *weight, h = 1e-5;
      // Sets one weight, runs the whole network again and puts the outputs through the plain
      // formula, so the numeric side never uses the loss or the backward pass under test.
      auto loss_at = [&](double x) {
        *weight = x;
        at::NoGradGuard no_grad;
        auto [moved_lp, moved_values] = tiny.run(c.sequence, c.input.cum_lens);
        auto lp_values = moved_lp.contiguous(), v_values = moved_values.contiguous();
        std::vector<double> lp_list(lp_values.data_ptr<double>(), lp_values.data_ptr<double>() + lp_values.numel());
        // Puts the NaN marks back, as the fresh run again has zeros in front of the later samples.
        for (std::size_t s = 1; s + 1 < c.input.cum_lens.size(); ++s) lp_list[c.input.cum_lens[s] - 1] = nan;
        std::vector<double> v_list(v_values.data_ptr<double>(), v_values.data_ptr<double>() + v_values.numel());
        return formula(c.input, lp_list, v_list);
      };
      // Both evaluations have to be finished before the line below restores the weight. Left at
      // its moved value it would shift the remaining probes and cases, which share this network.
      const double numeric = (loss_at(original + h) - loss_at(original - h)) / (2 * h);
      *weight = original;
      if (c.no_gradient) EXPECT_EQ(analytic, 0.0) << p.name;
      EXPECT_NEAR(analytic, numeric, 1e-7 + 1e-6 * std::abs(numeric)) << p.name;
      moves = moves || analytic != 0;
    }
    EXPECT_EQ(moves, !c.no_gradient);
  }
}

// The output is float for a real model: the loss is still worked out in double, and the gradient
// comes back as float.
TEST(Loss, FloatOutputsGetAFloatGradient) {
  const auto c = loss_cases().front();
  auto lp = at::tensor(c.lp, at::kDouble).to(at::kFloat).set_requires_grad(true);
  LossCounts counts;
  // The values are left undefined. A loss over log-probabilities must not need them, as a model
  // without a value head has none.
  at::Tensor l = orvel_engine::loss(c.input, lp, at::Tensor(), counts);
  EXPECT_EQ(l.scalar_type(), at::kDouble);
  auto gradient = torch::autograd::grad({l}, {lp})[0];
  EXPECT_EQ(gradient.scalar_type(), at::kFloat);
  // Looser than in the double tests because the log-probabilities were rounded to float before
  // they went in.
  EXPECT_NEAR(l.item<double>(), formula(c.input, c.lp, c.values), 1e-6);
}

// A chosen thread with two weighted assistant turns: its completion is both replies, not the user
// turn or the role markers between them.
TEST(Loss, DpoCompletionIsTheWeightedTokens) {
  const std::vector<std::uint32_t> pair{0, 4, 11};
  //        rejected: begin user "a" reply | chosen: begin user "q" assistant "x" "y" user assistant "z"
  LossInput input = loss_input("tessel.loss/dpo_loss", pair, {1.0f},
                               {{"ref_good_logprobs", std::vector<float>{-2.0f}},
                                {"ref_bad_logprobs", std::vector<float>{-1.0f}},
                                {"completion_lens", std::vector<std::uint32_t>{1, 3}},
                                {"beta", 0.5}});
  // Tokens 9 and the role markers before it have weight 0, so the chosen completion has a gap.
  // Taking the last three tokens, as completion_lens alone would, gives tokens 8 to 10 and another
  // sum.
  input.completion_weights = {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1};
  std::vector<double> lp(10);
  // Distinct values, so that picking a wrong entry changes the sum. The chosen side sums to -2.5
  // and the rejected one is -0.3, which makes z = -0.5 - 0.7 = -1.2 and the loss softplus(0.6),
  // about 1.0375.
  for (std::size_t j = 0; j < lp.size(); ++j) lp[j] = -0.1 * double(j + 1);
  LossCounts counts;
  double l = orvel_engine::loss(input, leaf(lp), at::Tensor(), counts).item<double>();
  // Chosen: tokens 7, 8 and 10, entries 6, 7 and 9. Rejected: token 3, entry 2.
  const double z = (lp[6] + lp[7] + lp[9] - -2.0) - (lp[2] - -1.0);
  EXPECT_NEAR(l, softplus(-0.5 * z), 1e-12);
  // Three chosen tokens and one rejected one.
  EXPECT_EQ(counts.tokens, 4u);
}

TEST(Loss, RefusalsKeepTheirTexts) {
  const auto cases = loss_cases();
  auto base = [&](const std::string& name) {
    // Finds a case by its name and copies its request. The name must match one in the table
    // exactly, since the result of the search is used without a check: rename a case in both
    // places.
    return std::find_if(cases.begin(), cases.end(), [&](const LossCase& c) { return c.name == name; })->input;
  };
  const LossInput ppo = base("ppo in every regime");
  const LossInput tr_mse = base("tr_mse inside the clip range");
  const LossInput ranking = base("ranking of two pairs");
  const LossInput dpo = base("dpo, the last completion_lens tokens");
  const LossInput marked_dpo = base("dpo, completions marked by weights");

  // A valid request, the one change that spoils it and the full text expected. Texts are compared
  // whole, so a reworded message has to be changed here too.
  struct Case {
    std::string name;
    LossInput base;
    std::function<void(LossInput&)> spoil;
    std::string error;
    bool has_value_head = true;
  };
  const std::string p = "tessel.loss/ppo_loss: ";
  const std::string d = "tessel.loss/dpo_loss: ";
  const std::vector<Case> refusals{
      {"unknown loss", ppo, [](auto& in) { in.loss = "tessel.loss/hinge"; }, "unknown loss \"tessel.loss/hinge\""},
      {"value loss without a value head", tr_mse, [](auto&) {},
       "tessel.loss/tr_mse_loss: model \"m\" has no scalar head: spawn it with override_with_scalar_head to train "
       "its value head",
       false},
      {"missing argument", ppo, [](auto& in) { in.arguments.erase("advantages"); }, p + "missing argument \"advantages\""},
      {"full-length list for a shifted loss", ppo, [](auto& in) { in.arguments["advantages"] = std::vector<float>(10, 1.0f); },
       p + "\"advantages\" has 10 values; it needs 9 (one per token after the first)"},
      {"shifted weights for a value loss", tr_mse, [](auto& in) { in.loss_target.pop_back(); },
       "tessel.loss/tr_mse_loss: loss_target has 9 values; it needs 10 (one per token)"},
      {"a list for a number", ppo, [](auto& in) { in.arguments["clip_range"] = std::vector<float>{0.2f}; },
       p + "argument \"clip_range\" must be a single number"},
      {"a number for a list", ppo, [](auto& in) { in.arguments["advantages"] = 1.0; },
       p + "argument \"advantages\" must be a list of floats"},
      {"Ints for a list of floats are fine, unless they are too few", ppo,
       [](auto& in) { in.arguments["advantages"] = std::vector<std::uint32_t>{1, 2}; },
       p + "\"advantages\" has 2 values; it needs 9 (one per token after the first)"},
      {"NaN in a list", ppo, [](auto& in) { std::get<std::vector<float>>(in.arguments["advantages"])[3] = float(nan); },
       p + "\"advantages\"[3] is not finite"},
      {"infinite weight", tr_mse, [](auto& in) { in.loss_target[2] = std::numeric_limits<float>::infinity(); },
       "tessel.loss/tr_mse_loss: loss_target[2] is not finite"},
      {"negative weight", ppo, [](auto& in) { in.loss_target[0] = -1; }, p + "loss_target[0] is negative"},
      {"NaN number", ppo, [](auto& in) { in.arguments["clip_range"] = nan; }, p + "argument \"clip_range\" is not finite"},
      {"negative clip range", tr_mse, [](auto& in) { in.arguments["clip_range"] = -0.1; },
       "tessel.loss/tr_mse_loss: argument \"clip_range\" is negative"},
      {"zero beta", dpo, [](auto& in) { in.arguments["beta"] = 0.0; }, d + "argument \"beta\" must be above 0"},
      {"no tokens", ppo,
       [](auto& in) {
         in.tokens = 0;
         in.cum_lens = {0};
       },
       p + "the request has no tokens"},
      {"empty cum_lens", ppo, [](auto& in) { in.cum_lens.clear(); }, p + "cum_lens is empty; one sample of n tokens is [0, n]"},
      {"cum_lens not starting at 0", ppo, [](auto& in) { in.cum_lens.front() = 1; }, p + "cum_lens starts at 1, not 0"},
      {"cum_lens not increasing", ppo, [](auto& in) { in.cum_lens = {0, 4, 4, 10}; }, p + "cum_lens is not increasing at entry 2"},
      {"cum_lens short of the tokens", ppo, [](auto& in) { in.cum_lens = {0, 4, 9}; },
       p + "cum_lens ends at 9 but the request has 10 tokens"},
      {"unpaired samples", dpo, [](auto& in) { in.cum_lens = {0, 5, 12, 22}; },
       d + "samples come in pairs (rejected, preferred), but cum_lens delimits 3"},
      {"dpo weight per token", dpo, [](auto& in) { in.loss_target.assign(21, 1.0f); },
       d + "loss_target has 21 values; it needs 2 (one per pair of samples)"},
      {"completion_lens as floats", dpo, [](auto& in) { in.arguments["completion_lens"] = std::vector<float>{2, 4, 1, 3}; },
       d + "argument \"completion_lens\" must be a list of integers"},
      {"completion longer than its sample", dpo,
       [](auto& in) { in.arguments["completion_lens"] = std::vector<std::uint32_t>{5, 4, 1, 3}; },
       d + "completion_lens[0] is 5; sample 0 has 4 predicted tokens"},
      {"empty completion", dpo, [](auto& in) { in.arguments["completion_lens"] = std::vector<std::uint32_t>{2, 0, 1, 3}; },
       d + "completion_lens[1] is 0; sample 1 has 6 predicted tokens"},
      {"completion_lens that disagree with the weights", marked_dpo,
       [](auto& in) { in.arguments["completion_lens"] = std::vector<std::uint32_t>{2, 3, 1, 3}; },
       d + "completion_lens[1] is 3; sample 1 has 4 weighted tokens"},
      {"completion_weights of the wrong length", marked_dpo, [](auto& in) { in.completion_weights.pop_back(); },
       d + "completion_weights has 21 values; it needs 22 (one per token)"},
      {"ranking sample without a weighted token", ranking,
       [](auto& in) { std::fill(in.loss_target.begin() + 6, in.loss_target.begin() + 8, 0.0f); },
       "tessel.loss/ranking_loss: sample 2 has no weighted token to score"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    LossInput in = c.base;
    c.spoil(in);
    // check() reports the error as a value, so a request can be turned down before a model has
    // run. loss() below must throw the same text.
    EXPECT_EQ(orvel_engine::check(in, c.has_value_head), c.error);
    LossCounts counts;
    // The outputs have fixed sizes that do not fit every request: the dpo ones have 22 tokens.
    // That works because the request must be refused before the outputs matter.
    auto lp = leaf(std::vector<double>(9, -1.0));
    auto values = c.has_value_head ? leaf(std::vector<double>(10, 0.0)) : at::Tensor();
    try {
      orvel_engine::loss(in, lp, values, counts);
      ADD_FAILURE() << "loss() accepted it";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_EQ(refusal.what(), c.error);
    }
  }
  // The other direction: each request in the table is valid and must pass, so a check that became
  // too strict is caught here.
  for (const auto& c : cases) EXPECT_EQ(orvel_engine::check(c.input, true), std::nullopt) << c.name;
}

// Only the model's output can make a loss overflow: check() lets the request through, loss() refuses.
TEST(Loss, NonFiniteLossIsRefusedByLossOnly) {
  // All inputs are finite, but the ratio is exp(-1 + 1000) = exp(999), beyond the largest double.
  // The advantage is negative, so the minimum picks the unclipped, infinite side and the clip
  // range cannot hide it.
  LossInput in = loss_input("tessel.loss/ppo_loss", {0, 4}, {1, 1, 1},
                            {{"trajectory_logprobs", std::vector<float>(3, -1000.0f)},
                             {"advantages", std::vector<float>(3, -1.0f)},
                             {"clip_range", 0.2}});
  EXPECT_EQ(orvel_engine::check(in, false), std::nullopt);
  LossCounts counts;
  try {
    orvel_engine::loss(in, leaf({-1, -1, -1}), at::Tensor(), counts);
    ADD_FAILURE() << "loss() accepted it";
  } catch (const std::invalid_argument& refusal) {
    EXPECT_STREQ(refusal.what(), "tessel.loss/ppo_loss: the loss or its gradient is not finite");
  }
}

// ---- the optimiser -----------------------------------------------------------------------------

const LossInput request = loss_input("tessel.loss/cross_entropy_loss", {0, 2}, {1});

// Seven weights in two tensors.
std::vector<at::Tensor> parameters(at::ScalarType type) {
  // Two shapes on purpose, a vector of 3 and a 2 by 2 matrix, so that code that handles just one
  // tensor or one dimension would be noticed.
  return {at::tensor({0.5, -1.0, 2.0}, type).set_requires_grad(true),
          at::tensor({0.3, -0.2, 0.1, 1.5}, type).reshape({2, 2}).clone().set_requires_grad(true)};
}

std::vector<at::Tensor> copies(const std::vector<at::Tensor>& ps) {
  std::vector<at::Tensor> out;
  // Detached and cloned, so the new parameters have their own memory and no gradient: a step on
  // one set leaves the other alone.
  for (const auto& p : ps) out.push_back(p.detach().clone().set_requires_grad(true));
  return out;
}

std::vector<double> flat(const std::vector<at::Tensor>& ps) {
  std::vector<double> out;
  // The tensors follow one another, so weights 0 to 2 come from the first and 3 to 6 from the
  // second. linear() deals out its coefficients in the same order.
  for (const auto& p : ps) {
    auto d = p.detach().to(at::kDouble).reshape({-1});
    for (std::int64_t i = 0; i < d.numel(); ++i) out.push_back(d[i].item<double>());
  }
  return out;
}

// sum_i c_i w_i, worked out in double: its gradient is c, rounded to the parameters' type.
at::Tensor linear(const std::vector<at::Tensor>& ps, const std::vector<double>& c) {
  at::Tensor sum = at::zeros({}, at::kDouble);
  std::size_t offset = 0;
  for (const auto& p : ps) {
    // Cuts out this tensor's share of the coefficients. Of {4, 1, -3, 0.5, 2, -6, 0} the first
    // tensor gets the first three numbers and the second the other four.
    std::vector<double> part(c.begin() + offset, c.begin() + offset + p.numel());
    // The sum is taken in double even for float parameters, so the loss itself can exceed float's
    // range. The gradient is cast back on its way to the parameter, and the overflow tests make
    // use of that.
    sum = sum + (p.to(at::kDouble).reshape({-1}) * at::tensor(part, at::kDouble)).sum();
    offset += p.numel();
  }
  return sum;
}

std::vector<double> times(std::vector<double> values, double factor) {
  for (double& x : values) x *= factor;
  return values;
}

StepSettings settings(float lr, float wd, float max_grad_norm, std::uint64_t step = 1) {
  StepSettings s;
  s.lr = lr;
  s.wd = wd;
  s.max_grad_norm = max_grad_norm;
  // Only passed through to the metrics. The optimiser counts its own steps: the tests leave this
  // at 1 and still see steps_taken grow.
  s.step = step;
  return s;
}

// The documented step in doubles.
struct ReferenceAdamW {
  // w has to be declared first, because the sizes of m and v are read from it when the object is
  // set up. ReferenceAdamW{flat(ps)} thus starts with both moments at zero.
  std::vector<double> w, m = std::vector<double>(w.size()), v = std::vector<double>(w.size());
  // Counts from 1 during the first step. With t = 0 both corrections further down would divide by
  // zero.
  int t = 0;

  // Takes the gradient by value because clipping rewrites it, and returns the norm from before the
  // clipping, as the metrics do.
  double step(std::vector<double> g, const StepSettings& s) {
    double norm = 0;
    for (double x : g) norm += x * x;
    norm = std::sqrt(norm);
    // The settings are floats and are widened here, so the reference works with the value of 0.01f
    // and not with 0.01. The difference would exceed the tolerance of 1e-12.
    const double lr = s.lr, limit = s.max_grad_norm;
    // A limit of 0 means no clipping. The gradient "large" has a norm of sqrt(66.25) = 8.14, so a
    // limit of 1 scales every entry by about 0.123.
    if (limit > 0 && norm > limit) g = times(g, limit / norm);
    ++t;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // Decay acts on the weight itself, before the update and apart from the moments. Added to
      // the gradient it would pass through m and v and give another result.
      w[i] *= 1 - lr * double(s.wd);
      m[i] = 0.9 * m[i] + 0.1 * g[i];
      v[i] = 0.999 * v[i] + 0.001 * g[i] * g[i];
      // The two divisions make up for the moments starting at zero. In the first step m is 0.1 g
      // and v is 0.001 g squared, so the corrected ratio is g / |g| and the weight moves by about
      // lr, whatever the size of g.
      w[i] -= lr * (m[i] / (1 - std::pow(0.9, t))) / (std::sqrt(v[i] / (1 - std::pow(0.999, t))) + 1e-8);
    }
    return norm;
  }
};

const std::vector<double> small{0.3, -0.7, 0.1, 0.9, -0.2, 0.05, 0.6};
const std::vector<double> large{4.0, 1.0, -3.0, 0.5, 2.0, -6.0, 0.0};

TEST(AdamW, StepsFollowTheFormula) {
  auto ps = parameters(at::kDouble);
  // The optimiser works on these very tensors, so flat(ps) shows the updated weights after each
  // step.
  Optimizer optimizer(ps);
  ReferenceAdamW reference{flat(ps)};
  struct Step {
    std::string name;
    std::vector<double> gradient;  // empty: no train request before the step
    StepSettings settings;
  };
  // The steps run on one optimiser, one after the other, so moments and step count carry over. An
  // error in the state left by one step shows in the next.
  const std::vector<Step> steps{
      {"first step, with weight decay", small, settings(0.01f, 0.1f, 0.0f)},
      {"clipped to a norm of 1", large, settings(0.02f, 0.0f, 1.0f)},
      {"no gradient: moments and weights decay", {}, settings(0.01f, 0.5f, 1.0f)},
      {"a limit above the norm", small, settings(0.005f, 0.01f, 1000.0f)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(s.name);
    if (!s.gradient.empty()) optimizer.accumulate(request, linear(ps, s.gradient), {});
    StepMetrics metrics = optimizer.step(s.settings);
    // A step without a request is the same as a gradient of seven zeros: the moments shrink, and
    // what is left of them still moves the weights.
    double norm = reference.step(s.gradient.empty() ? std::vector<double>(7) : s.gradient, s.settings);
    EXPECT_NEAR(metrics.grad_norm, norm, 1e-12);
    auto w = flat(ps);
    for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], reference.w[k], 1e-12) << "weight " << k;
    EXPECT_EQ(optimizer.steps_taken(), i + 1);
    // A step uses up the gradient. If it stayed, the next request would be added on top of it.
    for (const auto& p : ps) EXPECT_FALSE(p.grad().defined());
  }
}

TEST(AdamW, WeightsDecayWithoutAGradient) {
  auto ps = parameters(at::kFloat);
  const auto start = flat(ps);
  Optimizer optimizer(ps);
  // No moment has been built up, so the update is 0 / (0 + 1e-8) = 0 and only the decay remains: 1
  // - 0.1 * 0.5 = 0.95.
  StepMetrics metrics = optimizer.step(settings(0.1f, 0.5f, 0.0f));
  EXPECT_EQ(metrics.grad_norm, 0.0);
  EXPECT_EQ(metrics.loss, 0.0);
  EXPECT_EQ(metrics.num_tokens, 0u);
  auto w = flat(ps);
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_FLOAT_EQ(float(w[k]), float(start[k]) * 0.95f) << k;
}

// Two requests accumulate what one request with the sum of their losses would.
TEST(AdamW, AccumulatedRequestsAddUp) {
  auto a = parameters(at::kDouble);
  auto b = copies(a);
  auto first = [](const std::vector<at::Tensor>& p) { return (p[0].square() * at::tensor({1.0, -2.0, 0.5}, at::kDouble)).sum(); };
  // Depends on both tensors, so the first one gets a gradient from both requests and really has to
  // be added up.
  auto second = [](const std::vector<at::Tensor>& p) { return p[1].exp().sum() + p[0].sum() * p[1].sum(); };
  Optimizer separate(a), together(b);
  // Evaluated before any step, since the steps change the weights these losses depend on.
  const double l1 = first(a).item<double>(), l2 = second(a).item<double>();
  separate.accumulate(request, first(a), {3, 1});
  separate.accumulate(request, second(a), {4, 2});
  together.accumulate(request, first(b) + second(b), {7, 3});
  // Compared before the steps below, which clear the gradients.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(at::allclose(a[i].grad(), b[i].grad(), 1e-14, 1e-14)) << i;

  // The limit of 0.5 applies to the accumulated gradient as a whole. Clipping each request by
  // itself would make the two optimisers differ.
  auto m1 = separate.step(settings(0.01f, 0.1f, 0.5f));
  auto m2 = together.step(settings(0.01f, 0.1f, 0.5f));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(at::allclose(a[i], b[i], 1e-14, 1e-14)) << i;
  // The reported loss is the mean over the requests, so two requests give half the sum and the
  // single combined one gives all of it. The gradients, in contrast, are summed.
  EXPECT_NEAR(m1.loss, (l1 + l2) / 2, 1e-12);
  EXPECT_NEAR(m2.loss, l1 + l2, 1e-12);
  EXPECT_NEAR(m1.grad_norm, m2.grad_norm, 1e-12);
  EXPECT_EQ(m1.num_tokens, 7u);
  EXPECT_EQ(m1.num_samples, 3u);
}

// A refused request leaves .grad and the metrics as they were.
TEST(AdamW, RefusedRequestsChangeNothing) {
  // The largest entry of "small" is 0.9, so scaling by huge / 0.9 puts the largest gradient at
  // 3e38, which still fits. Added a second time it is 6e38, past float's 3.4e38, though each
  // request is finite by itself.
  const double huge = 3e38;  // just below float's largest
  struct Case {
    std::string name;
    std::function<at::Tensor(const std::vector<at::Tensor>&)> loss;
  };
  const std::vector<Case> cases{
      {"a sum beyond float", [&](const auto& p) { return linear(p, times(small, huge / 0.9)); }},
      {"a gradient beyond float", [&](const auto& p) { return linear(p, times(small, 2 * huge)); }},
      {"a NaN loss", [&](const auto& p) { return linear(p, small) * nan; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ps = parameters(at::kFloat);
    Optimizer optimizer(ps);
    // An accepted request comes first, so there is a gradient and a count that the refused one
    // could damage.
    optimizer.accumulate(request, linear(ps, times(small, huge / 0.9)), {5, 1});
    std::vector<at::Tensor> held;
    for (const auto& p : ps) held.push_back(p.grad().clone());
    try {
      optimizer.accumulate(request, c.loss(ps), {2, 2});
      ADD_FAILURE() << "accumulated";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_STREQ(refusal.what(), "tessel.loss/cross_entropy_loss: the loss or its gradient is not finite");
    }
    // Compared exactly and for both tensors: a request that overflows in one place must not have
    // been added in the others.
    for (std::size_t i = 0; i < ps.size(); ++i) EXPECT_TRUE(at::equal(ps[i].grad(), held[i])) << i;
    // 5 and not 7, so the refused request's tokens were not counted. The step must also cope with
    // a gradient near 3e38, whose squares lie far beyond float.
    EXPECT_EQ(optimizer.step(settings(0.01f, 0.0f, 1.0f)).num_tokens, 5u);
  }
}

// A refused step keeps weights, moments, steps taken, .grad and the metrics so far: the step
// that follows it does exactly what it would have done without it.
TEST(AdamW, RefusedStepsChangeNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    double gradient_scale;
    StepSettings refused;
    std::string error;
  };
  const std::vector<Case> cases{
      {"NaN lr", 1, settings(float(nan), 0.0f, 1.0f), "lr is not finite"},
      {"negative lr", 1, settings(-0.1f, 0.0f, 1.0f), "lr is negative"},
      {"infinite wd", 1, settings(0.1f, inf, 1.0f), "wd is not finite"},
      {"negative wd", 1, settings(0.1f, -1.0f, 1.0f), "wd is negative"},
      {"NaN max_grad_norm", 1, settings(0.1f, 0.0f, float(nan)), "max_grad_norm is not finite"},
      {"negative max_grad_norm", 1, settings(0.1f, 0.0f, -1.0f), "max_grad_norm is negative"},
      {"an update beyond float", 1, settings(3e38f, 2.0f, 0.0f),
       "the update makes weight 0 non-finite; it was not applied"},
      // Unclipped, g^2 = 1e60 overflows the second moment; the weight itself would stay finite.
      {"a moment beyond float", 1e30, settings(0.01f, 0.0f, 0.0f),
       "the update makes a moment of weight 0 non-finite; it was not applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = parameters(at::kFloat);
    auto plain = copies(refused);
    // Two optimisers on equal weights get the same requests and steps, except that x is also given
    // the step that must be refused. Whatever differs afterwards was left behind by the refusal.
    Optimizer x(refused), y(plain);
    auto both = [&](const std::vector<double>& gradient) {
      x.accumulate(request, linear(refused, gradient), {3, 1});
      y.accumulate(request, linear(plain, gradient), {3, 1});
    };
    // One ordinary step first, so moments and step count are no longer zero and a refused step
    // that touched them could be told apart.
    both(small);
    x.step(settings(0.01f, 0.1f, 0.0f));
    y.step(settings(0.01f, 0.1f, 0.0f));
    // Scaled by 1e30 in the last case and by 1 in the others. The requests themselves stay finite
    // in float, so it is the step that must be refused.
    both(times(large, c.gradient_scale));
    std::vector<at::Tensor> held;
    for (const auto& p : refused) held.push_back(p.grad().clone());

    try {
      x.step(c.refused);
      ADD_FAILURE() << "stepped";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_EQ(refusal.what(), c.error);
    }
    EXPECT_EQ(x.steps_taken(), 1u);
    for (std::size_t i = 0; i < refused.size(); ++i) {
      // y has not stepped since the two were last equal, so this shows that x's weights were not
      // moved.
      EXPECT_TRUE(at::equal(refused[i], plain[i])) << i;
      EXPECT_TRUE(at::equal(refused[i].grad(), held[i])) << i;
    }

    // The moments cannot be seen from outside, so they are checked through their effect: the next
    // valid step must give exactly the same weights as the one without a refusal before it.
    auto after_refusal = x.step(settings(0.02f, 0.1f, 1.0f));
    auto without = y.step(settings(0.02f, 0.1f, 1.0f));
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_TRUE(at::equal(refused[i], plain[i])) << i;
    EXPECT_EQ(after_refusal.num_tokens, without.num_tokens);
    EXPECT_EQ(after_refusal.grad_norm, without.grad_norm);
  }
}

TEST(AdamW, MetricsCoverTheRequestsSinceTheLastStep) {
  auto ps = parameters(at::kDouble);
  Optimizer optimizer(ps);
  // Losses 1.5 and -4, gradient (3, 4, 0, ...): mean loss -1.25, norm 5.
  optimizer.accumulate(request, linear(ps, {3, 0, 0, 0, 0, 0, 0}), {5, 1});
  // Each request contributes one component of the gradient, so the norm of 5 appears only if it is
  // taken over the sum: sqrt(9 + 16).
  optimizer.accumulate(request, linear(ps, {0, 4, 0, 0, 0, 0, 0}), {2, 2});
  // The norm is reported as it was before clipping to 1. The float lr prints as 0.001, without the
  // digits it would show when widened to double, and the step number is the one from the settings.
  EXPECT_EQ(orvel_engine::metrics_json(optimizer.step(settings(0.001f, 0.01f, 1.0f, 42))),
            R"({"loss":-1.25,"grad_norm":5.0,"lr":0.001,"step":42,"num_tokens":7,"num_samples":3})");
  // The step before has cleared the sums. With no request since then the mean loss is reported as
  // 0.0, not as 0 / 0.
  EXPECT_EQ(orvel_engine::metrics_json(optimizer.step(settings(0.001f, 0.0f, 1.0f, 43))),
            R"({"loss":0.0,"grad_norm":0.0,"lr":0.001,"step":43,"num_tokens":0,"num_samples":0})");
}

}  // namespace
