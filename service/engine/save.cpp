// Writing a model's weights as a Hugging Face model folder, and taking on a saved model.
#include <filesystem>
#include <stdexcept>
#include <shared_mutex>

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <nlohmann/json.hpp>

#include "service/engine/detail/adapter.hpp"
#include "service/engine/detail/loading.hpp"
#include "service/engine/durable_file.hpp"
#include "service/engine/detail/model_parts.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/detail/optimizer.hpp"
#include "service/engine/model.hpp"
#include "service/engine/safetensors.hpp"

namespace orvel_engine {

namespace {

// Builds the object in the order listed, which ordered_json keeps in the file. Any architecture
// other than "qwen2" is written as LlamaForCausalLM, while model_type carries the string
// unchanged. torch_dtype is fixed at float32 because write_safetensors writes F32 whatever the
// model was loaded from.
std::string config_json(const ModelConfig& c) {
  nlohmann::ordered_json j = {
      {"architectures", {c.architecture == "qwen2" ? "Qwen2ForCausalLM" : "LlamaForCausalLM"}},
      {"model_type", c.architecture},
      {"hidden_size", c.hidden},
      {"intermediate_size", c.ffn},
      {"num_hidden_layers", c.layers},
      {"num_attention_heads", c.heads},
      {"num_key_value_heads", c.kv_heads},
      {"head_dim", c.head_dim},
      {"vocab_size", c.vocab_size},
      {"max_position_embeddings", c.context_length},
      {"rms_norm_eps", c.norm_eps},
      {"rope_theta", c.rope_theta},
      {"tie_word_embeddings", c.tied_output},
      {"attention_bias", c.qkv_bias},
      {"hidden_act", "silu"},
      {"torch_dtype", "float32"},
  };
  return j.dump(2);
}

// A null head writes nothing and leaves any value_head.safetensors already in the folder as it
// was.
void write_head(const std::string& folder, const ScalarHead* head) {
  if (!head) return;
  // The entries below hold raw pointers into these tensors, so parts has to outlive the
  // write_safetensors call.
  std::vector<at::Tensor> parts{head->weight.detach().contiguous(), head->bias.detach().contiguous()};
  write_safetensors((std::filesystem::path(folder) / "value_head.safetensors").string(),
                    {{"weight", parts[0].sizes().vec(), parts[0].data_ptr<float>()},
                     {"bias", parts[1].sizes().vec(), parts[1].data_ptr<float>()}},
                    {{"format", "pt"}});
}

}  // namespace

void Model::write_weights(const std::string& folder) const {
  namespace fs = std::filesystem;
  // contiguous() returns the same storage when a tensor is already contiguous, so entries can
  // point straight at the live weights. The shared lock is therefore held until the files are
  // written, not just while the list is built; other readers can still run.
  std::shared_lock reading(network_->lock());
  const ModelConfig& c = config();
  const Weights& w = network_->weights();
  const TensorNames names = hf_names();
  std::vector<at::Tensor> kept;  // contiguous copies, alive while written
  std::vector<SafetensorsEntry> entries;
  auto add = [&](const std::string& name, const at::Tensor& t) {
    // Growing kept moves only the tensor handles, not their storage, so pointers taken for earlier
    // entries stay valid.
    kept.push_back(t.detach().contiguous());
    entries.push_back({name, kept.back().sizes().vec(), kept.back().data_ptr<float>()});
  };
  // Layer index -1 asks for the name of a tensor that belongs to no layer.
  add(names.name(-1, "embed"), w.embed);
  for (int l = 0; l < int(w.layers.size()); ++l) {
    const Layer& layer = w.layers[l];
    const std::pair<const char*, const at::Tensor*> roles[] = {
        {"attn_norm", &layer.attn_norm}, {"wq", &layer.wq}, {"wk", &layer.wk},     {"wv", &layer.wv},
        {"wo", &layer.wo},               {"bq", &layer.bq}, {"bk", &layer.bk},     {"bv", &layer.bv},
        {"ffn_norm", &layer.ffn_norm},   {"gate", &layer.gate}, {"up", &layer.up}, {"down", &layer.down}};
    // A role the layer leaves undefined, such as bq, bk and bv in a layer without biases, gets no
    // entry.
    for (const auto& [role, tensor] : roles)
      if (tensor->defined()) add(names.name(l, role), *tensor);
  }
  add(names.name(-1, "final_norm"), w.final_norm);
  // With tied output the embedding serves as the output matrix, so it is stored once and
  // tie_word_embeddings in config.json tells a loader to reuse it.
  if (!c.tied_output) add(names.name(-1, "output"), w.output);
  write_safetensors((fs::path(folder) / "model.safetensors").string(), entries, {{"format", "pt"}});
  write_head(folder, head_.get());
  // The config goes last, so an exception while writing the tensors leaves no new config.json
  // behind.
  write_durably((fs::path(folder) / "config.json").string(), config_json(c));
}

void Model::write_adapter(const std::string& folder, const std::string& base_name) const {
  namespace fs = std::filesystem;
  // Checked before anything else, since the loops below dereference adapter_.
  if (!adapter_) throw std::logic_error("the model has no adapter");
  std::shared_lock reading(network_->lock());
  std::vector<at::Tensor> kept;  // contiguous copies, alive while written
  std::vector<SafetensorsEntry> entries;
  // Entries run by layer, then projection, with the a matrix before the b matrix; this is also the
  // order of their data in the file.
  for (std::size_t l = 0; l < adapter_->a.size(); ++l)
    for (std::size_t p = 0; p < projection_count; ++p)
      for (bool a : {true, false}) {
        kept.push_back((a ? adapter_->a : adapter_->b)[l][p].detach().contiguous());
        entries.push_back({adapter_tensor_name(l, Projection(p), a), kept.back().sizes().vec(), kept.back().data_ptr<float>()});
      }
  write_safetensors((fs::path(folder) / "adapter_model.safetensors").string(), entries, {{"format", "pt"}});
  write_head(folder, head_.get());
  write_durably((fs::path(folder) / "adapter_config.json").string(), adapter_config_json(adapter_->settings, base_name));
}

void Model::load_weights(const LoadedModel& saved) {
  // Whether the model is training is noted before anything is replaced, and training starts again
  // only once the weights and the head are in place.
  const bool train = optimizer_ != nullptr;
  take_weights(saved, train);
  // A head in the saved model is taken only when this model already has one.
  if (head_) take_head(saved);
  if (train) start_training();
}

}  // namespace orvel_engine
