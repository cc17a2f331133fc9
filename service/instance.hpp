// One model spawned in a session: the engine's instance and what belongs to it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "service/catalog.hpp"
#include "service/engine/model.hpp"
#include "service/engine/random.hpp"

namespace orvel_local {

struct ModelCounts {
  std::uint64_t input_tokens = 0;    // prompt and forward tokens read
  std::uint64_t output_tokens = 0;   // tokens drawn by generations
  std::uint64_t trained_tokens = 0;  // tokens trained on
};

// Counted from any thread: generations finish on the model's batcher thread.
struct ModelStats {
  std::atomic<std::uint64_t> input_tokens = 0;
  std::atomic<std::uint64_t> output_tokens = 0;
  std::atomic<std::uint64_t> trained_tokens = 0;
  ModelCounts counts() const { return {input_tokens, output_tokens, trained_tokens}; }
};

struct ModelInstance {
  std::string tag;
  std::string source;       // the model path it was spawned from
  std::string description;  // of the weights: the model it came from, or the save's own description
  std::shared_ptr<const ServedModel> served;  // tokenizer, chat format, shared weights
  std::unique_ptr<orvel_engine::Model> model;
  // Positions one sequence may fill: the spawn's kv_cache_len and max_seqlen_inf (when not 0)
  // and the model's context, whichever is least.
  std::uint32_t capacity = 0;
  orvel_engine::Rng rng;  // seeds of its generations; from the path, --seed and the tag
  std::shared_ptr<ModelStats> stats = std::make_shared<ModelStats>();
  // Set when the model is freed or its session ends: its generations stop at the next step.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  bool scalar_head() const { return model->has_scalar_head(); }
  bool trainable() const { return model->trainable(); }
};

}  // namespace orvel_local
