// Spawning and freeing models, and what a session knows about them.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "providers/providers.hpp"
#include "service/handlers.hpp"
#include "service/log_line.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

// Either prefix may stand before a catalogue name; `spawn` strips them, and a name left with any
// other "://" in it is refused.
constexpr std::string_view registry_scheme = "model_registry://";
constexpr std::string_view name_scheme = "model_name://";

ResponseResult unit_ok() { return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())); }

}  // namespace

// model_registry://NAME (or a bare NAME) spawns the model the catalogue knows by that name; an
// outside provider's URI spawns a local stand-in, when an API key came with it: the default
// model when one is set, else orvel-tiny.
ResponseResult Handlers::spawn(const fenmoor::Spawn& request, const Emit& emit) {
  // The tag is the key in `models_`, and `emplace` at the end would leave an existing entry in
  // place, so a duplicate is refused here, before any weights are opened.
  const std::string& tag = request.model_tag;
  if (models_.contains(tag)) throw std::invalid_argument("a model with tag \"" + tag + "\" is already live in this session");
  // With a limit of 4, the fourth spawn passes (3 live models) and the fifth throws (4 live).
  if (models_.size() >= options_->max_models)
    throw std::invalid_argument("cannot spawn \"" + tag + "\": this session already has " +
                                std::to_string(models_.size()) + " live models, the most orvel-local allows " +
                                "(--max-models " + std::to_string(options_->max_models) + "); free one first");
  if (!request.model_path) throw std::invalid_argument("the spawn of \"" + tag + "\" names no model_path");
  const std::string& path = *request.model_path;
  orvel_engine::Progress progress;
  // Without an `emit`, as when `on` calls with `{}`, `progress` stays empty. The lambda holds
  // `emit` by reference, so it must not be kept beyond this call.
  if (emit) {
    progress = [&](std::uint64_t current, std::uint64_t total) {
      emit(ResponseResult::ok(fenmoor::Response(fenmoor::ProgressResponse{current, total, fenmoor::Unit::Elements})));
    };
  }

  Catalog& catalog = *options_->catalog;
  std::shared_ptr<const ServedModel> served;
  std::string description;
  // Provider URIs are tried first, so the "://" refusal in the other branch only meets paths that
  // no provider claims.
  if (auto provider = providers::try_info_from_uri(path)) {
    const std::string provider_name(provider->first->provider_name());
    // Only the presence of the key counts: its value is neither logged nor handed on, and the log
    // line names just the provider.
    if (!request.api_key)
      throw std::invalid_argument("spawning " + path + " needs an API key for " + provider_name + "; none was sent");
    log_line("spawn " + tag + ": received an API key for " + provider_name + "; serving a local stand-in");
    served = catalog.open(catalog.settings().default_model.value_or(std::string(tiny_model_name)), progress);
    description = "local stand-in for " + provider_name + " model " + provider->second + ": " + served->description;
  } else {
    std::string_view name = path;
    for (std::string_view scheme : {registry_scheme, name_scheme})
      if (name.starts_with(scheme)) name.remove_prefix(scheme.size());
    if (name.empty() || name.find("://") != std::string_view::npos)
      throw std::invalid_argument("orvel-local cannot spawn \"" + path +
                                  "\": it serves model_registry://NAME, model_name://NAME and outside-provider URIs");
    served = catalog.open(name, progress);
    description = served->description;
  }

  // The instance is built as a local and enters `models_` last, so a throw on the way, such as
  // from building the model, leaves the session's models as they were.
  ModelInstance instance;
  instance.tag = tag;
  instance.source = path;
  instance.description = std::move(description);
  // A training spawn with adapter slots (with_adapter()) trains a LoRA adapter over shared weights.
  std::optional<orvel_engine::AdapterSettings> adapter;
  // Both conditions are needed: an inference spawn that asks for adapter slots gets no adapter.
  // The number of slots is not used beyond being above 0, and the settings are the defaults.
  if (request.is_trainable && request.num_adapters > 0) adapter = orvel_engine::AdapterSettings{};
  instance.model = std::make_unique<orvel_engine::Model>(served->loaded, request.is_trainable,
                                                         request.override_with_scalar_head, adapter);
  instance.capacity = instance.model->context_length();
  // A limit of 0 means unset and must be skipped, or the capacity would fall to 0. For a context
  // of 4096, a kv_cache_len of 0 and a max_seqlen_inf of 1024, the capacity ends at 1024.
  for (std::uint32_t limit : {request.kv_cache_len, request.max_seqlen_inf})
    if (limit != 0) instance.capacity = std::min(instance.capacity, limit);
  // Moved only now, because the model above is built from `served->loaded`.
  instance.served = std::move(served);
  // The tag is part of the seed's input, so two models spawned from the same path in one session
  // are seeded from different inputs.
  instance.rng = orvel_engine::Rng(orvel_engine::stable_hash({"sampling", path, std::to_string(options_->seed), tag}));
  std::string trains;
  if (instance.trainable())
    trains = adapter ? ", trainable (a LoRA adapter of rank " + std::to_string(adapter->rank) + ")" : ", trainable";
  log_line("spawned " + tag + " from " + path + ": " + instance.description + trains);
  // The move comes after the log line, which still reads the instance's description.
  models_.emplace(tag, std::move(instance));
  return unit_ok();
}

ResponseResult Handlers::on(const fenmoor::Spawn& request) { return spawn(request, {}); }

// The flag is raised before the erase, since the instance and its own pointer to the flag are gone
// afterwards. The flag is shared, so a generation that holds a copy of the pointer can still read
// it and stop.
ResponseResult Handlers::on(const fenmoor::DeallocModelRequest& request) {
  *live(request.model_tag).cancelled = true;
  models_.erase(request.model_tag);
  return unit_ok();
}

// The error text finds the signal's name by using its enum value as an index into the described
// variants, so the values must count up from 0 in the order of that description.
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

// The three counters are atomics read one after another, so while a generation is finishing they
// may not all belong to the same instant.
ResponseResult Handlers::on(const fenmoor::GetStatsRequest& request) {
  const ModelStats& stats = *live(request.model_tag).stats;
  return ResponseResult::ok(
      fenmoor::Response(fenmoor::StatResponse{stats.output_tokens, stats.input_tokens, stats.trained_tokens}));
}

ResponseResult Handlers::on(const fenmoor::GetModelInfoRequest& request) {
  return ResponseResult::ok(fenmoor::Response(fenmoor::ModelInfoResponse{live(request.model_tag).scalar_head()}));
}

}  // namespace orvel_local
