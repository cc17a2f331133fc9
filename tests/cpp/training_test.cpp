// Training through the service, on orvel-tiny: train requests and AdamW steps lower the loss,
// GetLogs reports the latest step, refused requests and steps are worker errors that leave the
// model as it was, the scalar head starts at zero and learns from value losses only, and saved
// weights spawn and load back. The losses' and the optimiser's maths are the engine's own tests'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenmoor/protocol.hpp"
#include "service/catalog.hpp"
#include "service/handlers.hpp"

namespace {

namespace fs = std::filesystem;
using fenmoor::FloatArray;
using fenmoor::IntArray;
using fenmoor::LossArg;
using fenmoor::ResponseResult;
using fenmoor::TrainRequest;

// Serves as a bad weight decay and as one bad advantage, to reach the finiteness checks.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Success has two layers: the outer result says the request was answered, the inner one that the
// work was done.
ResponseResult unit_ok() { return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())); }
// A refusal by the worker still arrives as an ok outer result, with the error inside its
// UnitResult. Refused saves and loads differ: they come back as ResponseResult::err.
ResponseResult worker_error(std::string text) {
  return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult(fenmoor::WorkerError{{std::move(text)}, {1}, {0}})));
}

// Makes an array argument even from one value, so floats({0.2f}) is not the same as a bare 0.2f,
// which is a single number.
LossArg floats(std::vector<float> values) { return FloatArray{std::move(values)}; }

