// One model spawned in a session: its weights and everything that belongs to it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/model/optimizer.hpp"
#include "service/model/rng.hpp"
#include "service/model/weights.hpp"

namespace orvel_local {

struct ModelStats {
  std::uint64_t input_tokens = 0;    // prompt and forward tokens read
  std::uint64_t output_tokens = 0;   // tokens drawn by generations
  std::uint64_t trained_tokens = 0;  // tokens trained on
};

struct ModelInstance {
  std::string tag;
  std::string source;       // the model path it was spawned from
  std::string description;  // of the weights: fresh for a name, or the save's own description
  model::Weights weights;
  bool scalar_head = false;  // spawned with override_with_scalar_head: Score is served
  // The optimiser's state, beside the weights: present exactly when the model was spawned for
  // training (is_trainable).
  std::optional<model::Optimizer> optimizer;
  bool trainable() const { return optimizer.has_value(); }
  model::Rng rng;           // sampling; seeded from the path, --seed and the tag
  ModelStats stats;
};

}  // namespace orvel_local
