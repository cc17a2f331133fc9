// The model engine's face to orvel-local: load a model file (or make the tiny test model), then
// run instances of it. No torch type appears here; the network stays behind `Network`.
//
// Instances of one file share its read-only weights. A trainable instance gets a copy of its
// own. Every method may be called from any thread: forward passes read the weights under a
// shared lock, an optimiser step writes them under an exclusive one, and generations run on the
// network's batcher thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/config.hpp"
#include "service/engine/generation.hpp"
#include "service/engine/tokenizer.hpp"
#include "service/engine/training.hpp"

namespace orvel_engine {

class Network;
class Optimizer;
class Generator;
struct ScalarHead;
struct Adapter;

// A LoRA adapter's shape: its rank, and alpha (its term is scaled by alpha / rank).
struct AdapterSettings {
  std::uint32_t rank = 8;
  double alpha = 16.0;
};

// Threads each forward pass may use (libtorch's intra-op threads); the default is libtorch's.
void set_compute_threads(int threads);

// Loading progress: done out of total (tensors).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A model file, loaded once and shared by the instances spawned from it.
struct LoadedModel {
  ModelConfig config;
  std::shared_ptr<Network> network;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::string chat_template;  // the file's template text; empty when it has none
  std::string source;         // the file or folder it came from
  // A saved scalar head (hidden weights, then the bias); null when the model has none.
  std::shared_ptr<const std::vector<float>> value_head;
  // A saved LoRA adapter over `network`, which the instances apply; null when there is none.
  std::shared_ptr<const Adapter> adapter;
};

// Reads a GGUF file or a Hugging Face model folder (config.json, *.safetensors,
// tokenizer.json). Refuses, before allocating the weights, a model whose f32 weights exceed
// `max_bytes`. Throws std::invalid_argument (or FileError) naming the file and what is wrong.
LoadedModel load_model(const std::string& path, std::uint64_t max_bytes, const Progress& progress = {});

// The tiny model for tests and quick looks: the same decoder, random weights from `seed`, a few
// narrow layers, over `tokenizer`.
LoadedModel make_tiny_model(std::uint64_t seed, std::shared_ptr<const Tokenizer> tokenizer);

// What a saved adapter's adapter_config.json says: its shape and the name of its base model.
// nullopt when `folder` holds no adapter_config.json; FileError when it is not one served.
struct AdapterFile {
  AdapterSettings settings;
  std::string base;
};
std::optional<AdapterFile> read_adapter_config(const std::string& folder);
// `base` with the adapter saved in `folder` (adapter_config.json, adapter_model.safetensors in
// the PEFT layout) on top; the weights stay base's, shared.
LoadedModel load_adapter(const std::string& folder, const LoadedModel& base);

// The tokenizer and chat template of a GGUF file, without its weights.
struct TokenizerFile {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::string chat_template;
};
TokenizerFile read_gguf_tokenizer(const std::string& path);

// A train request's loss and counts, or why it was refused (then nothing changed).
struct TrainOutcome {
  std::string error;
  double loss = 0;
  LossCounts counts;
};

// An optimiser step's metrics, or why it was refused (then nothing changed).
struct StepOutcome {
  std::string error;
  StepMetrics metrics;
};

class Model {
 public:
  // `trainable`: the instance owns a copy of the weights and an optimiser, which trains all of
  // them; with `train_adapter`, it trains a LoRA adapter of that shape instead (base's adapter
  // when it has one), and shares base's weights, which stay frozen.
  // `scalar_head`: a linear head on the final hidden state, zero at first, gives scores.
  // An adapter of `base` is applied; a full fine-tuning merges it into its copy of the weights.
  Model(const LoadedModel& base, bool trainable, bool scalar_head, std::optional<AdapterSettings> train_adapter = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelConfig& config() const;
  bool has_scalar_head() const { return head_ != nullptr; }
  bool trainable() const { return optimizer_ != nullptr; }
  // Whether a LoRA adapter is applied (then saves write the adapter, not the weights).
  bool has_adapter() const { return adapter_ != nullptr; }
  // Positions a sequence may have: the context the rotary tables cover.
  std::uint32_t context_length() const;

  // log p(tokens[k] | tokens[..k]) for k = 1..n-1.
  std::vector<float> logprobs(const std::vector<std::uint32_t>& tokens) const;
  // Next-token logits after every position: n rows of vocab_size.
  std::vector<float> logits(const std::vector<std::uint32_t>& tokens) const;
  // The scalar head at every position: n values. Needs a scalar head.
  std::vector<float> scores(const std::vector<std::uint32_t>& tokens) const;

  // Queues a generation on the batcher; its `done` runs on the batcher thread.
  void generate(GenerationRequest request);

  // Adds the gradient of one request's loss over `tokens` to the accumulated gradient. Needs
  // trainable().
  TrainOutcome train(const LossInput& input, const std::vector<std::uint32_t>& tokens);
  // Applies the accumulated gradient (AdamW); a refused step changes nothing.
  StepOutcome step(const StepSettings& settings);
  std::uint64_t steps_taken() const;

  // Writes the weights as model.safetensors + config.json into `folder` (which exists), and the
  // scalar head as value_head.safetensors when there is one.
  void write_weights(const std::string& folder) const;
  // Writes the adapter as adapter_model.safetensors + adapter_config.json naming `base_name`
  // into `folder` (which exists), and the scalar head as write_weights does. Needs has_adapter().
  void write_adapter(const std::string& folder, const std::string& base_name) const;
  // Takes on the weights (and adapter) of `saved`, and its scalar head or a zero one; a
  // trainable model's optimiser starts afresh.
  void load_weights(const LoadedModel& saved);

 private:
  // Takes on `saved`'s weights and adapter as the constructor describes.
  void take_weights(const LoadedModel& saved, bool trainable);
  // Marks every trained tensor (the weights or the adapter, and the head) as trained and starts
  // a fresh optimiser.
  void start_training();
  // The scalar head of `saved`, or a zero one.
  void take_head(const LoadedModel& saved);
  // Where this instance's generations run: the network's batcher, or one of its own that
  // applies its adapter.
  Generator& generator();

  std::shared_ptr<Network> network_;
  std::optional<AdapterSettings> train_adapter_;
  std::shared_ptr<const Adapter> adapter_;
  std::unique_ptr<ScalarHead> head_;
  std::unique_ptr<Optimizer> optimizer_;
  std::mutex generator_mutex_;
  std::unique_ptr<Generator> generator_;  // declared last: its thread reads the adapter
};

}  // namespace orvel_engine
