// The training math of orvel-local: every loss against central differences and against values
// worked out by hand, the refusals that must leave the gradient alone, and the AdamW step; then
// the handlers that train, step, report metrics, save and load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenmoor/protocol.hpp"
#include "service/handlers.hpp"
#include "service/model/losses.hpp"
#include "service/model/optimizer.hpp"

namespace {

using fenmoor::FloatArray;
using fenmoor::IntArray;
using fenmoor::LossArg;
using fenmoor::TrainRequest;
using orvel_local::model::accumulate_loss;
using orvel_local::model::Gradient;
using orvel_local::model::Optimizer;
using orvel_local::model::Weights;
namespace model = orvel_local::model;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---- fixtures -----------------------------------------------------------------------------------

// <begin> text <end of turn>
std::vector<std::uint32_t> thread(std::string_view text) {
  std::vector<std::uint32_t> tokens{model::token_begin};
  for (unsigned char c : text) tokens.push_back(c);
  tokens.push_back(model::token_end_of_turn);
  return tokens;
}

// "hello": 7 tokens, one sample. A rejected and a preferred sample: 4 + 5 tokens.
const std::vector<std::uint32_t> single = thread("hello");
const std::vector<std::uint32_t> pair = [] {
  auto tokens = thread("ab");
  auto preferred = thread("acd");
  tokens.insert(tokens.end(), preferred.begin(), preferred.end());
  return tokens;
}();
const std::vector<std::uint32_t> pair_cum_lens{0, 4, 9};

Weights random_weights() {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  Weights w;
  for (float& x : w.values) x = normal(rng);
  return w;
}

TrainRequest request(std::string loss, std::vector<std::uint32_t> tokens, std::vector<std::uint32_t> cum_lens,
                     std::vector<float> target, std::vector<std::pair<std::string, LossArg>> args) {
  TrainRequest r;
  r.model_tag = "m";
  r.tokens = std::move(tokens);
  r.cum_lens = std::move(cum_lens);
  r.loss_target = std::move(target);
  r.loss_qualifier = std::move(loss);
  for (auto& [name, arg] : args) r.loss_args.insert_or_assign(name, arg);
  return r;
}

LossArg floats(std::vector<float> values) { return FloatArray{std::move(values)}; }

// The model read independently of the code under test.
double logprob(const Weights& w, std::uint32_t previous, std::uint32_t next) {
  auto row = w.logits_row(previous);
  double sum = 0;
  for (float x : row) sum += std::exp(double(x));
  return double(row[next]) - std::log(sum);
}
double value(const Weights& w, const std::vector<std::uint32_t>& tokens, std::size_t begin, std::size_t k) {
  double v = w.bias();
  for (std::size_t d = 0; d < model::embed_dim; ++d) {
    double mean = 0;
    for (std::size_t j = begin; j <= k; ++j) mean += w.embedding(tokens[j])[d];
    v += double(w.head()[d]) * mean / double(k - begin + 1);
  }
  return v;
}

// Shifted lists built around the model's own log-probabilities: entry j is lp_{j+1} + offsets[j % size].
// Entries in front of a sample's first token are not predictions; they get any finite value.
std::vector<float> around_logprobs(const Weights& w, const std::vector<std::uint32_t>& tokens,
                                   const std::vector<double>& offsets) {
  std::vector<float> out;
  for (std::size_t j = 0; j + 1 < tokens.size(); ++j)
    out.push_back(float(logprob(w, tokens[j], tokens[j + 1]) + offsets[j % offsets.size()]));
  return out;
}
std::vector<float> around_values(const Weights& w, const std::vector<std::uint32_t>& tokens,
                                 const std::vector<std::uint32_t>& cum_lens, const std::vector<double>& offsets) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < cum_lens.size(); ++i)
    for (std::size_t k = cum_lens[i]; k < cum_lens[i + 1]; ++k)
      out.push_back(float(value(w, tokens, cum_lens[i], k) + offsets[k % offsets.size()]));
  return out;
}