// Repeats the pattern and cuts it at length: {1, -0.5, 0.3} at length 5 gives 1, -0.5, 0.3, 1,
// -0.5. The pattern must not be empty, since its size is the divisor.
std::vector<float> cycle(std::vector<float> pattern, std::size_t length) {
  std::vector<float> out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

// cum_lens holds the sample boundaries starting at 0, so {0, n} is one sample of n tokens. Cross
// entropy and PPO take n - 1 targets, one per token after the first; the value loss here is given
// n. If a name occurs twice in args, the later value wins.
TrainRequest request(std::string tag, std::string loss, std::vector<std::uint32_t> tokens,
                     std::vector<std::uint32_t> cum_lens, std::vector<float> target,
                     std::vector<std::pair<std::string, LossArg>> args = {}) {
  TrainRequest r;
  r.model_tag = std::move(tag);
  r.tokens = std::move(tokens);
  r.cum_lens = std::move(cum_lens);
  r.loss_target = std::move(target);
  r.loss_qualifier = std::move(loss);
  for (auto& [name, arg] : args) r.loss_args.insert_or_assign(name, arg);
  return r;
}

// The defaults mean no decay, a gradient norm limit of 1 and step number 1. The step number comes
// back in the logs as given, so a test may start at 0 or 42.
fenmoor::OptimStep optim_step(std::string tag, float lr, float wd = 0, float max_grad_norm = 1.0f, std::uint64_t step = 1) {
  fenmoor::OptimStep s;
  s.lr = lr;
  s.wd = wd;
  s.max_grad_norm = max_grad_norm;
  s.step = step;
  s.model_tag = std::move(tag);
  return s;
}

// One home for this file's saves and one catalogue over it, so orvel-tiny's tokenizer is read once.
struct SharedHome {
  // The two random numbers keep test processes that run side by side out of each other's
  // directory. The directory is created before the catalogue that is given its path.
  SharedHome() {
    home = fs::temp_directory_path() /
           ("orvel-training-test-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
    fs::create_directories(home);
    // The cast comes before the shift because shifting a plain int by 40 would overflow it.
    catalog = std::make_shared<orvel_local::Catalog>(orvel_local::CatalogSettings{
        home, orvel_local::default_model_cache(), {}, std::nullopt, std::uint64_t(1) << 40, 0});
  }
  // The error_code overload is used so that a failed removal cannot throw out of a destructor.
  ~SharedHome() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
  std::shared_ptr<orvel_local::Catalog> catalog;
};
// Built on first use and kept until the process exits, so a save made by one test is still there
// for the next. Tests that save must therefore pick different names; model tags can repeat, since
// each test has its own Handlers.
SharedHome& shared_home() {
  static SharedHome shared;
  return shared;
}

// A session's handlers, saving into the shared home.
class TrainingService : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so handlers has already been constructed with
  // options when home and catalog are filled in.
  TrainingService() {
    options->home = shared_home().home;
    options->catalog = shared_home().catalog;
  }

  // Takes the request by value, so a Spawn, TrainRequest or OptimStep converts to the Request
  // variant at the call. The answer is returned directly, without a socket.
  ResponseResult ask(fenmoor::Request request) { return handlers.answer(request); }

  // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper: the
  // calling test goes on with its next line.
  void spawn(std::string tag, bool trainable, std::string path = "model_registry://orvel-tiny", bool scalar_head = false) {
    fenmoor::Spawn spawn;
    spawn.model_tag = std::move(tag);
    spawn.model_path = std::move(path);
    spawn.is_trainable = trainable;
    spawn.override_with_scalar_head = scalar_head;
    ASSERT_EQ(ask(spawn), unit_ok());
  }

  // A user's question and an assistant's reply: the reply and its end token weigh 1.
  fenmoor::SerializedThread thread(const std::string& tag, std::string question, std::string reply) {
    const fenmoor::TurnWeight unweighted{fenmoor::TurnWeightEnum::PerToken, 0}, weighted{fenmoor::TurnWeightEnum::PerToken, 1};
    auto answer = ask(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(fenmoor::SerializeStringThreadRequest{
        tag,
        {{fenmoor::Turn::user(std::move(question)), unweighted}, {fenmoor::Turn::assistant(std::move(reply)), weighted}}})));
    // Index 0 of a ResponseResult is the answer and index 1 the error text. A refused request
    // makes std::get throw here, which fails the test.
    return std::get<fenmoor::SerializedThread>(std::get<0>(answer));
  }

  // Cross entropy on the reply of `conversation`.
  TrainRequest language_modelling(const std::string& tag, const fenmoor::SerializedThread& conversation) {
    // The first token has nothing before it to predict it, so its weight is dropped: weights 0, 0,
    // 0, 1, 1 become the targets 0, 0, 1, 1. The conversation must hold at least one token.
    const auto n = static_cast<std::uint32_t>(conversation.tokens.size());
    return request(tag, "tessel.loss/cross_entropy_loss", conversation.tokens, {0, n},
                   std::vector<float>(conversation.weights.begin() + 1, conversation.weights.end()));
  }
  TrainRequest language_modelling(const std::string& tag) {
    return language_modelling(tag, thread(tag, "Hello there", "General Kenobi."));
  }

  // Throws the service's error text on a refusal, so the test fails with the reason and not with a
  // bare variant error.
  std::vector<float> forward(const std::string& tag, const std::vector<std::uint32_t>& tokens, fenmoor::PostProcessor post) {
    auto answer = ask(fenmoor::Forward{tag, tokens, {}, post, std::nullopt});
    if (!answer.is_ok()) throw std::runtime_error(std::get<1>(answer));
    return std::get<std::vector<float>>(std::get<0>(answer));
  }
  // Serves as a fingerprint of the weights: the tests compare these values exactly to show that
  // two models are equal or that one has not moved. There is one value per token after the first.
  std::vector<float> logprobs(const std::string& tag) {
    return forward(tag, thread(tag, "Hello there", "General Kenobi.").tokens, fenmoor::PostProcessor::Logprobs);
  }
  // Unlike logprobs, gives one value for each token, the first included.
  std::vector<float> scores(const std::string& tag) {
    return forward(tag, thread(tag, "Hello there", "General Kenobi.").tokens, fenmoor::PostProcessor::Score);
  }

  // GetLogs carries no tag, so this reports the session's latest step, whichever model took it.
  // The raw text is kept for tests that compare it whole.
  std::string logs() {
    auto answer = ask(fenmoor::SerializedPythonRequest{R"({"type":"GetLogs"})"});
    return std::get<std::string>(std::get<0>(answer));
  }
  nlohmann::json metrics() { return nlohmann::json::parse(logs()); }

  // A running total for one model over its steps, whereas num_tokens in the logs covers the latest
  // step alone.
  std::uint64_t trained_tokens(const std::string& tag) {
    auto stats = ask(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(fenmoor::GetStatsRequest{tag})));
    return std::get<fenmoor::StatResponse>(std::get<0>(stats)).num_trained_tokens;
  }

  // Token ids start at 0, so this value is itself the first id out of range. An unknown tag makes
  // at() throw.
  std::uint32_t vocabulary(const std::string& tag) { return handlers.models().at(tag).served->loaded.config.vocab_size; }

  std::shared_ptr<orvel_local::ServiceOptions> options = std::make_shared<orvel_local::ServiceOptions>();
  orvel_local::Handlers handlers{"http://127.0.0.1:1", options};
};

