// What a model name means to orvel-local, and the models loaded so far.
//
// A name is looked up, in order, as: a save under the home directory (models/NAME, written by
// `save`: a model folder, or a LoRA adapter whose adapter_config.json names its base model); a model orvel-local knows by name (smollm2-135m-instruct, fetched by setup into
// the cache directory); a GGUF file or model folder in a --models directory, by file or folder
// name (a GGUF also without its ".gguf"); orvel-tiny, the tiny random model. An unknown name
// fails with the list of available names, unless a default model is set: then the default
// serves it, and the substitution is logged once per name.
//
// A model file is loaded once while instances use it: every spawn of the same file shares its
// read-only weights, tokenizer and chat format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/engine/chat.hpp"
#include "service/engine/model.hpp"

namespace orvel_local {

inline constexpr std::string_view tiny_model_name = "orvel-tiny";
inline constexpr std::string_view smollm2_name = "smollm2-135m-instruct";
inline constexpr std::string_view smollm2_file = "SmolLM2-135M-Instruct.Q4_1.gguf";

// One loaded model, shared by the instances spawned from it.
struct ServedModel {
  orvel_engine::LoadedModel loaded;
  orvel_engine::ChatFormat chat;
  std::string description;  // what the log and the spawn say it is
  // The name under which the catalogue finds the weights: the model's own, or for a saved
  // adapter the name of its base. A save of an adapter names it as the adapter's base.
  std::string weights_name;
  std::shared_ptr<const ServedModel> base;  // a saved adapter's base model, kept loaded with it
};

struct CatalogSettings {
  std::filesystem::path home;                     // saves under home/models; empty: none
  std::filesystem::path cache;                    // where setup puts the known models
  std::vector<std::filesystem::path> model_dirs;  // --models
  std::optional<std::string> default_model;       // --default-model
  std::uint64_t max_model_bytes = 0;              // --max-model-bytes
  std::uint64_t seed = 0;                         // orvel-tiny's weights
};

// ${XDG_CACHE_HOME:-$HOME/.cache}/orvel-local/models; empty when neither is set.
std::filesystem::path default_model_cache();
// A quarter of the machine's memory.
std::uint64_t default_max_model_bytes();

class Catalog {
 public:
  explicit Catalog(CatalogSettings settings);

  // The model `name` stands for, loaded (or shared with its live instances). Throws
  // std::invalid_argument for an unknown name (listing the available ones), a refused file or
  // one too large.
  std::shared_ptr<const ServedModel> open(std::string_view name, const orvel_engine::Progress& progress = {});

  // The names that open() serves, sorted (saves excluded).
  std::vector<std::string> names() const;

  const CatalogSettings& settings() const { return settings_; }

 private:
  struct Found {
    std::string key;  // what identifies the loaded model in the cache
    std::filesystem::path path;  // empty for orvel-tiny
    std::string description;
    std::string name;  // the name that finds it
  };
  std::optional<Found> find(std::string_view name) const;
  // `depth`: how many saved adapters lead to this model (an adapter's base may be another save).
  std::shared_ptr<const ServedModel> load(const Found& found, const orvel_engine::Progress& progress, int depth = 0);
  std::shared_ptr<const orvel_engine::Tokenizer> tiny_tokenizer();

  CatalogSettings settings_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<const ServedModel>> loaded_;
  std::set<std::string> defaulted_;  // names the default model served, logged once each
  std::set<std::string> warned_;     // models whose warnings (chat template, tokenizer) were logged
  std::shared_ptr<const orvel_engine::Tokenizer> tiny_tokenizer_;
};

}  // namespace orvel_local