std::vector<float> cycle(std::vector<float> pattern, std::size_t length) {
  std::vector<float> out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

double loss_of(const Weights& w, const TrainRequest& r) {
  Gradient scratch;
  auto outcome = accumulate_loss(w, true, r, scratch);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? outcome->loss : nan;
}

// Every parameter the request can reach, plus one it cannot: the bigram entries among the tokens
// present and one column outside them, the embeddings of those tokens, the head and the bias.
std::vector<std::size_t> coordinates_of(const TrainRequest& r) {
  std::set<std::uint32_t> present(r.tokens.begin(), r.tokens.end());
  std::vector<std::size_t> out;
  for (auto previous : present) {
    auto row = Weights::bigram_offset + std::size_t(previous) * model::vocab_size;
    for (auto next : present) out.push_back(row + next);
    out.push_back(row + 'z');
    for (std::size_t d = 0; d < model::embed_dim; ++d)
      out.push_back(Weights::embed_offset + std::size_t(previous) * model::embed_dim + d);
  }
  for (std::size_t d = 0; d < model::embed_dim; ++d) out.push_back(Weights::head_offset + d);
  out.push_back(Weights::bias_offset);
  out.push_back(Weights::bigram_offset + std::size_t('z') * model::vocab_size + 'q');  // a row nobody reads
  return out;
}

// ---- gradients ----------------------------------------------------------------------------------

struct LossCase {
  std::string name;
  TrainRequest request;
};

// Every loss on the random weights. Ratios and clipped values sit well inside or outside their
// clip ranges (offsets of +-0.05 and +-0.5 against a range of 0.2) so that the differences never
// straddle a kink; the advantages change sign so both sides of each min and max are taken.
std::vector<LossCase> loss_cases(const Weights& w) {
  const std::size_t n = single.size();
  const std::size_t m = pair.size();
  const std::vector<double> ratio_offsets{0.5, 0.05, -0.05, -0.5, 0.5, -0.5, 0.05};
  return {
      {"cross entropy", request("tessel.loss/cross_entropy_loss", single, {0, std::uint32_t(n)},
                                {1, 0.5, 0, 2, 1, 1}, {})},
      {"cross entropy over two samples", request("tessel.loss/cross_entropy_loss", pair, pair_cum_lens,
                                                 cycle({1, 2, 0.5}, m - 1), {})},
      {"ppo", request("tessel.loss/ppo_loss", pair, pair_cum_lens, cycle({1, 0.5, 2}, m - 1),
                      {{"trajectory_logprobs", floats(around_logprobs(w, pair, ratio_offsets))},
                       {"advantages", floats(cycle({1.0, -0.7, 0.4, -1.3, 0.9}, m - 1))},
                       {"clip_range", 0.2f}})},
      {"grpo", request("tessel.loss/grpo_loss", pair, pair_cum_lens, cycle({1, 0.5, 2}, m - 1),
                       {{"trajectory_logprobs", floats(around_logprobs(w, pair, ratio_offsets))},
                        {"reference_logprobs", floats(around_logprobs(w, pair, {0.3, -0.6, 1.1}))},
                        {"advantages", floats(cycle({-0.4, 1.2, 0.8, -1.0}, m - 1))},
                        {"clip_range", 0.2f},
                        {"kl_beta", 0.3f}})},
      {"clipped value regression", request("tessel.loss/tr_mse_loss", pair, pair_cum_lens, cycle({1, 0.5, 2, 0}, m),
                                           {{"returns", floats(around_values(w, pair, pair_cum_lens, {1.0, -0.8, 0.3}))},
                                            {"initial_values", floats(around_values(w, pair, pair_cum_lens,
                                                                                    {0.5, -0.05, 0.05, -0.5}))},
                                            {"clip_range", 0.2f}})},
      {"value regression", request("tessel.loss/mse_loss_no_mask", pair, pair_cum_lens, cycle({1, 0, 2}, m),
                                   {{"target_value", floats(cycle({0.5, -1.0, 2.0, 0.0}, m))}})},
      {"value regression (cookbook)",
       request("tessel.cookbook.utils.loss/mse_loss", single, {0, std::uint32_t(n)}, cycle({0, 1, 3}, n),
               {{"target_value", floats(cycle({1.5, -0.5}, n))}})},
      {"ranking", request("tessel.loss/ranking_loss", pair, pair_cum_lens, {0, 1, 1, 0, 0, 0, 1, 1, 0}, {})},
      {"dpo", request("tessel.loss/dpo_loss", pair, pair_cum_lens, {1.0f},
                      {{"ref_good_logprobs", floats({-11.0f})},
                       {"ref_bad_logprobs", floats({-7.5f})},
                       {"completion_lens", IntArray{{2, 3}}},
                       {"beta", 0.7f}})},
  };
}

TEST(LossGradient, MatchesCentralDifferencesForEveryLoss) {
  const Weights w = random_weights();
  for (const auto& c : loss_cases(w)) {
    SCOPED_TRACE(c.name);
    Gradient gradient;
    auto outcome = accumulate_loss(w, true, c.request, gradient);
    ASSERT_TRUE(outcome) << outcome.error();
    std::size_t moving = 0;
    for (std::size_t i : coordinates_of(c.request)) {
      Weights up = w, down = w;
      up.values[i] += 1e-3f;
      down.values[i] -= 1e-3f;
      double numeric = (loss_of(up, c.request) - loss_of(down, c.request)) / double(up.values[i] - down.values[i]);
      double analytic = gradient.values[i];
      EXPECT_NEAR(analytic, numeric, 1e-5 + 1e-3 * std::abs(numeric)) << "parameter " << i;
      if (std::abs(numeric) > 1e-4) ++moving;
    }
    EXPECT_GT(moving, 0u) << "no parameter moves the loss";
  }
}

TEST(LossGradient, AddsToWhatIsThere) {
  const Weights w = random_weights();
  for (const auto& c : loss_cases(w)) {
    SCOPED_TRACE(c.name);
    Gradient once, twice;
    ASSERT_TRUE(accumulate_loss(w, true, c.request, once));
    ASSERT_TRUE(accumulate_loss(w, true, c.request, twice));
    ASSERT_TRUE(accumulate_loss(w, true, c.request, twice));
    for (std::size_t i = 0; i < once.values.size(); ++i) ASSERT_FLOAT_EQ(twice.values[i], 2 * once.values[i]) << i;
  }
}

// Neither prediction nor value crosses a sample boundary: the shifted entry in front of the second
// sample's first token is no prediction, and the value there reads only that token.
TEST(LossGradient, SamplesDoNotSeeEachOther) {
  const Weights w = random_weights();
  const std::size_t start = pair_cum_lens[1];
  const std::uint32_t last_of_first = pair[start - 1];

  std::vector<float> weights(pair.size() - 1, 0.0f);
  weights[start - 1] = 1;  // the entry in front of the second sample
  weights[start] = 1;      // predicts the second sample's second token
  Gradient policy;
  auto ce = accumulate_loss(w, true, request("tessel.loss/cross_entropy_loss", pair, pair_cum_lens, weights, {}), policy);
  ASSERT_TRUE(ce) << ce.error();
  EXPECT_EQ(ce->tokens, 1u);
  EXPECT_NEAR(ce->loss, -logprob(w, pair[start], pair[start + 1]), 1e-9);
  for (float g : policy.logits_row(last_of_first)) EXPECT_EQ(g, 0.0f);

  std::vector<float> at_start(pair.size(), 0.0f);
  at_start[start] = 1;
  Gradient values;
  auto mse = accumulate_loss(w, true,
                             request("tessel.loss/mse_loss_no_mask", pair, pair_cum_lens, at_start,
                                     {{"target_value", floats(std::vector<float>(pair.size(), 0.0f))}}),
                             values);
  ASSERT_TRUE(mse) << mse.error();
  double v = w.bias();
  for (std::size_t d = 0; d < model::embed_dim; ++d) v += double(w.head()[d]) * w.embedding(pair[start])[d];
  EXPECT_NEAR(mse->loss, v * v, 1e-9);
  for (std::size_t k = 0; k < start; ++k)
    if (pair[k] != pair[start])
      for (float g : values.embedding(pair[k])) EXPECT_EQ(g, 0.0f) << "token " << pair[k];
}

// ---- loss values --------------------------------------------------------------------------------

// On a model with all logits 0 every lp is -log 264; with the value head zero but for bias 0.5,
// every V is 0.5. That makes each formula's weighting checkable by hand.
TEST(LossValue, MatchesTheFormulasOnAFlatModel) {
  Weights flat;
  flat.bias() = 0.5f;
  const double log_vocab = std::log(double(model::vocab_size));
  const std::uint32_t n = single.size();
  struct Case {
    std::string name;
    TrainRequest request;
    double loss;
    std::size_t tokens;
  };
  const std::vector<float> no_ratio(n - 1, float(-log_vocab));
  const std::vector<Case> cases{
      {"cross entropy", request("tessel.loss/cross_entropy_loss", single, {0, n}, {2, 0, 1, 0, 0, 1}, {}), log_vocab, 3},
      {"ppo at ratio 1 is the weighted mean advantage",
       request("tessel.loss/ppo_loss", single, {0, n}, {2, 0, 1, 0, 0, 1},
               {{"trajectory_logprobs", floats(no_ratio)},
                {"advantages", floats({1, 5, -2, 5, 5, 4})},
                {"clip_range", 0.2f}}),
       -(2 * 1 - 2 + 4) / 4.0, 3},
      {"grpo adds kl_beta times the k3 estimate",
       request("tessel.loss/grpo_loss", single, {0, n}, {2, 0, 1, 0, 0, 1},
               {{"trajectory_logprobs", floats(no_ratio)},
                {"reference_logprobs", floats(std::vector<float>(n - 1, float(1 - log_vocab)))},
                {"advantages", floats({1, 5, -2, 5, 5, 4})},
                {"clip_range", 0.2f},
                {"kl_beta", 0.5f}}),
       -(2 * 1 - 2 + 4) / 4.0 + 0.5 * (std::exp(1.0) - 2), 3},
      {"value regression",
       request("tessel.loss/mse_loss_no_mask", single, {0, n}, {1, 0, 3, 0, 0, 0, 0},
               {{"target_value", floats({1.5, 9, -0.5, 9, 9, 9, 9})}}),
       (1 * 1.0 + 3 * 1.0) / 4, 2},
      {"clipped value regression takes the larger error",
       // V = 0.5 against V0 = 0 clips to 0.2: returns 1 see 0.8^2 clipped, returns 0 see 0.5^2 plain.
       request("tessel.loss/tr_mse_loss", single, {0, n}, {1, 1, 0, 0, 0, 0, 0},
               {{"returns", floats({1, 0, 0, 0, 0, 0, 0})},
                {"initial_values", floats(std::vector<float>(n, 0.0f))},
                {"clip_range", 0.2f}}),
       (0.64 + 0.25) / 2, 2},
      {"ranking of equal values",
       request("tessel.loss/ranking_loss", pair, pair_cum_lens, {0, 1, 1, 0, 0, 0, 1, 1, 0}, {}), std::log(2.0), 2},
      {"dpo",
       // lp_good = -3 log 264, lp_bad = -log 264, refs 0: z = -2 log 264, loss = softplus(-0.5 z) = log 265
       request("tessel.loss/dpo_loss", pair, pair_cum_lens, {1.0f},
               {{"ref_good_logprobs", floats({0})},
                {"ref_bad_logprobs", floats({0})},
                {"completion_lens", IntArray{{1, 3}}},
                {"beta", 0.5f}}),
       std::log(265.0), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gradient gradient;
    auto outcome = accumulate_loss(flat, true, c.request, gradient);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NEAR(outcome->loss, c.loss, 1e-6);
    EXPECT_EQ(outcome->tokens, c.tokens);
    EXPECT_EQ(outcome->samples, c.request.cum_lens.size() - 1);
  }
}

// The pair losses read particular positions: ranking the last weighted one of each sample, DPO the
// last completion_lens[i] predicted tokens. Checked on the random model, where positions differ.
TEST(LossValue, PairLossesReadTheirPositions) {
  const Weights w = random_weights();
  const auto cases = loss_cases(w);
  auto softplus = [](double x) { return std::log1p(std::exp(x)); };
  auto lp = [&](std::size_t k) { return logprob(w, pair[k - 1], pair[k]); };

  auto find = [&](std::string_view name) {
    return std::find_if(cases.begin(), cases.end(), [&](const LossCase& c) { return c.name == name; })->request;
  };
  // ranking weights {0, 1, 1, 0 | 0, 0, 1, 1, 0}: positions 2 and 7 are scored.
  const double ranking = softplus(value(w, pair, 0, 2) - value(w, pair, 4, 7));
  // dpo: completion_lens {2, 3}: tokens 2-3 of the rejected sample, 6-8 of the preferred one.
  const double z = (lp(6) + lp(7) + lp(8) - -11.0) - (lp(2) + lp(3) - -7.5);
  const double dpo = softplus(-0.7 * z);
  EXPECT_NEAR(loss_of(w, find("ranking")), ranking, 1e-6);
  EXPECT_NEAR(loss_of(w, find("dpo")), dpo, 1e-6);
}

TEST(LossValue, NoWeightMeansNoLossAndNoGradient) {
  const Weights w = random_weights();
  Gradient gradient;
  auto outcome = accumulate_loss(
      w, true, request("tessel.loss/cross_entropy_loss", single, {0, 7}, std::vector<float>(6, 0.0f), {}), gradient);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->loss, 0.0);
  EXPECT_EQ(outcome->tokens, 0u);
  EXPECT_TRUE(std::all_of(gradient.values.begin(), gradient.values.end(), [](float g) { return g == 0; }));
}

// ---- refusals -----------------------------------------------------------------------------------

TEST(LossValidation, RefusalsNameTheProblemAndLeaveTheGradientAlone) {
  const Weights w = random_weights();
  const std::vector<LossCase> valid = loss_cases(w);
  auto cases_by_name = [&](std::string_view name) {
    return std::find_if(valid.begin(), valid.end(), [&](const LossCase& c) { return c.name == name; })->request;
  };
  const TrainRequest ppo = cases_by_name("ppo");
  const TrainRequest tr_mse = cases_by_name("clipped value regression");
  const TrainRequest dpo = cases_by_name("dpo");
  const TrainRequest ranking = cases_by_name("ranking");

  struct Case {
    std::string name;
    TrainRequest base;
    std::function<void(TrainRequest&)> spoil;
    std::string error;
    bool has_value_head = true;
  };
  const std::vector<Case> cases{
      {"unknown loss", ppo, [](auto& r) { r.loss_qualifier = "tessel.loss/hinge"; }, "unknown loss \"tessel.loss/hinge\""},
      {"missing argument", ppo,
       [](auto& r) {
         TrainRequest copy = r;
         r.loss_args = {};
         for (const auto& [name, arg] : copy.loss_args)
           if (name != "advantages") r.loss_args.insert_or_assign(name, arg);
       },
       "missing argument \"advantages\""},
      {"full-length list for a shifted loss", ppo,
       [](auto& r) { r.loss_args.insert_or_assign("advantages", floats(std::vector<float>(r.tokens.size(), 1.0f))); },
       "\"advantages\" has 9 values; it needs 8"},
      {"shifted weights for a value loss", tr_mse, [](auto& r) { r.loss_target.pop_back(); },
       "loss_target has 8 values; it needs 9"},
      {"argument of the wrong kind", ppo, [](auto& r) { r.loss_args.insert_or_assign("clip_range", floats({0.2f})); },
       "\"clip_range\" must be a single number"},
      {"NaN in a list", ppo,
       [](auto& r) {
         auto a = std::get<FloatArray>(*r.loss_args.find("advantages"));
         a.data[3] = float(nan);
         r.loss_args.insert_or_assign("advantages", a);
       },
       "\"advantages\"[3] is not finite"},
      {"infinite weight", tr_mse, [](auto& r) { r.loss_target[2] = std::numeric_limits<float>::infinity(); },
       "loss_target[2] is not finite"},
      {"NaN scalar", ppo, [](auto& r) { r.loss_args.insert_or_assign("clip_range", float(nan)); },
       "\"clip_range\" is not finite"},
      {"negative weight", ppo, [](auto& r) { r.loss_target[0] = -1; }, "loss_target[0] is negative"},
      {"negative clip range", tr_mse, [](auto& r) { r.loss_args.insert_or_assign("clip_range", -0.1f); },
       "\"clip_range\" is negative"},
      {"zero beta", dpo, [](auto& r) { r.loss_args.insert_or_assign("beta", 0.0f); }, "\"beta\" must be above 0"},
      {"value loss without a value head", tr_mse, [](auto&) {}, "model \"m\" has no scalar head", false},
      {"token outside the vocabulary", ppo, [](auto& r) { r.tokens[3] = model::vocab_size; },
       "token 264 at position 3 is outside the vocabulary"},
      {"no tokens", ppo,
       [](auto& r) {
         r.tokens.clear();
         r.cum_lens = {0};
       },
       "the request has no tokens"},
      {"empty cum_lens", ppo, [](auto& r) { r.cum_lens.clear(); }, "cum_lens is empty"},
      {"cum_lens not starting at 0", ppo, [](auto& r) { r.cum_lens.front() = 1; }, "cum_lens starts at 1, not 0"},
      {"cum_lens not increasing", ppo, [](auto& r) { r.cum_lens = {0, 4, 4, 9}; }, "not increasing at entry 2"},
      {"cum_lens short of the tokens", ppo, [](auto& r) { r.cum_lens = {0, 4, 8}; },
       "cum_lens ends at 8 but the request has 9 tokens"},
      {"unpaired samples", dpo, [](auto& r) { r.cum_lens = {0, 2, 4, 9}; }, "samples come in pairs"},
      {"completion longer than its sample", dpo,
       [](auto& r) { r.loss_args.insert_or_assign("completion_lens", IntArray{{4, 3}}); },
       "completion_lens[0] is 4; sample 0 has 3 predicted tokens"},
      {"empty completion", dpo, [](auto& r) { r.loss_args.insert_or_assign("completion_lens", IntArray{{2, 0}}); },
       "completion_lens[1] is 0"},
      {"completion_lens as floats", dpo,
       [](auto& r) { r.loss_args.insert_or_assign("completion_lens", floats({2, 3})); },
       "\"completion_lens\" must be a list of integers"},
      {"dpo weight per token", dpo, [](auto& r) { r.loss_target.assign(8, 1.0f); },
       "loss_target has 8 values; it needs 1 (one per pair of samples)"},
      {"ranking sample without a weighted token", ranking,
       [](auto& r) { std::fill(r.loss_target.begin() + 4, r.loss_target.end(), 0.0f); },
       "sample 1 has no weighted token"},
      {"loss that overflows", ppo,
       [](auto& r) {
         r.loss_args.insert_or_assign("trajectory_logprobs", floats(std::vector<float>(8, -1000.0f)));
         r.loss_args.insert_or_assign("advantages", floats(std::vector<float>(8, -1.0f)));
       },
       "the loss or its gradient is not finite"},
      {"gradient beyond float", tr_mse,
       [](auto& r) { r.loss_args.insert_or_assign("returns", floats(std::vector<float>(9, 3e38f))); },
       "the loss or its gradient is not finite"},
  };

  Gradient before = random_weights();  // any values: a refusal must leave them as they are
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrainRequest r = c.base;
    c.spoil(r);
    Gradient gradient = before;
    auto outcome = accumulate_loss(w, c.has_value_head, r, gradient);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    EXPECT_EQ(gradient.values, before.values);
  }
}