// Entry j scores token j + 1, hence the shifted weight. With weights 0, 0, 1, 1 and logprobs a, b,
// c the sum is b + c. The conversation needs at least one more weight than there are logprobs.
double sum_over_weighted(const std::vector<float>& logprobs, const fenmoor::SerializedThread& conversation) {
  double sum = 0;
  for (std::size_t j = 0; j < logprobs.size(); ++j)
    if (conversation.weights[j + 1] > 0) sum += logprobs[j];
  return sum;
}

TEST_F(TrainingService, StepsTrainTheModelAndGetLogsReportsTheLatest) {
  spawn("m", true);
  // Before any step the logs are an empty object, so metrics() has no keys to read yet.
  EXPECT_EQ(logs(), "{}");
  const auto conversation = thread("m", "Hello there", "General Kenobi.");
  // Skips the first token as language_modelling does, so this count matches the number of tokens
  // the loss averages over.
  const auto weighted = static_cast<std::size_t>(
      std::count_if(conversation.weights.begin() + 1, conversation.weights.end(), [](float w) { return w > 0; }));
  const double before = sum_over_weighted(forward("m", conversation.tokens, fenmoor::PostProcessor::Logprobs), conversation);
  std::vector<double> losses;
  // Training on the same conversation each time is what lets the test demand a lower loss at every
  // step.
  for (std::uint64_t step = 0; step < 5; ++step) {
    ASSERT_EQ(ask(language_modelling("m", conversation)), unit_ok());
    ASSERT_EQ(ask(optim_step("m", 0.003f, 0.0f, 1.0f, step)), unit_ok());
    // Each loss was worked out before its own step changed the weights, so losses[0] describes the
    // untrained model.
    losses.push_back(metrics().at("loss").get<double>());
  }
  for (std::size_t i = 1; i < losses.size(); ++i) EXPECT_LT(losses[i], losses[i - 1]) << "step " << i;
  const double after = sum_over_weighted(forward("m", conversation.tokens, fenmoor::PostProcessor::Logprobs), conversation);
  // Log probabilities are negative, so a larger sum means the reply has become more likely. In the
  // check below, a sum of -12 over 4 weighted tokens would be a reported loss of 3.
  EXPECT_GT(after, before);
  // The loss reported is the mean of -log p over the weighted tokens, before the step.
  EXPECT_NEAR(losses.front(), -before / double(weighted), 1e-4);

  // The loop numbers its steps from 0, so the fifth and last is step 4.
  auto latest = metrics();
  EXPECT_EQ(latest.at("step"), 4);
  EXPECT_EQ(latest.at("num_tokens"), weighted);
  EXPECT_EQ(latest.at("num_samples"), 1);
  // Compares exactly although lr was sent as a float: widened to double, 0.003f is not 0.003, so
  // the log has to write the float's short decimal form.
  EXPECT_EQ(latest.at("lr").get<double>(), 0.003);
  EXPECT_GT(latest.at("grad_norm").get<double>(), 0);
  EXPECT_EQ(trained_tokens("m"), 5 * weighted);
}

