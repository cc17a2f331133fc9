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
struct Adapter;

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

// The keys and values of the sequences one batcher generates, one slot each, for every layer:
// [layers, slots, kv_heads, positions, head_dim]. Slots 0..used()-1 hold sequences, in the
// batcher's order; a sequence that leaves hands its slot to the last one. Positions a slot has
// not filled hold zeros or an earlier sequence's values: finite, and masked out of attention.
class BatchCache {
 public:
  explicit BatchCache(const ModelConfig& config) : config_(config) {}

  // Room for `slots` sequences of up to `positions` positions each, keeping what is cached.
  void reserve(std::int64_t slots, std::int64_t positions);
  // Slot `slot` takes the last sequence's place; the last slot is freed.
  void remove(std::int64_t slot);
  // Frees every slot (and the memory).
  void clear();

  std::int64_t used() const { return static_cast<std::int64_t>(lengths.size()); }
  std::int64_t positions() const { return keys.defined() ? keys.size(3) : 0; }
  std::int64_t slots() const { return keys.defined() ? keys.size(1) : 0; }

  at::Tensor keys, values;
  std::vector<std::int64_t> lengths;  // positions filled, per used slot

 private:
  const ModelConfig& config_;
};

// The forward passes below apply `adapter` (a LoRA adapter over the network) when it is given.

// The final hidden states (after the last norm) of `tokens` ([n], int64) from position 0.
// Grad mode is the caller's choice.
at::Tensor hidden_states(const Network& network, const at::Tensor& tokens, const Adapter* adapter = nullptr);

// The final hidden states of several sequences packed one after another in `tokens` ([sum of
// lengths]), each from position 0: the row-wise work runs once for all of them, attention per
// sequence. Sequence i's keys and values fill slot cache.used() + i, whose room the caller
// reserved; its length is appended to cache.lengths.
at::Tensor prefill(const Network& network, const at::Tensor& tokens, const std::vector<std::int64_t>& lengths,
                   BatchCache& cache, const Adapter* adapter = nullptr);

// One decode step of every sequence in the cache: tokens[b] continues slot b. [used, hidden].
at::Tensor decode_step(const Network& network, const at::Tensor& tokens, BatchCache& cache,
                       const Adapter* adapter = nullptr);

// Next-token logits of hidden states: [n, vocab].
at::Tensor output_logits(const Network& network, const at::Tensor& hidden);

}  // namespace orvel_engine