// ---- the optimiser ------------------------------------------------------------------------------

fenmoor::OptimStep optim_step(float lr, float wd, float max_grad_norm = 0, std::uint64_t step = 1) {
  fenmoor::OptimStep s;
  s.lr = lr;
  s.wd = wd;
  s.max_grad_norm = max_grad_norm;
  s.step = step;
  s.model_tag = "m";
  return s;
}

double norm(std::span<const double> values) {
  double sum = 0;
  for (double x : values) sum += x * x;
  return std::sqrt(sum);
}

TEST(AdamW, StepsLowerTheLoss) {
  const std::uint32_t n = single.size();
  const std::vector<TrainRequest> problems{
      request("tessel.loss/cross_entropy_loss", single, {0, n}, std::vector<float>(n - 1, 1.0f), {}),
      request("tessel.loss/mse_loss_no_mask", single, {0, n}, std::vector<float>(n, 1.0f),
              {{"target_value", floats({0, 1, 2, 1, 0, -1, 3})}}),
  };
  for (const auto& problem : problems) {
    SCOPED_TRACE(problem.loss_qualifier);
    Weights w = random_weights();
    Optimizer optimizer;
    const double initial = loss_of(w, problem);
    for (std::uint64_t step = 1; step <= 30; ++step) {
      ASSERT_TRUE(optimizer.train(w, true, problem));
      auto metrics = optimizer.step(w, optim_step(0.05f, 0.0f, 1.0f, step));
      ASSERT_TRUE(metrics) << metrics.error();
    }
    EXPECT_LT(loss_of(w, problem), 0.5 * initial);
  }
}