// A step reports the requests accumulated since the step before: their mean loss, and their tokens
// and samples together. Twins of one model see each request alone.
TEST_F(TrainingService, AStepCoversTheRequestsSinceTheLastOne) {
  // All four start from the same weights, and each takes its first step below, so differences in
  // their reports come from the requests alone.
  for (const char* tag : {"both", "first", "second", "alone"}) spawn(tag, true);
  const auto one = thread("both", "Hello there", "General Kenobi.");
  const auto other = thread("both", "Hi", "Hello!");
  // The second request holds two samples: the second thread twice over.
  auto two_samples = language_modelling("both", other);
  const auto n = static_cast<std::uint32_t>(other.tokens.size());
  // With n = 5 the request has 10 tokens, boundaries 0, 5, 10 and 4 + 1 + 4 = 9 targets. Target i
  // belongs to token i + 1, so the extra 0 at index 4 falls on token 5, the first of the second
  // sample.
  two_samples.tokens.insert(two_samples.tokens.end(), other.tokens.begin(), other.tokens.end());
  two_samples.cum_lens = {0, n, 2 * n};
  two_samples.loss_target.push_back(0);  // in front of the second sample: no prediction
  two_samples.loss_target.insert(two_samples.loss_target.end(), other.weights.begin() + 1, other.weights.end());

  // Sets the tag on its own copies, so two_samples can go to more than one twin. It returns a
  // value, so it has to use EXPECT_EQ: ASSERT_EQ works only in functions returning void. The
  // metrics must be read before another model steps.
  auto step_of = [&](std::string tag, std::vector<TrainRequest> requests) {
    for (auto& r : requests) {
      r.model_tag = tag;
      EXPECT_EQ(ask(r), unit_ok());
    }
    EXPECT_EQ(ask(optim_step(tag, 0.001f, 0.0f, 1.0f, 42)), unit_ok());
    return metrics();
  };
  const auto first = step_of("first", {language_modelling("first", one)});
  const auto second = step_of("second", {two_samples});
  const auto both = step_of("both", {language_modelling("both", one), two_samples});
  // The mean is over requests, not samples or tokens: losses of 2 and 4 give 3, although the
  // second request holds two samples.
  EXPECT_NEAR(both.at("loss").get<double>(), (first.at("loss").get<double>() + second.at("loss").get<double>()) / 2, 1e-6);
  EXPECT_EQ(both.at("num_tokens"), first.at("num_tokens").get<int>() + second.at("num_tokens").get<int>());
  EXPECT_EQ(both.at("num_samples"), 3);
  EXPECT_EQ(both.at("step"), 42);
  // Samples do not see each other: the thread twice over scores as the thread once.
  const auto alone = step_of("alone", {language_modelling("alone", other)});
  EXPECT_NEAR(second.at("loss").get<double>(), alone.at("loss").get<double>(), 1e-6);
  EXPECT_EQ(second.at("num_tokens").get<int>(), 2 * alone.at("num_tokens").get<int>());

  // The next step starts counting afresh.
  ASSERT_EQ(ask(optim_step("both", 0.001f, 0.0f, 1.0f, 43)), unit_ok());
  // A step with nothing accumulated reports a loss of 0.0. Comparing the whole text also pins the
  // order of the keys and the way numbers are written.
  EXPECT_EQ(logs(), R"({"loss":0.0,"grad_norm":0.0,"lr":0.001,"step":43,"num_tokens":0,"num_samples":0})");
}

