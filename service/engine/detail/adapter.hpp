// A LoRA adapter over a decoder's projections: each projection W x becomes
// W x + (alpha / rank) B (A x), with A [rank, in] and B [out, rank] per layer and projection.
// The base weights stay as they are (and may be shared); only A and B train.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "service/engine/detail/network.hpp"
#include "service/engine/model.hpp"

namespace orvel_engine {

// The projections an adapter covers, in the order of their names below.
enum Projection : std::size_t { q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj, projection_count };

// The Hugging Face module name of each projection ("q_proj", ...), the PEFT target modules.
const std::array<const char*, projection_count>& projection_names();

struct Adapter {
  AdapterSettings settings;
  // [layer][projection]: A [rank, in] and B [out, rank].
  std::vector<std::array<at::Tensor, projection_count>> a, b;

  double scale() const { return settings.alpha / double(settings.rank); }
  // The adapter's term of projection p of layer l for rows h: [rows, out].
  at::Tensor delta(std::size_t layer, Projection p, const at::Tensor& h) const;
  // Every A and B.
  std::vector<at::Tensor> parameters() const;
  // A deep copy (for an instance that trains its own).
  Adapter clone() const;
  // W + scale B A for every covered projection of a copy of `weights`.
  void merge_into(Weights& weights) const;
};

// A fresh adapter for `network`: A uniform in +-1/sqrt(in) from `seed`, B zero (so it changes
// nothing until trained).
Adapter fresh_adapter(const Network& network, const AdapterSettings& settings, std::uint64_t seed);

// The adapter's tensors as PEFT names them ("base_model.model.model.layers.0.self_attn.q_proj.
// lora_A.weight", ...) and its adapter_config.json text.
std::string adapter_tensor_name(std::size_t layer, Projection p, bool a);
std::string adapter_config_json(const AdapterSettings& settings, const std::string& base_name);

}  // namespace orvel_engine