// Each parameter with a gradient moves by lr against it on the first step (bias correction makes
// m / sqrt(v) = g / |g|); the others only decay.
TEST(AdamW, FirstStepMovesEachParameterByTheLearningRate) {
  const Weights start = random_weights();
  Weights w = start;
  Optimizer optimizer;
  ASSERT_TRUE(optimizer.train(w, true, loss_cases(w)[0].request));
  const Gradient g = optimizer.gradient();
  ASSERT_TRUE(optimizer.step(w, optim_step(0.01f, 0.0f)));
  for (std::size_t i = 0; i < w.values.size(); ++i) {
    double expected = g.values[i] == 0 ? 0.0 : (g.values[i] > 0 ? -0.01 : 0.01);
    ASSERT_NEAR(w.values[i] - start.values[i], expected, 1e-5) << "parameter " << i << " gradient " << g.values[i];
  }
}

TEST(AdamW, ClipsTheGradientByItsGlobalNormBeforeTheMoments) {
  const Weights start = random_weights();
  const TrainRequest ce = loss_cases(start)[0].request;
  struct Case {
    std::string name;
    double max_norm_share;  // max_grad_norm as a share of the gradient's norm; 0 turns clipping off
    double moment_share;    // |m| after one step as a share of (1 - beta1) |g|
  };
  const std::vector<Case> cases{{"no clipping", 0, 1}, {"above the norm", 2, 1}, {"a quarter of the norm", 0.25, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Weights w = start;
    Optimizer optimizer;
    ASSERT_TRUE(optimizer.train(w, true, ce));
    std::vector<double> g(optimizer.gradient().values.begin(), optimizer.gradient().values.end());
    const double g_norm = norm(g);
    auto metrics = optimizer.step(w, optim_step(0.01f, 0.0f, float(c.max_norm_share * g_norm)));
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_NEAR(metrics->grad_norm, g_norm, 1e-9 * g_norm);
    EXPECT_NEAR(norm(optimizer.first_moment()), 0.1 * c.moment_share * g_norm, 1e-6 * g_norm);
  }
}

TEST(AdamW, WeightDecayShrinksWeightsWithoutAGradient) {
  const Weights start = random_weights();
  Weights w = start;
  Optimizer optimizer;
  auto metrics = optimizer.step(w, optim_step(0.1f, 0.5f));
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->grad_norm, 0.0);
  EXPECT_EQ(metrics->num_tokens, 0u);
  for (std::size_t i = 0; i < w.values.size(); ++i) ASSERT_FLOAT_EQ(w.values[i], start.values[i] * 0.95f) << i;
}

