// Spawning and freeing models, and what a session knows about them.
#include <stdexcept>
#include <string>
#include <utility>

#include "providers/providers.hpp"
#include "service/handlers.hpp"
#include "service/log_line.hpp"
#include "service/model/init.hpp"
#include "service/model/store.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

constexpr std::string_view registry_scheme = "model_registry://";

ResponseResult unit_ok() { return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())); }

}  // namespace

// model_registry://NAME spawns the save NAME or fresh weights for NAME; an outside provider's
// URI spawns a local stand-in with fresh weights for the URI, when an API key came with it.
ResponseResult Handlers::spawn(const fenmoor::Spawn& request, const Emit& emit) {
  const std::string& tag = request.model_tag;
  if (models_.contains(tag)) throw std::invalid_argument("a model with tag \"" + tag + "\" is already live in this session");
  if (models_.size() >= options_->max_models)
    throw std::invalid_argument("cannot spawn \"" + tag + "\": this session already has " +
                                std::to_string(models_.size()) + " live models, the most orvel-local allows " +
                                "(--max-models " + std::to_string(options_->max_models) + "); free one first");
  if (!request.model_path) throw std::invalid_argument("the spawn of \"" + tag + "\" names no model_path");
  const std::string& path = *request.model_path;
  model::Progress progress;
  if (emit) {
    progress = [&](std::uint64_t current, std::uint64_t total) {
      emit(ResponseResult::ok(fenmoor::Response(fenmoor::ProgressResponse{current, total, fenmoor::Unit::Elements})));
    };
  }

  model::SavedModel source;
  if (path.starts_with(registry_scheme)) {
    std::string_view name = std::string_view(path).substr(registry_scheme.size());
    if (!model::Store::valid_name(name)) throw std::invalid_argument("refused model name \"" + std::string(name) + "\"");
    source = model::Store(options_->home).registry_model(name, options_->seed, progress);
  } else if (auto provider = providers::try_info_from_uri(path)) {
    const std::string provider_name(provider->first->provider_name());
    if (!request.api_key)
      throw std::invalid_argument("spawning " + path + " needs an API key for " + provider_name + "; none was sent");
    log_line("spawn " + tag + ": received an API key for " + provider_name + "; serving a local stand-in");
    source.weights = model::initial_weights(path, options_->seed, progress);
    source.description = "local stand-in for " + provider_name + " model " + provider->second;
  } else {
    throw std::invalid_argument("orvel-local cannot spawn \"" + path +
                                "\": it serves model_registry://NAME and outside-provider URIs");
  }

  ModelInstance instance;
  instance.tag = tag;
  instance.source = path;
  instance.description = std::move(source.description);
  instance.weights = std::move(source.weights);
  instance.scalar_head = request.override_with_scalar_head;
  if (request.is_trainable) instance.optimizer.emplace();
  instance.rng = model::Rng(model::stable_hash({"sampling", path, std::to_string(options_->seed), tag}));
  log_line("spawned " + tag + " from " + path + ": " + instance.description + (instance.trainable() ? ", trainable" : ""));
  models_.emplace(tag, std::move(instance));
  return unit_ok();
}

ResponseResult Handlers::on(const fenmoor::Spawn& request) { return spawn(request, {}); }

ResponseResult Handlers::on(const fenmoor::DeallocModelRequest& request) {
  live(request.model_tag);
  models_.erase(request.model_tag);
  return unit_ok();
}

ResponseResult Handlers::on(const fenmoor::Signals& request) {
  if (request != fenmoor::Signals::DeallocAll)
    throw std::invalid_argument("orvel-local does not serve the " +
                                std::string(quillet::description_of<fenmoor::Signals>()
                                                .variants[static_cast<std::size_t>(request)]) +
                                " signal");
  release_models();
  return unit_ok();
}

ResponseResult Handlers::on(const fenmoor::SpawnedModelsRequest&) {
  fenmoor::ActiveModelsResponse response;
  response.spawned_models = live_tags();
  return ResponseResult::ok(fenmoor::Response(std::move(response)));
}

ResponseResult Handlers::on(const fenmoor::GetStatsRequest& request) {
  const ModelStats& stats = live(request.model_tag).stats;
  return ResponseResult::ok(
      fenmoor::Response(fenmoor::StatResponse{stats.output_tokens, stats.input_tokens, stats.trained_tokens}));
}

ResponseResult Handlers::on(const fenmoor::GetModelInfoRequest& request) {
  return ResponseResult::ok(fenmoor::Response(fenmoor::ModelInfoResponse{live(request.model_tag).scalar_head}));
}

}  // namespace orvel_local
