// The model builder: the settings a model is spawned with. A builder is a value; every refining
// method returns a changed copy, so one base builder can be refined in several directions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "fenmoor/requests.hpp"
#include "orvel/client.hpp"

namespace orvel {

// Python class ModelBuilder.
struct ModelBuilder {
  std::string path;
  fenmoor::GenerateParameters create_params;
  std::uint32_t kv_cache_len = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> extra_params;  // compact JSON text
  std::optional<std::uint32_t> tp;
  std::shared_ptr<ClientAndRT> client;  // shared by copies
  bool is_lora = false;
  bool override_with_scalar_head = false;
};

// A model path as the builder keeps it, and the API key its query carried.
struct ModelPath {
  std::string path;
  std::optional<std::string> api_key;
};

// "model_registry..." stays as it is; a text that parses as an absolute URL becomes
// "scheme://host" (its "api_key" query value is the key); anything else is a registry name.
ModelPath normalise_model_path(std::string_view path);

// OrvelClient.model(path, kv_cache_len, tokens_to_generate).
ModelBuilder new_model_builder(std::shared_ptr<ClientAndRT> client, std::string_view path, std::uint32_t kv_cache_len,
                               std::uint32_t tokens_to_generate);

// The builder's settings as a dict (key order fixed; f32 settings widened).
nanobind::dict to_python_dict(const ModelBuilder& builder);

// The spawn requests of a builder (spawn.cpp) and the binding of the spawn futures.
fenmoor::Spawn inference_spawn_request(const ModelBuilder& builder, const std::string& name);
fenmoor::Spawn training_spawn_request(const ModelBuilder& builder, const std::string& name, std::uint32_t max_batch_size);
nanobind::object spawn_inference(const ModelBuilder& builder, std::string name);
nanobind::object spawn_training(const ModelBuilder& builder, std::string name, std::uint32_t max_batch_size);
void bind_spawn_futures(nanobind::module_& m);

}  // namespace orvel