// A refused train request adds nothing to the gradient: the model that saw it steps exactly as its
// twin that did not.
TEST_F(TrainingService, RefusedTrainingIsAWorkerErrorAndChangesNothing) {
  spawn("m", true);
  spawn("twin", true);
  spawn("frozen", false);
  const auto conversation = thread("m", "Hello there", "General Kenobi.");
  const auto n = static_cast<std::uint32_t>(conversation.tokens.size());
  const std::string vocab = std::to_string(vocabulary("m"));
  const std::uint32_t context = handlers.models().at("m").model->context_length();
  // The model's own log probabilities give PPO the n - 1 trajectory values it needs.
  const auto lp = forward("m", conversation.tokens, fenmoor::PostProcessor::Logprobs);
  const TrainRequest ce = language_modelling("m", conversation);
  // A well-formed PPO request that is never sent as it is: the cases below each start from a copy
  // and break it in their own way.
  const TrainRequest ppo = request("m", "tessel.loss/ppo_loss", conversation.tokens, {0, n}, std::vector<float>(n - 1, 1.0f),
                                   {{"trajectory_logprobs", floats(lp)},
                                    {"advantages", floats(cycle({1.0f, -0.5f, 0.3f}, n - 1))},
                                    {"clip_range", 0.2f}});
  const std::string p = "tessel.loss/ppo_loss: ";
  // Takes the request by value, so ce and ppo stay intact for the next case.
  auto spoiled = [](TrainRequest r, auto spoil) {
    spoil(r);
    return r;
  };
  // Each request is paired with the exact message it must get. Request is a variant, so train
  // requests and optimiser steps share the list.
  const std::vector<std::pair<fenmoor::Request, std::string>> cases{
      // What the service refuses itself.
      {language_modelling("frozen", conversation), "model frozen was spawned for inference only"},
      {optim_step("frozen", 0.1f), "model frozen was spawned for inference only"},
      {language_modelling("ghost", conversation), "no model with tag \"ghost\" is live in this session"},
      {optim_step("ghost", 0.1f), "no model with tag \"ghost\" is live in this session"},
      {spoiled(ce, [](auto& r) { r.adapter_idx = 0; }), "orvel-local has no adapters; model m trains its own weights"},
      {spoiled(ce, [&](auto& r) { r.tokens[3] = vocabulary("m"); }),
       "token " + vocab + " at position 3 is outside the vocabulary of " + vocab + " tokens"},
      // What the losses refuse before the model runs.
      {spoiled(ce, [](auto& r) { r.cum_lens = {0, 3}; }),
       "tessel.loss/cross_entropy_loss: cum_lens ends at 3 but the request has " + std::to_string(n) + " tokens"},
      {request("m", "tessel.loss/mse_loss_no_mask", conversation.tokens, {0, n}, std::vector<float>(n, 1.0f),
               {{"target_value", floats(std::vector<float>(n, 1.0f))}}),
       "tessel.loss/mse_loss_no_mask: model \"m\" has no scalar head: spawn it with override_with_scalar_head to "
       "train its value head"},
      {spoiled(ppo, [](auto& r) { r.loss_qualifier = "tessel.loss/hinge"; }), "unknown loss \"tessel.loss/hinge\""},
      {spoiled(ppo, [](auto& r) { r.loss_args.insert_or_assign("clip_range", floats({0.2f})); }),
       p + "argument \"clip_range\" must be a single number"},
      {spoiled(ppo, [&](auto& r) { r.loss_args.insert_or_assign("advantages", floats(std::vector<float>(n, 1.0f))); }),
       p + "\"advantages\" has " + std::to_string(n) + " values; it needs " + std::to_string(n - 1) +
           " (one per token after the first)"},
      {spoiled(ppo,
               [&](auto& r) {
                 auto advantages = cycle({1.0f}, n - 1);
                 // Only one entry is bad, so the message must name its index, 3.
                 advantages[3] = nan;
                 r.loss_args.insert_or_assign("advantages", floats(advantages));
               }),
       p + "\"advantages\"[3] is not finite"},
      {spoiled(ppo, [](auto& r) { r.loss_target[0] = -1; }), p + "loss_target[0] is negative"},
      {spoiled(ppo,
               [](auto& r) {
                 r.tokens.clear();
                 // Leaves the boundary 0 in place so that the missing tokens are reported; an
                 // empty cum_lens is an error of its own, tested next.
                 r.cum_lens = {0};
               }),
       p + "the request has no tokens"},
      {spoiled(ppo, [](auto& r) { r.cum_lens.clear(); }), p + "cum_lens is empty; one sample of n tokens is [0, n]"},
      // What only running the model shows.
      {spoiled(ppo,
               [&](auto& r) {
                 // The probability ratio becomes about exp(1000), which overflows to infinity. The
                 // advantage must be negative: PPO takes the smaller of the clipped and unclipped
                 // terms, and with a positive advantage the clipped one would hide the overflow.
                 r.loss_args.insert_or_assign("trajectory_logprobs", floats(std::vector<float>(n - 1, -1000.0f)));
                 r.loss_args.insert_or_assign("advantages", floats(std::vector<float>(n - 1, -1.0f)));
               }),
       p + "the loss or its gradient is not finite"},
      {request("m", "tessel.loss/cross_entropy_loss", std::vector<std::uint32_t>(context + 1, 1), {0, context + 1},
               std::vector<float>(context, 1.0f)),
       "a sample of " + std::to_string(context + 1) + " tokens is longer than the model's " + std::to_string(context) +
           " positions"},
  };
  // Leaves a gradient waiting on m before the refusals. If one of them added to it or cleared it,
  // the comparison with the twin would show it.
  ASSERT_EQ(ask(ce), unit_ok());
  const auto before = logprobs("m");
  for (const auto& [r, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(ask(r), worker_error(error));
  }
  // Shows only that the weights stayed put; the gradient is checked further down, once both models
  // have stepped.
  EXPECT_EQ(logprobs("m"), before);
  EXPECT_EQ(logs(), "{}");
  EXPECT_EQ(trained_tokens("frozen"), 0u);

  ASSERT_EQ(ask(optim_step("m", 0.01f)), unit_ok());
  const std::string stepped = logs();
  // The twin gets the one accepted request and none of the refused ones.
  ASSERT_EQ(ask(spoiled(ce, [](auto& r) { r.model_tag = "twin"; })), unit_ok());
  ASSERT_EQ(ask(optim_step("twin", 0.01f)), unit_ok());
  EXPECT_EQ(logprobs("m"), logprobs("twin"));
  // The log text does not name the model, so equal loss, gradient norm and counts give equal
  // strings.
  EXPECT_EQ(logs(), stepped);
  EXPECT_EQ(trained_tokens("m"), trained_tokens("twin"));
}

// A refused step changes neither weights nor moments nor the gradient: the step after it does what
// the twin's only step does.
TEST_F(TrainingService, RefusedStepsChangeNothing) {
  spawn("m", true);
  spawn("twin", true);
  const float inf = std::numeric_limits<float>::infinity();
  // The last case has finite arguments, yet lr times wd is 6e38, beyond the largest float of about
  // 3.4e38. It gets past the argument checks and is refused for the weights it would produce. Its
  // message goes on after the text here, which is why the loop compares only the start.
  const std::vector<std::pair<fenmoor::OptimStep, std::string>> cases{
      {optim_step("m", -0.1f), "lr is negative"},
      {optim_step("m", 0.1f, nan), "wd is not finite"},
      {optim_step("m", 0.1f, 0, inf), "max_grad_norm is not finite"},
      {optim_step("m", 0.1f, -1.0f), "wd is negative"},
      {optim_step("m", 3e38f, 2.0f), "the update makes weight "},
  };
  // Both models hold the same waiting gradient, so a refused step that used it up would set them
  // apart later.
  ASSERT_EQ(ask(language_modelling("m")), unit_ok());
  ASSERT_EQ(ask(language_modelling("twin")), unit_ok());
  const auto before = logprobs("m");
  for (const auto& [step, error] : cases) {
    SCOPED_TRACE(error);
    auto answer = ask(step);
    // Refers into answer, which therefore has to stay a named variable. Index 1 is the worker
    // error, and it is asserted before the std::get that depends on it.
    const auto& result = std::get<fenmoor::UnitResult>(std::get<0>(answer));
    ASSERT_EQ(result.index(), 1u) << fenmoor::debug_text(answer);
    const auto& messages = std::get<fenmoor::WorkerError>(result).msg;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(error)) << messages[0];
    // Checked after every case, so a step that changed some weights before being refused is caught
    // under its own trace.
    EXPECT_EQ(logprobs("m"), before);
  }
  EXPECT_EQ(logs(), "{}");
  ASSERT_EQ(ask(optim_step("m", 0.01f, 0.1f)), unit_ok());
  ASSERT_EQ(ask(optim_step("twin", 0.01f, 0.1f)), unit_ok());
  // Moments altered by a refused step would make m's update differ from the twin's. The line after
  // it makes sure the two are not equal merely because neither moved.
  EXPECT_EQ(logprobs("m"), logprobs("twin"));
  EXPECT_NE(logprobs("m"), before);
}