TEST(AdamW, RefusedStepsChangeNoWeight) {
  const Weights start = random_weights();
  const TrainRequest ce = loss_cases(start)[0].request;
  struct Case {
    std::string name;
    fenmoor::OptimStep step;
    std::string error;
    bool keeps_gradient;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases{
      {"negative lr", optim_step(-0.1f, 0), "lr is negative", true},
      {"NaN wd", optim_step(0.1f, float(nan)), "wd is not finite", true},
      {"infinite max_grad_norm", optim_step(0.1f, 0, inf), "max_grad_norm is not finite", true},
      {"update beyond float", optim_step(3e38f, 2.0f), "non-finite", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Weights w = start;
    Optimizer optimizer;
    ASSERT_TRUE(optimizer.train(w, true, ce));
    const Gradient g = optimizer.gradient();
    auto metrics = optimizer.step(w, c.step);
    ASSERT_FALSE(metrics);
    EXPECT_NE(metrics.error().find(c.error), std::string::npos) << metrics.error();
    EXPECT_EQ(w.values, start.values);
    EXPECT_EQ(optimizer.steps_taken(), 0u);
    EXPECT_TRUE(std::all_of(optimizer.first_moment().begin(), optimizer.first_moment().end(),
                            [](double m) { return m == 0; }));
    EXPECT_EQ(optimizer.gradient().values == g.values, c.keeps_gradient);
  }
}

TEST(AdamW, MetricsCoverTheRequestsSinceTheLastStep) {
  Weights w = random_weights();
  const auto cases = loss_cases(w);
  const TrainRequest& ce = cases[0].request;     // 5 weighted tokens, 1 sample
  const TrainRequest& ranking = cases[7].request;  // 2 scored tokens, 2 samples
  Optimizer optimizer;
  auto first = optimizer.train(w, true, ce);
  auto second = optimizer.train(w, true, ranking);
  ASSERT_TRUE(first && second);
  TrainRequest invalid = ce;
  invalid.cum_lens = {0, 3};
  ASSERT_FALSE(optimizer.train(w, true, invalid));

  auto metrics = optimizer.step(w, optim_step(0.001f, 0.01f, 1.0f, 42));
  ASSERT_TRUE(metrics) << metrics.error();
  auto json = nlohmann::json::parse(model::metrics_json(*metrics));
  EXPECT_DOUBLE_EQ(json.at("loss").get<double>(), (first->loss + second->loss) / 2);
  EXPECT_DOUBLE_EQ(json.at("grad_norm").get<double>(), metrics->grad_norm);
  EXPECT_GT(metrics->grad_norm, 0);
  EXPECT_EQ(json.at("lr").get<double>(), 0.001);
  EXPECT_EQ(json.at("step"), 42);
  EXPECT_EQ(json.at("num_tokens"), 7);
  EXPECT_EQ(json.at("num_samples"), 3);

  // The next step starts counting afresh.
  auto empty = optimizer.step(w, optim_step(0.001f, 0.0f, 1.0f, 43));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(model::metrics_json(*empty),
            R"({"loss":0.0,"grad_norm":0.0,"lr":0.001,"step":43,"num_tokens":0,"num_samples":0})");
}

// ---- the service side ---------------------------------------------------------------------------

using fenmoor::ResponseResult;

ResponseResult unit_ok() { return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())); }
ResponseResult worker_error(std::string text) {
  return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult(fenmoor::WorkerError{{std::move(text)}, {1}, {0}})));
}

