// The Python class TrainingModel: training steps, optimiser steps with their metrics, saves and
// inference access. Every training method serializes its thread(s) through the service, aligns
// the recipe's per-token values with the trained tokens, and sends one TrainRequest.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "orvel/inference.hpp"
#include "orvel/model.hpp"
#include "orvel/thread.hpp"

namespace nb = nanobind;
namespace asio = boost::asio;

namespace orvel {

namespace {

using fenmoor::LossArg;
using LossArgs = std::vector<std::pair<std::string, LossArg>>;
using Done = RecipeResult<quillet::Unit>;

// Per-token values given by the recipe, one per trained token, scattered by the weights.
struct PerToken {
  // The loss_args key the values are sent under. It can differ from the Python argument's name:
  // train_trust_region_mse sends `targets` as "returns".
  const char* name;
  std::vector<float> values;
};

// How a single-sample loss packs its request.
struct LossPlan {
  // A bare pointer, like PerToken::name. The plan is copied into a closure and a coroutine frame
  // that outlive the calling method, so both must point at string literals or other static
  // storage.
  const char* qualifier;
  // Set by train_language_modelling as well. The loss target loses its first entry along with the
  // lists, while the tokens and cum_lens keep their full length.
  bool shifted;                  // policy losses: every list drops position 0
  std::vector<PerToken> lists;   // sent as Floats, in order
  LossArgs scalars;              // sent after the lists, in order
};

// Takes its argument by value, so train_single can pass the weights and still keep them whole, or
// move a scattered list in without a copy. {a, b, c} gives {b, c}, and an empty list stays empty.
std::vector<float> drop_first(std::vector<float> values) {
  if (!values.empty()) values.erase(values.begin());
  return values;
}

// Two layers can fail here: the round trip itself, and an answer that arrived but does not convert
// to a unit result. Both end as a RecipeError, so callers have one failure path.
asio::awaitable<Done> send_train(std::shared_ptr<InnerModel> inner, fenmoor::TrainRequest request) {
  auto answer = co_await round_trip(inner->shared(), std::move(request));
  if (!answer) co_return std::move(answer).error();
  auto unit = fenmoor::into_unit_result(std::move(*answer));
  if (!unit) co_return RecipeError::client(std::move(unit).error());
  co_return quillet::Unit{};
}

// `cum_lens` holds running token offsets starting at 0, one more entry than there are samples: {0,
// n} for a single thread, {0, s, s + f} for a pair. It has to describe the same order in which
// `tokens` was concatenated.
fenmoor::TrainRequest train_request(const InnerModel& inner, std::vector<std::uint32_t> tokens,
                                    std::vector<std::pair<std::uint32_t, std::vector<float>>> image_tokens,
                                    std::vector<float> loss_target, const char* qualifier, LossArgs args,
                                    std::vector<std::uint32_t> cum_lens) {
  fenmoor::TrainRequest request;
  request.model_tag = inner.model_tag();
  request.tokens = std::move(tokens);
  request.image_tokens = std::move(image_tokens);
  request.loss_target = std::move(loss_target);
  request.loss_qualifier = qualifier;
  // A name that occurs twice keeps its later value. Since train_single puts the lists before the
  // scalars, a scalar would replace a list of the same name.
  for (auto& [name, value] : args) request.loss_args.insert_or_assign(std::move(name), std::move(value));
  request.cum_lens = std::move(cum_lens);
  return request;
}

// Serialize, scatter, shift, send.
template <class Thread>
asio::awaitable<Done> train_single(std::shared_ptr<InnerModel> inner, Thread thread, LossPlan plan) {
  // The thread is handed over here and not needed again; from now on everything is read from the
  // serialized form. `inner` is copied because it is used again for the request.
  auto serialized = co_await serialize(inner, std::move(thread));
  if (!serialized) co_return std::move(serialized).error();
  // A reference into `serialized`, which stays valid below because just the tokens and image
  // tokens are moved out of it.
  const std::vector<float>& weights = serialized->weights;
  if (plan.shifted && weights.empty()) co_return RecipeError::empty_thread();  // nothing to shift
  LossArgs args;
  for (auto& list : plan.lists) {
    // Scattering must come before the shift, because the values are matched against the full
    // weights. Dropping position 0 from both the scattered list and the target then keeps them
    // aligned: with weights {0, 0, 1, 1} the target becomes {0, 1, 1}, and entry i of either one
    // belongs to token i + 1.
    auto scattered = weight_match(list.values, weights);
    if (!scattered) co_return std::move(scattered).error();
    args.emplace_back(list.name, fenmoor::FloatArray{plan.shifted ? drop_first(std::move(*scattered)) : std::move(*scattered)});
  }
  for (auto& scalar : plan.scalars) args.push_back(std::move(scalar));
  auto target = plan.shifted ? drop_first(weights) : weights;
  // Read before the tokens are moved into the request; taken afterwards, the size could no longer
  // be relied on.
  auto count = static_cast<std::uint32_t>(serialized->tokens.size());
  co_return co_await send_train(inner, train_request(*inner, std::move(serialized->tokens),
                                                     std::move(serialized->image_tokens), std::move(target),
                                                     plan.qualifier, std::move(args), {0, count}));
}

// The two samples of a pair loss, the second (rejected) one first.
struct Pair {
  Serialized first;
  Serialized second;
};

// The threads are serialized one after the other, and a failure of the first ends the work before
// the second is sent. Images in either thread are refused, which is why the pair losses can pass
// an empty image token list.
asio::awaitable<RecipeResult<Pair>> serialize_pair(std::shared_ptr<InnerModel> inner, StringThreadValue first,
                                                   StringThreadValue second) {
  auto a = co_await serialize(inner, std::move(first));
  if (!a) co_return std::move(a).error();
  auto b = co_await serialize(inner, std::move(second));
  if (!b) co_return std::move(b).error();
  if (!a->image_tokens.empty() || !b->image_tokens.empty()) co_return RecipeError::client_text("not yet implemented");
  co_return Pair{std::move(*a), std::move(*b)};
}

// Copies both inputs and leaves them untouched. The pair losses rely on that: they call this and
// pair_lengths on the same pair within one argument list, where C++ does not fix the order of
// evaluation.
template <class T>
std::vector<T> joined(const std::vector<T>& head, const std::vector<T>& tail) {
  std::vector<T> out = head;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Offsets for the order second, first. With 3 tokens in the second sample and 5 in the first the
// result is {0, 3, 8}.
std::vector<std::uint32_t> pair_lengths(const Pair& pair) {
  auto s = static_cast<std::uint32_t>(pair.second.tokens.size());
  auto f = static_cast<std::uint32_t>(pair.first.tokens.size());
  return {0, s, s + f};
}

// Counts weights strictly above zero, whatever their size: {0, 0, 1, 0.5} gives 2.
std::uint32_t trained_count(const std::vector<float>& weights) {
  return static_cast<std::uint32_t>(std::count_if(weights.begin(), weights.end(), [](float w) { return w > 0.0f; }));
}

// ---- metrics ------------------------------------------------------------------------------------

using Metrics = std::vector<std::pair<std::string, float>>;

// All or nothing: one entry that is not a number fails the whole text, and no partial metrics are
// returned. An empty object is valid and gives an empty list.
RecipeResult<Metrics> parse_metrics(const std::string& text) {
  auto failure = [&] {
    return RecipeError::client_text("Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'" +
                        text + "'");
  };
  // The last argument turns off exceptions, so a syntax error comes back as a discarded value. A
  // bare NaN is such an error, since JSON has no literal for it; a null parses but fails the
  // number test below.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return failure();
  Metrics out;
  for (auto& [key, value] : json.items()) {
    if (!value.is_number()) return failure();
    out.emplace_back(key, value.get<float>());
  }
  return out;
}

asio::awaitable<RecipeResult<Metrics>> step_and_metrics(std::shared_ptr<InnerModel> inner, fenmoor::OptimStep step) {
  auto answer = co_await round_trip(inner->shared(), std::move(step));
  if (!answer) co_return std::move(answer).error();
  if (auto unit = fenmoor::into_unit_result(std::move(*answer)); !unit) co_return RecipeError::client(std::move(unit).error());

  // The logs are requested after the step has been answered as successful. An error from here on
  // therefore reaches the caller although the step was accepted, and calling optim_step again
  // would ask for another step.
  auto queued = inner->shared()->client.push(fenmoor::Request(fenmoor::SerializedPythonRequest{R"({"type":"GetLogs"})"}));
  if (!queued) co_return RecipeError::client(std::move(queued).error());
  auto logs = co_await fenmoor::SessionClient::flatten(std::move(*queued));
  if (!logs) co_return RecipeError::client(std::move(logs).error());
  auto* text = std::get_if<std::string>(&*logs);
  if (!text) co_return RecipeError::client_text("Could not parse response");
  co_return parse_metrics(*text);
}

// ---- the methods --------------------------------------------------------------------------------

#define OPERATION(name) name, "TrainingModel." name

// The result converter of the training methods: success carries no value, so Python receives None.
nb::object done(quillet::Unit, nb::handle) { return nb::none(); }

template <class Thread>
nb::object train(const TrainingModel& self, const char* name, const char* qualname, const Thread& thread, LossPlan plan) {
  // Just `thread.inner` is copied, which leaves the metadata, a Python reference, on the side that
  // holds the interpreter lock. The lambda is not itself a coroutine: it passes copies of its
  // captures to train_single, whose frame then owns them.
  return model_operation(
      self, name, qualname,
      [inner = self.inner, copy = thread.inner, plan = std::move(plan)] { return train_single(inner, copy, plan); }, &done);
}

nb::object train_language_modelling(const TrainingModel& self, const StringThreadWithMetadata& thread) {
  // No lists and no scalars: the shifted turn weights, sent as the loss target, are all this loss
  // gets besides the tokens.
  return train(self, OPERATION("train_language_modelling"), thread, {"tessel.loss/cross_entropy_loss", true, {}, {}});
}

nb::object train_ppo(const TrainingModel& self, const TokenizedThreadWithMetadata& thread, nb::handle trajectory_logprobs,
                     nb::handle advantages, float clip_range) {
  // The Python lists become float vectors while the plan is built, before model_operation is
  // called, so the coroutine has no Python object to touch.
  LossPlan plan{"tessel.loss/ppo_loss", true,
                {{"trajectory_logprobs", float_list_argument(trajectory_logprobs, "trajectory_logprobs")},
                 {"advantages", float_list_argument(advantages, "advantages")}},
                {{"clip_range", LossArg(clip_range)}}};
  return train(self, OPERATION("train_ppo"), thread, std::move(plan));
}

nb::object train_grpo(const TrainingModel& self, const TokenizedThreadWithMetadata& thread, nb::handle trajectory_logprobs,
                      nb::handle reference_logprobs, nb::handle advantages, float clip_range, float kl_beta) {
  LossPlan plan{"tessel.loss/grpo_loss", true,
                {{"trajectory_logprobs", float_list_argument(trajectory_logprobs, "trajectory_logprobs")},
                 {"reference_logprobs", float_list_argument(reference_logprobs, "reference_logprobs")},
                 {"advantages", float_list_argument(advantages, "advantages")}},
                {{"clip_range", LossArg(clip_range)}, {"kl_beta", LossArg(kl_beta)}}};
  return train(self, OPERATION("train_grpo"), thread, std::move(plan));
}

nb::object train_trust_region_mse(const TrainingModel& self, const TokenizedThreadWithMetadata& thread, nb::handle targets,
                                  nb::handle clip_center, float clip_range) {
  // Not shifted, so the lists and the target cover every position, and a thread without weights
  // does not meet the empty-thread check in train_single.
  LossPlan plan{"tessel.loss/tr_mse_loss", false,
                {{"returns", float_list_argument(targets, "targets")},
                 {"initial_values", float_list_argument(clip_center, "clip_center")}},
                {{"clip_range", LossArg(clip_range)}}};
  return train(self, OPERATION("train_trust_region_mse"), thread, std::move(plan));
}

nb::object train_mse_per_token(const TrainingModel& self, const TokenizedThreadWithMetadata& thread, nb::handle targets) {
  LossPlan plan{"tessel.loss/mse_loss_no_mask", false, {{"target_value", float_list_argument(targets, "targets")}}, {}};
  return train(self, OPERATION("train_mse_per_token"), thread, std::move(plan));
}

nb::object train_mse(const TrainingModel& self, const StringThreadWithMetadata& thread, float target) {
  // The single target travels as a one-element list through the same weight_match step as the
  // per-token losses, so it is subject to the same pairing of values with trained tokens.
  LossPlan plan{"tessel.cookbook.utils.loss/mse_loss", false, {{"target_value", {target}}}, {}};
  return train(self, OPERATION("train_mse"), thread, std::move(plan));
}

nb::object train_ranking(const TrainingModel& self, const StringThreadWithMetadata& pos_thread,
                         const StringThreadWithMetadata& neg_thread) {
  return model_operation(
      self, OPERATION("train_ranking"),
      [inner = self.inner, first = pos_thread.inner, second = neg_thread.inner]() -> asio::awaitable<Done> {
        // This lambda is a coroutine, so its captures live in the closure object and not in the
        // coroutine frame. The closure has to stay alive until the coroutine has finished; the
        // same holds in train_dpo and save.
        auto pair = co_await serialize_pair(inner, first, second);
        if (!pair) co_return std::move(pair).error();
        // Tokens, weights and offsets all put neg_thread before pos_thread. The three must change
        // together, or weights would fall on the wrong sample's tokens.
        co_return co_await send_train(
            inner, train_request(*inner, joined(pair->second.tokens, pair->first.tokens), {},
                                 joined(pair->second.weights, pair->first.weights), "tessel.loss/ranking_loss", {},
                                 pair_lengths(*pair)));
      },
      &done);
}

nb::object train_dpo(const TrainingModel& self, const StringThreadWithMetadata& sample_pos,
                     const StringThreadWithMetadata& sample_neg, float ref_logprobs_pos, float ref_logprobs_neg,
                     float beta) {
  return model_operation(
      self, OPERATION("train_dpo"),
      [inner = self.inner, first = sample_pos.inner, second = sample_neg.inner, ref_logprobs_pos, ref_logprobs_neg,
       beta]() -> asio::awaitable<Done> {
        auto pair = co_await serialize_pair(inner, first, second);
        if (!pair) co_return std::move(pair).error();
        // The turn weights are not sent for this loss; they enter as the counts in
        // completion_lens, while the target is the constant {1.0}. The counts follow the sample
        // order of cum_lens: a negative of 3 tokens with 1 trained and a positive of 5 with 2
        // trained give completion_lens {1, 2} and cum_lens {0, 3, 8}.
        LossArgs args{
            {"ref_good_logprobs", fenmoor::FloatArray{{ref_logprobs_pos}}},
            {"ref_bad_logprobs", fenmoor::FloatArray{{ref_logprobs_neg}}},
            {"completion_lens", fenmoor::IntArray{{trained_count(pair->second.weights), trained_count(pair->first.weights)}}},
            {"beta", LossArg(beta)},
        };
        co_return co_await send_train(inner, train_request(*inner, joined(pair->second.tokens, pair->first.tokens), {},
                                                           {1.0f}, "tessel.loss/dpo_loss", std::move(args),
                                                           pair_lengths(*pair)));
      },
      &done);
}

nb::object optim_step(const TrainingModel& self, float lr, float wd, float max_grad_norm) {
  return model_operation(
      self, OPERATION("optim_step"),
      [inner = self.inner, counter = self.step, lr, wd, max_grad_norm] {
        // The step number is taken when the operation runs, and fetch_add returns the value before
        // the increment: a counter at 4 sends 4 and becomes 5. A failed request does not give its
        // number back. Relaxed order is enough because the counter guards no other data; the
        // numbers just have to be distinct.
        fenmoor::OptimStep step{lr, wd, max_grad_norm, counter->fetch_add(1, std::memory_order_relaxed), inner->model_tag(),
                                std::nullopt, std::nullopt};
        return step_and_metrics(inner, std::move(step));
      },
      [](Metrics&& metrics, nb::handle) -> nb::object {
        // Widening float to double is exact but shows the float's rounding: a metric of 0.1
        // appears in Python as 0.10000000149011612.
        nb::dict out;
        for (const auto& [key, value] : metrics) out[text_object(key)] = nb::float_(static_cast<double>(value));
        return out;
      });
}

nb::object save(const TrainingModel& self, std::string model_name) {
  fenmoor::Save request{"model_name://" + model_name, self.inner->model_tag(), true, std::nullopt, std::nullopt};
  return model_operation(
      self, OPERATION("save"),
      [inner = self.inner, request = std::move(request)]() -> asio::awaitable<RecipeResult<std::string>> {
        auto answer = co_await round_trip(inner->shared(), request);
        if (!answer) co_return std::move(answer).error();
        co_return std::move(answer->final_model_key);
      },
      [](std::string&& key, nb::handle) -> nb::object { return text_object(key); });
}

InferenceModel inference_part(const TrainingModel& self) {
  // The new object shares `inner` with this model, so both work on the same model tag. The step
  // counter is not passed on.
  return InferenceModel{self.create_params, self.inner, self.is_scalar};
}

#undef OPERATION

}  // namespace

nb::object clone_inference_model(const TrainingModel& self);  // spawn.cpp

void bind_training_model(nb::module_& m) {
  // Naming InferenceModel as the base requires its class to be registered with nanobind before
  // this function runs.
  nb::class_<TrainingModel, InferenceModel> cls(m, "TrainingModel");
  // The nb::arg names are the keywords Python callers use, and they are matched to the C++
  // parameters by position alone. Swapping two of the same type, such as ref_logprobs_pos and
  // ref_logprobs_neg, would still compile and silently exchange the values.
  cls.def("train_language_modelling", &train_language_modelling, nb::arg("thread"))
      .def("train_ppo", &train_ppo, nb::arg("thread"), nb::arg("trajectory_logprobs"), nb::arg("advantages"),
           nb::arg("clip_range"))
      .def("train_grpo", &train_grpo, nb::arg("thread"), nb::arg("trajectory_logprobs"), nb::arg("reference_logprobs"),
           nb::arg("advantages"), nb::arg("clip_range"), nb::arg("kl_beta"))
      .def("train_trust_region_mse", &train_trust_region_mse, nb::arg("thread"), nb::arg("targets"),
           nb::arg("clip_center"), nb::arg("clip_range"))
      .def("train_mse_per_token", &train_mse_per_token, nb::arg("thread"), nb::arg("targets"))
      .def("train_mse", &train_mse, nb::arg("thread"), nb::arg("target"))
      .def("train_ranking", &train_ranking, nb::arg("pos_thread"), nb::arg("neg_thread"))
      .def("train_dpo", &train_dpo, nb::arg("sample_pos"), nb::arg("sample_neg"), nb::arg("ref_logprobs_pos"),
           nb::arg("ref_logprobs_neg"), nb::arg("beta"))
      .def("optim_step", &optim_step, nb::arg("lr"), nb::arg("wd"), nb::arg("max_grad_norm"))
      .def("save", &save, nb::arg("model_name"))
      .def("clone_inf", &clone_inference_model)
      .def("inf", &inference_part);
  bind_generation_settings(cls);
}

}  // namespace orvel