// A step with nothing accumulated moves no weight but by its decay.
TEST_F(TrainingService, StepsWithoutRequestsOnlyDecay) {
  spawn("m", true);
  const auto fresh = logprobs("m");
  // With no gradient and fresh moments the Adam update is zero, and without decay nothing else
  // moves a weight, so the output must match exactly.
  ASSERT_EQ(ask(optim_step("m", 0.1f, 0.0f)), unit_ok());
  EXPECT_EQ(logprobs("m"), fresh);
  // AdamW applies decay apart from the gradient: lr 0.1 and wd 0.5 scale a decayed weight by 1 -
  // 0.05 = 0.95.
  ASSERT_EQ(ask(optim_step("m", 0.1f, 0.5f)), unit_ok());
  EXPECT_NE(logprobs("m"), fresh);
  auto latest = metrics();
  EXPECT_EQ(latest.at("grad_norm"), 0.0);
  EXPECT_EQ(latest.at("num_tokens"), 0);
}

// The scalar head starts at zero and learns from value losses only.
TEST_F(TrainingService, ScoresComeFromAZeroInitialisedHead) {
  spawn("critic", true, "model_registry://orvel-tiny", true);
  const auto conversation = thread("critic", "Hello there", "General Kenobi.");
  const auto n = static_cast<std::uint32_t>(conversation.tokens.size());
  EXPECT_EQ(scores("critic"), std::vector<float>(n, 0.0f));

  // Language modelling leaves the head at zero, weight decay or not.
  ASSERT_EQ(ask(language_modelling("critic", conversation)), unit_ok());
  // The language modelling loss does not go through the head, so the head gets no gradient, and
  // decay only scales its zeros.
  ASSERT_EQ(ask(optim_step("critic", 0.01f, 0.1f)), unit_ok());
  EXPECT_EQ(scores("critic"), std::vector<float>(n, 0.0f));

  // The 0.0 makes the sum a double; an integer 0 would cut off the fraction at each addition.
  auto mean = [](const std::vector<float>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
  };
  // Asks for a value of 1 at every token. The arrays have n entries, not n - 1, because the first
  // token has a score too.
  const auto value_loss = request("critic", "tessel.loss/mse_loss_no_mask", conversation.tokens, {0, n},
                                  std::vector<float>(n, 1.0f), {{"target_value", floats(std::vector<float>(n, 1.0f))}});
  // Numbering goes on from 2 because the step above used the default of 1.
  for (std::uint64_t step = 2; step <= 4; ++step) {
    ASSERT_EQ(ask(value_loss), unit_ok());
    ASSERT_EQ(ask(optim_step("critic", 0.01f, 0.0f, 1.0f, step)), unit_ok());
  }
  const auto trained = scores("critic");
  EXPECT_GT(mean(trained), 0.0);
  // Places the mean between 0 and 2, which is nearer to the target of 1 than the starting score of
  // 0 was.
  EXPECT_LT(std::abs(mean(trained) - 1.0), 1.0);
  EXPECT_EQ(metrics().at("num_tokens"), n);
}