// A session's handlers with a home directory of their own for saves.
class TrainingService : public ::testing::Test {
 protected:
  TrainingService() {
    options->home = std::filesystem::temp_directory_path() /
                    ("orvel-training-test-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
  }
  ~TrainingService() override {
    std::error_code ignored;
    std::filesystem::remove_all(options->home, ignored);
  }

  ResponseResult ask(fenmoor::Request request) { return handlers.answer(request); }

  void spawn(std::string tag, bool trainable, std::string path = "model_registry://tiny") {
    fenmoor::Spawn spawn;
    spawn.model_tag = std::move(tag);
    spawn.model_path = std::move(path);
    spawn.is_trainable = trainable;
    ASSERT_EQ(ask(spawn), unit_ok());
  }

  std::vector<float> logprobs(std::string tag) {
    auto answer = ask(fenmoor::Forward{std::move(tag), single, {}, fenmoor::PostProcessor::Logprobs, std::nullopt});
    return std::get<std::vector<float>>(std::get<0>(answer));
  }

  std::string logs() {
    auto answer = ask(fenmoor::SerializedPythonRequest{R"({"type":"GetLogs"})"});
    return std::get<std::string>(std::get<0>(answer));
  }

  static TrainRequest language_modelling(std::string tag) {
    auto r = request("tessel.loss/cross_entropy_loss", single, {0, 7}, std::vector<float>(6, 1.0f), {});
    r.model_tag = std::move(tag);
    return r;
  }

  std::shared_ptr<orvel_local::ServiceOptions> options = std::make_shared<orvel_local::ServiceOptions>();
  orvel_local::Handlers handlers{"http://127.0.0.1:1", options};
};

double total(const std::vector<float>& values) {
  double sum = 0;
  for (float x : values) sum += x;
  return sum;
}

TEST_F(TrainingService, StepsTrainTheModelAndGetLogsReportsTheLatest) {
  spawn("m", true);
  EXPECT_EQ(logs(), "{}");
  const double before = total(logprobs("m"));
  for (std::uint64_t step = 0; step < 5; ++step) {
    ASSERT_EQ(ask(language_modelling("m")), unit_ok());
    ASSERT_EQ(ask(optim_step(0.05f, 0.0f, 1.0f, step)), unit_ok());
  }
  EXPECT_GT(total(logprobs("m")), before + 1.0);

  auto metrics = nlohmann::json::parse(logs());
  EXPECT_EQ(metrics.at("step"), 4);
  EXPECT_EQ(metrics.at("num_tokens"), 6);
  EXPECT_EQ(metrics.at("num_samples"), 1);
  EXPECT_EQ(metrics.at("lr").get<double>(), 0.05);
  EXPECT_GT(metrics.at("loss").get<double>(), 0);
  EXPECT_GT(metrics.at("grad_norm").get<double>(), 0);
  auto stats = ask(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(fenmoor::GetStatsRequest{"m"})));
  EXPECT_EQ(std::get<fenmoor::StatResponse>(std::get<0>(stats)).num_trained_tokens, 30u);

