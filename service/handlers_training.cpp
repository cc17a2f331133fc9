// Training the models a session spawned, the metrics of the latest optimiser step, and saving
// and loading weights (store.hpp).
//
// A train request or optimiser step that fails is answered UnitResult Error with the reason,
// as one failing worker (status 1, rank 0); the model is unchanged.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/handlers.hpp"
#include "service/log_line.hpp"
#include "service/engine/durable_file.hpp"
#include "service/store.hpp"
#include "service/thread_tokens.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

constexpr std::string_view get_logs_body = R"({"type":"GetLogs"})";

ResponseResult unit_answer(fenmoor::UnitResult result) { return ResponseResult::ok(fenmoor::Response(std::move(result))); }

ResponseResult worker_error(std::string text) {
  return unit_answer(fenmoor::UnitResult(fenmoor::WorkerError{{std::move(text)}, {1}, {0}}));
}

// The save a save or load path names: model_name://NAME, model_registry://NAME or NAME itself.
std::string save_name(std::string_view path) {
  for (std::string_view scheme : {"model_name://", "model_registry://"})
    if (path.starts_with(scheme)) return std::string(path.substr(scheme.size()));
  return std::string(path);
}

orvel_engine::LossInput loss_input(const fenmoor::TrainRequest& request) {
  orvel_engine::LossInput input;
  input.loss = request.loss_qualifier;
  input.model_tag = request.model_tag;
  input.tokens = request.tokens.size();
  input.cum_lens = request.cum_lens;
  input.loss_target = request.loss_target;
  for (const auto& [name, argument] : request.loss_args) {
    orvel_engine::LossArgument value = std::visit(
        [](const auto& v) -> orvel_engine::LossArgument {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, fenmoor::FloatArray>) return v.data;
          else if constexpr (std::is_same_v<V, fenmoor::IntArray>) return v.data;
          else return static_cast<double>(v);
        },
        static_cast<const fenmoor::LossArg::variant&>(argument));
    input.arguments.emplace(name, std::move(value));
  }
  return input;
}

// The assistant tokens of each DPO sample, when their counts are the completion lengths the
// client sent; otherwise nothing, and the loss takes each sample's last tokens.
std::vector<float> dpo_completions(const ServedModel& model, const orvel_engine::LossInput& input,
                                   const std::vector<std::uint32_t>& tokens) {
  auto lens = input.arguments.find("completion_lens");
  if (lens == input.arguments.end()) return {};
  const auto* counts = std::get_if<std::vector<std::uint32_t>>(&lens->second);
  if (!counts || input.cum_lens.size() != counts->size() + 1 || input.cum_lens.back() != tokens.size()) return {};
  std::vector<float> mask = assistant_tokens(model, tokens);
  for (std::size_t i = 0; i < counts->size(); ++i) {
    const std::size_t begin = input.cum_lens[i], end = input.cum_lens[i + 1];
    if (begin >= end || end > tokens.size()) return {};
    // A sample's first token is predicted by nothing, so it cannot be part of its completion.
    const auto marked = std::count(mask.begin() + begin + 1, mask.begin() + end, 1.0f);
    if (std::size_t(marked) != (*counts)[i]) return {};
  }
  return mask;
}

}  // namespace

ModelInstance& Handlers::trainable(const std::string& tag, const std::optional<std::int64_t>& adapter_idx) {
  ModelInstance& instance = live(tag);
  if (!instance.trainable()) throw std::invalid_argument("model " + tag + " was spawned for inference only");
  if (adapter_idx) throw std::invalid_argument("orvel-local has no adapters; model " + tag + " trains its own weights");
  return instance;
}