TEST_F(TrainingService, SavedWeightsSpawnAndLoad) {
  spawn("m", true);
  spawn("other", false);
  ASSERT_EQ(ask(language_modelling("m")), unit_ok());
  ASSERT_EQ(ask(optim_step("m", 0.01f)), unit_ok());
  const auto trained = logprobs("m");
  // Makes sure training had an effect; otherwise the later matches with trained would prove
  // nothing.
  ASSERT_NE(trained, logprobs("other"));

  auto saved = ask(fenmoor::Save{"model_name://tuned", "m", true, std::nullopt, std::nullopt});
  // The answer holds the bare name, without the scheme it was saved under.
  EXPECT_EQ(saved, ResponseResult::ok(fenmoor::Response(fenmoor::SaveResponse{"tuned"})));
  for (const char* file : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json", "orvel.json"})
    EXPECT_TRUE(fs::is_regular_file(shared_home().home / "models" / "tuned" / file)) << file;
  spawn("copy", false, "model_registry://tuned");
  EXPECT_EQ(logprobs("copy"), trained);
  EXPECT_EQ(handlers.models().at("copy").description, "orvel-tiny, then trained 1 optimiser step");
  // Loading replaces the weights of a live model, and works on one spawned for inference only. Its
  // description then follows the save.
  EXPECT_EQ(ask(fenmoor::Load{"model_name://tuned", "other", std::nullopt}), unit_ok());
  EXPECT_EQ(logprobs("other"), trained);
  EXPECT_EQ(handlers.models().at("other").description, "orvel-tiny, then trained 1 optimiser step");

  // A save replaced under the same name is another model.
  ASSERT_EQ(ask(language_modelling("m")), unit_ok());
  ASSERT_EQ(ask(optim_step("m", 0.01f)), unit_ok());
  const auto retrained = logprobs("m");
  // Writes over the same save through the other scheme, and the spawn after it uses the bare name:
  // all three forms lead to one save.
  ASSERT_EQ(ask(fenmoor::Save{"model_registry://tuned", "m", true, std::nullopt, std::nullopt}),
            ResponseResult::ok(fenmoor::Response(fenmoor::SaveResponse{"tuned"})));
  spawn("second copy", true, "tuned");
  EXPECT_EQ(logprobs("second copy"), retrained);
  EXPECT_EQ(logprobs("copy"), trained);  // the instance spawned before keeps its weights
  EXPECT_EQ(handlers.models().at("second copy").description, "orvel-tiny, then trained 2 optimiser steps");

  // A trainable model that loads a save trains on from the saved weights, with a fresh optimiser.
  spawn("learner", true);
  ASSERT_EQ(ask(fenmoor::Load{"tuned", "learner", std::nullopt}), unit_ok());
  EXPECT_EQ(logprobs("learner"), retrained);
  ASSERT_EQ(ask(language_modelling("learner")), unit_ok());
  ASSERT_EQ(ask(optim_step("learner", 0.01f)), unit_ok());
  ASSERT_EQ(ask(language_modelling("second copy")), unit_ok());
  ASSERT_EQ(ask(optim_step("second copy", 0.01f)), unit_ok());
  // One model loaded the save and the other was spawned from it. Equal results after the same
  // request and step show that both began with the same optimiser state.
  EXPECT_EQ(logprobs("learner"), logprobs("second copy"));

  // These failures come back as an outer error, not as a worker error. The names with ../ must not
  // lead out of the directory of saves; a load reports such a name as missing.
  EXPECT_EQ(ask(fenmoor::Save{"model_name://../up", "m", true, std::nullopt, std::nullopt}),
            ResponseResult::err("refused save name \"../up\""));
  EXPECT_EQ(ask(fenmoor::Save{"model_name://tuned", "ghost", true, std::nullopt, std::nullopt}),
            ResponseResult::err("no model with tag \"ghost\" is live in this session"));
  EXPECT_EQ(ask(fenmoor::Load{"model_name://missing", "other", std::nullopt}),
            ResponseResult::err("there is no save named \"missing\""));
  EXPECT_EQ(ask(fenmoor::Load{"model_name://../tuned", "other", std::nullopt}),
            ResponseResult::err("there is no save named \"../tuned\""));
  // None of the refused loads may have touched the live model.
  EXPECT_EQ(logprobs("other"), trained);
}

// A critic's save carries its head: spawned again with a scalar head, or loaded into a critic, it
// scores as it did.
TEST_F(TrainingService, ASavedCriticKeepsItsHead) {
  spawn("critic", true, "model_registry://orvel-tiny", true);
  const auto conversation = thread("critic", "Hello there", "General Kenobi.");
  const auto n = static_cast<std::uint32_t>(conversation.tokens.size());
  ASSERT_EQ(ask(request("critic", "tessel.loss/mse_loss_no_mask", conversation.tokens, {0, n}, std::vector<float>(n, 1.0f),
                        {{"target_value", floats(std::vector<float>(n, 1.0f))}})),
            unit_ok());
  ASSERT_EQ(ask(optim_step("critic", 0.01f)), unit_ok());
  const auto trained = scores("critic");
  // An untrained head scores zero everywhere, so without this check a lost head could pass for a
  // restored one.
  ASSERT_NE(trained, std::vector<float>(n, 0.0f));
  ASSERT_TRUE(ask(fenmoor::Save{"critic", "critic", true, std::nullopt, std::nullopt}).is_ok());
  // The head is kept in a file of its own next to the model's weights.
  EXPECT_TRUE(fs::is_regular_file(shared_home().home / "models" / "critic" / "value_head.safetensors"));

  spawn("respawned", false, "model_registry://critic", true);
  EXPECT_EQ(scores("respawned"), trained);
  // Starts with the base model's zero head, so matching scores can only come from the head in the
  // save.
  spawn("loader", false, "model_registry://orvel-tiny", true);
  ASSERT_EQ(ask(fenmoor::Load{"critic", "loader", std::nullopt}), unit_ok());
  EXPECT_EQ(scores("loader"), trained);
}

}  // namespace