  EXPECT_FALSE(ask(fenmoor::SerializedPythonRequest{R"({"type":"Other"})"}).is_ok());
}

TEST_F(TrainingService, RefusedTrainingIsAWorkerErrorAndChangesNothing) {
  spawn("m", true);
  spawn("frozen", false);
  TrainRequest short_cum_lens = language_modelling("m");
  short_cum_lens.cum_lens = {0, 3};
  TrainRequest value_loss = request("tessel.loss/mse_loss_no_mask", single, {0, 7}, std::vector<float>(7, 1.0f),
                                    {{"target_value", floats(std::vector<float>(7, 1.0f))}});
  TrainRequest adapter = language_modelling("m");
  adapter.adapter_idx = 0;
  auto step_of = [](std::string tag, float lr) {
    auto s = optim_step(lr, 0.0f);
    s.model_tag = std::move(tag);
    return s;
  };
  const std::vector<std::pair<fenmoor::Request, std::string>> cases{
      {language_modelling("frozen"), "model frozen was spawned for inference only"},
      {step_of("frozen", 0.1f), "model frozen was spawned for inference only"},
      {language_modelling("ghost"), "no model with tag \"ghost\" is live in this session"},
      {short_cum_lens, "tessel.loss/cross_entropy_loss: cum_lens ends at 3 but the request has 7 tokens"},
      {value_loss,
       "tessel.loss/mse_loss_no_mask: model \"m\" has no scalar head: spawn it with override_with_scalar_head to "
       "train its value head"},
      {adapter, "orvel-local has no adapters; model m trains its own weights"},
      {step_of("m", -1.0f), "lr is negative"},
  };
  const auto before = logprobs("m");
  for (const auto& [r, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(ask(r), worker_error(error));
  }
  EXPECT_EQ(logprobs("m"), before);
  EXPECT_EQ(logs(), "{}");
}

TEST_F(TrainingService, SavedWeightsSpawnAndLoad) {
  spawn("m", true);
  spawn("other", false);
  ASSERT_EQ(ask(language_modelling("m")), unit_ok());
  ASSERT_EQ(ask(optim_step(0.1f, 0.0f)), unit_ok());
  const auto trained = logprobs("m");
  ASSERT_NE(trained, logprobs("other"));

  auto saved = ask(fenmoor::Save{"model_name://tuned", "m", true, std::nullopt, std::nullopt});
  EXPECT_EQ(saved, ResponseResult::ok(fenmoor::Response(fenmoor::SaveResponse{"tuned"})));
  spawn("copy", false, "model_registry://tuned");
  EXPECT_EQ(logprobs("copy"), trained);
  EXPECT_EQ(ask(fenmoor::Load{"model_name://tuned", "other", std::nullopt}), unit_ok());
  EXPECT_EQ(logprobs("other"), trained);

  EXPECT_EQ(ask(fenmoor::Save{"model_name://../up", "m", true, std::nullopt, std::nullopt}),
            ResponseResult::err("refused save name \"../up\""));
  EXPECT_EQ(ask(fenmoor::Load{"model_name://missing", "other", std::nullopt}),
            ResponseResult::err("there is no save named \"missing\""));
}

}  // namespace
