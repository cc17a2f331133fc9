// LoRA adapters: their terms in the forward pass, a fresh one, merging, and the PEFT layout that
// saves use (adapter_config.json, adapter_model.safetensors).
#include "service/engine/detail/adapter.hpp"

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "service/engine/detail/loading.hpp"
#include "service/engine/file_error.hpp"
#include "service/engine/mapped_file.hpp"
#include "service/engine/random.hpp"
#include "service/engine/safetensors.hpp"

namespace orvel_engine {

namespace {

// The base weight a projection adapts, and its role in the file layouts.
const at::Tensor& base_weight(const Layer& layer, Projection p) {
  // The order must match Projection's enumerators, because p is the index. role_of,
  // projection_names and merge_into repeat the same order, so a change to one has to be made in
  // all four. The returned reference points into the layer and lasts only as long as it does.
  const at::Tensor* weights[] = {&layer.wq, &layer.wk, &layer.wv, &layer.wo, &layer.gate, &layer.up, &layer.down};
  return *weights[p];
}
const char* role_of(Projection p) {
  static const char* const roles[] = {"wq", "wk", "wv", "wo", "gate", "up", "down"};
  return roles[p];
}

}  // namespace

const std::array<const char*, projection_count>& projection_names() {
  static const std::array<const char*, projection_count> names = {"q_proj",    "k_proj",  "v_proj",   "o_proj",
                                                                  "gate_proj", "up_proj", "down_proj"};
  return names;
}

// Multiplying by a first narrows h from the input width to the rank, and b then widens it to the
// output width, so the full product b·a is never formed. With rank 8, input 512 and output 1024
// that takes 8 × 512 + 8 × 1024 = 12288 multiplications per position instead of 524288. The result
// equals h·(b·a)ᵀ·scale, the same change that merge_into adds to the weight.
at::Tensor Adapter::delta(std::size_t layer, Projection p, const at::Tensor& h) const {
  return at::matmul(at::matmul(h, a[layer][p].t()), b[layer][p].t()) * scale();
}

// The returned tensors are handles that share storage with the adapter, so updating them in place
// updates the adapter. The order is fixed: layer by layer, projection by projection, a before b.
std::vector<at::Tensor> Adapter::parameters() const {
  std::vector<at::Tensor> all;
  for (std::size_t l = 0; l < a.size(); ++l)
    for (std::size_t p = 0; p < projection_count; ++p) {
      all.push_back(a[l][p]);
      all.push_back(b[l][p]);
    }
  return all;
}

Adapter Adapter::clone() const {
  // This first copy shares storage with the original, because copying an at::Tensor copies only
  // the handle. The loop then replaces each handle: detach leaves the autograd graph and clone
  // allocates new memory, so later training of one adapter does not reach the other.
  Adapter copy{settings, a, b};
  for (std::size_t l = 0; l < a.size(); ++l)
    for (std::size_t p = 0; p < projection_count; ++p) {
      copy.a[l][p] = a[l][p].detach().clone();
      copy.b[l][p] = b[l][p].detach().clone();
    }
  return copy;
}

// Changes the weights in place, so whatever shares those tensors sees the merge, and a second call
// adds the adapter again. Applying delta on top of merged weights would likewise count it twice.
void Adapter::merge_into(Weights& weights) const {
  // Without this guard autograd would record the additions whenever a or b requires gradients.
  at::NoGradGuard no_grad;
  for (std::size_t l = 0; l < a.size(); ++l) {
    Layer& layer = weights.layers[l];
    at::Tensor* targets[] = {&layer.wq, &layer.wk, &layer.wv, &layer.wo, &layer.gate, &layer.up, &layer.down};
    // b is {out, rank} and a is {rank, in}, so the product has the weight's own {out, in} shape.
    for (std::size_t p = 0; p < projection_count; ++p) targets[p]->add_(at::matmul(b[l][p], a[l][p]) * scale());
  }
}

Adapter fresh_adapter(const Network& network, const AdapterSettings& settings, std::uint64_t seed) {
  Adapter adapter;
  adapter.settings = settings;
  // One generator runs through all layers and projections in order, so the same seed and shapes
  // give the same adapter. Reordering the loops would change the values.
  Rng rng(seed);
  const std::int64_t rank = settings.rank;
  for (const Layer& layer : network.weights().layers) {
    std::array<at::Tensor, projection_count> a, b;
    for (std::size_t p = 0; p < projection_count; ++p) {
      const at::Tensor& weight = base_weight(layer, Projection(p));
      const std::int64_t out = weight.size(0), in = weight.size(1);
      a[p] = at::empty({rank, in}, at::kFloat);
      // The bound shrinks as the input widens. For in = 1024 it is 1/32 = 0.03125, and a draw of
      // 0.75 becomes (1.5 - 1) × 0.03125 = 0.015625.
      const double bound = 1.0 / std::sqrt(double(in));
      float* data = a[p].data_ptr<float>();
      for (std::int64_t i = 0; i < rank * in; ++i) data[i] = static_cast<float>((2.0 * rng.uniform() - 1.0) * bound);
      // With b at zero delta is zero, so a fresh adapter leaves the network's output unchanged.
      // The random a still lets gradients reach b.
      b[p] = at::zeros({out, rank}, at::kFloat);
    }
    adapter.a.push_back(std::move(a));
    adapter.b.push_back(std::move(b));
  }
  return adapter;
}

std::string adapter_tensor_name(std::size_t layer, Projection p, bool a) {
  std::string module = hf_names().name(int(layer), role_of(p));  // model.layers.L.self_attn.q_proj.weight
  // Drops the ending so that the LoRA suffix can take its place: layer 3's q_proj gives
  // base_model.model.model.layers.3.self_attn.q_proj.lora_A.weight for a.
  module.resize(module.size() - std::string_view(".weight").size());
  return "base_model.model." + module + (a ? ".lora_A.weight" : ".lora_B.weight");
}

std::string adapter_config_json(const AdapterSettings& settings, const std::string& base_name) {
  nlohmann::ordered_json j = {
      {"peft_type", "LORA"},
      {"task_type", "CAUSAL_LM"},
      {"base_model_name_or_path", base_name},
      {"r", settings.rank},
      {"lora_alpha", settings.alpha},
      {"lora_dropout", 0.0},
      {"bias", "none"},
      {"fan_in_fan_out", false},
      {"use_rslora", false},
      {"inference_mode", true},
      {"target_modules", projection_names()},
  };
  return j.dump(2);
}

std::optional<AdapterFile> read_adapter_config(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(folder) / "adapter_config.json";
  // A folder without the config is not an error here, so callers can probe any folder; a config
  // that is present but unusable throws.
  if (!fs::exists(path)) return std::nullopt;
  const std::string name = fs::path(folder).filename().string() + "/adapter_config.json";
  const nlohmann::json j = read_json(path);
  if (j.value("peft_type", std::string()) != "LORA") throw FileError(name, "only LoRA adapters (peft_type \"LORA\") are served");
  auto base = j.find("base_model_name_or_path");
  auto rank = j.find("r");
  auto alpha = j.find("lora_alpha");
  if (base == j.end() || !base->is_string() || base->get<std::string>().empty())
    throw FileError(name, "it names no base model (base_model_name_or_path)");
  // The type is tested before the value is read, and || stops at the first failure. A negative
  // rank or one written as 8.0 is not an unsigned number and is refused.
  if (rank == j.end() || !rank->is_number_unsigned() || rank->get<std::uint64_t>() == 0 || rank->get<std::uint64_t>() > 4096)
    throw FileError(name, "\"r\" is not a rank from 1 to 4096");
  if (alpha == j.end() || !alpha->is_number() || !std::isfinite(alpha->get<double>()))
    throw FileError(name, "\"lora_alpha\" is not a number");
  if (j.value("use_rslora", false)) throw FileError(name, "rank-stabilised LoRA is not served");
  AdapterFile file;
  file.settings.rank = rank->get<std::uint32_t>();
  file.settings.alpha = alpha->get<double>();
  file.base = base->get<std::string>();
  return file;
}

LoadedModel load_adapter(const std::string& folder, const LoadedModel& base) {
  namespace fs = std::filesystem;
  std::optional<AdapterFile> config = read_adapter_config(folder);
  const std::string name = fs::path(folder).filename().string();
  if (!config) throw FileError(name, "the folder holds no adapter_config.json");
  const std::string file_name = name + "/adapter_model.safetensors";
  MappedFile mapping = MappedFile::open((fs::path(folder) / "adapter_model.safetensors").string());
  SafetensorsFile file = SafetensorsFile::parse(mapping.data(), mapping.size(), file_name);
  auto adapter = std::make_shared<Adapter>();
  adapter->settings = config->settings;
  const std::int64_t rank = config->settings.rank;
  const auto& layers = base.network->weights().layers;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    std::array<at::Tensor, projection_count> a, b;
    for (std::size_t p = 0; p < projection_count; ++p) {
      const at::Tensor& weight = base_weight(layers[l], Projection(p));
      auto read = [&](bool is_a, std::vector<std::int64_t> shape) {
        const std::string tensor_name = adapter_tensor_name(l, Projection(p), is_a);
        const SafetensorsTensor* tensor = file.find(tensor_name);
        if (!tensor) throw FileError(file_name, "tensor \"" + tensor_name + "\" is missing");
        // The shape check has to come before the read: out is sized from the expected shape, while
        // read_f32 fills it from the file's tensor.
        if (tensor->shape != shape)
          throw FileError(file_name, "tensor \"" + tensor_name + "\" does not fit the base model " + config->base);
        at::Tensor out = at::empty(shape, at::kFloat);
        file.read_f32(*tensor, out.data_ptr<float>());
        return out;
      };
      // For rank 16 and a {2048, 512} base weight, a must be {16, 512} and b {2048, 16}.
      a[p] = read(true, {rank, weight.size(1)});
      b[p] = read(false, {weight.size(0), rank});
    }
    adapter->a.push_back(std::move(a));
    adapter->b.push_back(std::move(b));
  }
  // Starts from a copy of the base entry, so whatever is not replaced below carries over. That
  // includes the base's value head when the folder has none of its own.
  LoadedModel loaded = base;
  loaded.adapter = std::move(adapter);
  loaded.source = folder;
  if (fs::exists(fs::path(folder) / "value_head.safetensors")) loaded.value_head = read_value_head(folder, loaded.config);
  return loaded;
}

}  // namespace orvel_engine