ResponseResult Handlers::on(const fenmoor::TrainRequest& request) {
  try {
    ModelInstance& instance = trainable(request.model_tag, request.adapter_idx);
    check_tokens(*instance.served, request.tokens);
    orvel_engine::LossInput input = loss_input(request);
    // The client counts each DPO sample's trained tokens; the service finds them again (the
    // assistant replies and their end tokens), so the completion is those tokens wherever they
    // lie, not the sample's last ones.
    if (input.loss == "tessel.loss/dpo_loss") input.completion_weights = dpo_completions(*instance.served, input, request.tokens);
    auto outcome = instance.model->train(input, request.tokens);
    if (!outcome.error.empty()) return worker_error(std::move(outcome.error));
    instance.stats->trained_tokens += outcome.counts.tokens;
    return unit_answer(fenmoor::UnitResult::ok());
  } catch (const std::invalid_argument& e) {
    return worker_error(e.what());
  }
}

ResponseResult Handlers::on(const fenmoor::OptimStep& request) {
  try {
    ModelInstance& instance = trainable(request.model_tag, request.adapter_idx);
    auto outcome = instance.model->step({request.lr, request.wd, request.max_grad_norm, request.step});
    if (!outcome.error.empty()) return worker_error(std::move(outcome.error));
    last_step_metrics_ = orvel_engine::metrics_json(outcome.metrics);
    if (step_observer_) step_observer_(request.model_tag, outcome.metrics);
    return unit_answer(fenmoor::UnitResult::ok());
  } catch (const std::invalid_argument& e) {
    return worker_error(e.what());
  }
}

// {"type":"GetLogs"}: the metrics of the session's latest optimiser step, of whichever model,
// as a JSON object of numbers; {} before the first step.
ResponseResult Handlers::on(const fenmoor::SerializedPythonRequest& request) {
  if (request.serialized_body != get_logs_body)
    throw std::invalid_argument("orvel-local serves the SerializedPython request " + std::string(get_logs_body) +
                                " only, not " + request.serialized_body);
  return ResponseResult::ok(fenmoor::Response(last_step_metrics_.value_or("{}")));
}

// The final key of a save is its name: model_registry://NAME spawns it.
ResponseResult Handlers::on(const fenmoor::Save& request) {
  const ModelInstance& instance = live(request.model_tag);
  const std::string name = save_name(request.save_path);
  std::string description = instance.description;
  if (std::uint64_t steps = instance.trainable() ? instance.model->steps_taken() : 0; steps > 0)
    description += ", then trained " + std::to_string(steps) + (steps == 1 ? " optimiser step" : " optimiser steps");
  const ServedModel& served = *instance.served;
  Store(options_->home).save(name, [&](const std::filesystem::path& folder) {
    if (instance.model->has_adapter())
      instance.model->write_adapter(folder.string(), served.weights_name);
    else
      instance.model->write_weights(folder.string());
    orvel_engine::write_durably((folder / "tokenizer.json").string(), served.loaded.tokenizer->to_json());
    nlohmann::ordered_json settings = {{"chat_template", served.loaded.chat_template}};
    orvel_engine::write_durably((folder / "tokenizer_config.json").string(), settings.dump(2));
    orvel_engine::write_durably((folder / "orvel.json").string(), nlohmann::ordered_json{{"description", description}}.dump(2));
  });
  log_line("saved " + request.model_tag + " as " + name);
  return ResponseResult::ok(fenmoor::Response(fenmoor::SaveResponse{name}));
}

// The saved weights replace the model's; a trainable model starts its optimiser afresh, since
// its moments and gradient belonged to the weights it had.
ResponseResult Handlers::on(const fenmoor::Load& request) {
  ModelInstance& instance = live(request.model_tag);
  const std::string name = save_name(request.load_path);
  const std::filesystem::path folder = Store::valid_name(name) ? Store(options_->home).path_of(name) : std::filesystem::path();
  if (folder.empty() || (!std::filesystem::exists(folder / "config.json") && !std::filesystem::exists(folder / "adapter_config.json")))
    throw std::invalid_argument("there is no save named \"" + name + "\"");
  auto saved = options_->catalog->open(name);
  instance.model->load_weights(saved->loaded);
  instance.capacity = std::min(instance.capacity, instance.model->context_length());
  instance.description = saved->description;
  instance.served = std::move(saved);  // its tokenizer and chat format come with the weights
  log_line("loaded " + name + " into " + request.model_tag);
  return unit_answer(fenmoor::UnitResult::ok());
}

}  // namespace orvel_local
