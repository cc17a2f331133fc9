// The decoder's weights as tensors, and what a forward pass over them needs. Engine-internal:
// this header names torch types, so only the engine's own .cpp files include it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include <ATen/ATen.h>

#include "service/engine/config.hpp"

namespace orvel_engine {

class Generator;

struct Layer {
  at::Tensor attn_norm;
  at::Tensor wq, wk, wv, wo;  // [out, in], as torch's linear takes them
  at::Tensor bq, bk, bv;      // undefined unless config.qkv_bias
  at::Tensor ffn_norm;
  at::Tensor gate, up, down;
};

struct Weights {
  at::Tensor embed;  // [vocab, hidden]
  std::vector<Layer> layers;
  at::Tensor final_norm;
  at::Tensor output;  // [vocab, hidden]; the same tensor as embed when tied

  // Every distinct tensor, each once (a tied output is not listed twice).
  std::vector<at::Tensor> parameters() const;
  // A deep copy; a tied output stays tied to the copy's embedding.
  Weights clone(bool tied) const;
};

// One loaded decoder: its shape, weights and rotary tables. Readers of the weights hold `lock`
// shared; an optimiser step holds it exclusively.
class Network {
 public:
  Network(ModelConfig config, Weights weights);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const ModelConfig& config() const { return config_; }
  const Weights& weights() const { return weights_; }
  Weights& weights() { return weights_; }
  std::shared_mutex& lock() const { return lock_; }
  // cos and sin of every position's rotation: [context_length, head_dim].
  const at::Tensor& rope_cos() const { return rope_cos_; }
  const at::Tensor& rope_sin() const { return rope_sin_; }
  // The generation batcher of this network, started on first use.
  Generator& generator();
  // A trainable copy: weights cloned, the same shape.
  std::shared_ptr<Network> clone() const;

 private:
  ModelConfig config_;
  Weights weights_;
  at::Tensor rope_cos_, rope_sin_;
  mutable std::shared_mutex lock_;
  std::mutex generator_mutex_;
  std::unique_ptr<Generator> generator_;
};

// Keys and values of one sequence for every layer: [layers, kv_heads, capacity, head_dim] each.
struct KvCache {
  at::Tensor keys;
  at::Tensor values;
  std::int64_t length = 0;  // positions filled
  std::int64_t capacity() const { return keys.defined() ? keys.size(2) : 0; }
};
KvCache make_cache(const ModelConfig& config, std::int64_t capacity);

// The final hidden states (after the last norm) of `tokens` ([n], int64), which continue what
// `cache` holds when it is given (and are appended to it). Grad mode is the caller's choice.
at::Tensor hidden_states(const Network& network, const at::Tensor& tokens, KvCache* cache);

// One decode step for several sequences at once: token b continues caches[b]. [B, hidden].
at::Tensor decode_step(const Network& network, const at::Tensor& tokens, const std::vector<KvCache*>& caches);

// Next-token logits of hidden states: [n, vocab].
at::Tensor output_logits(const Network& network, const at::Tensor& hidden);

}  // namespace orvel_engine
