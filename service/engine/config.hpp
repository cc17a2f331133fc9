// The shape of a Llama-family decoder: what a model file's metadata or config.json says about
// it. Plain values, no tensors, so the service and the file readers can use it too.
#pragma once

#include <cstdint>
#include <string>

namespace orvel_engine {

struct ModelConfig {
  std::string architecture = "llama";  // "llama" or "qwen2" (the same decoder with q/k/v biases)
  std::uint32_t vocab_size = 0;
  std::uint32_t hidden = 0;          // width of the residual stream
  std::uint32_t layers = 0;
  std::uint32_t heads = 0;           // query heads
  std::uint32_t kv_heads = 0;        // key/value heads; heads is a multiple of it
  std::uint32_t head_dim = 0;
  std::uint32_t ffn = 0;             // width of the SwiGLU MLP
  double rope_theta = 10000.0;
  double norm_eps = 1e-5;
  std::uint32_t context_length = 2048;
  bool tied_output = true;  // the output matrix is the token embedding
  bool qkv_bias = false;

  // Trainable numbers of the decoder (no scalar head).
  std::uint64_t parameter_count() const {
    const std::uint64_t d = hidden, q = std::uint64_t(heads) * head_dim, kv = std::uint64_t(kv_heads) * head_dim;
    std::uint64_t per_layer = 2 * d + d * q + 2 * d * kv + q * d + 3 * d * ffn;
    if (qkv_bias) per_layer += q + 2 * kv;
    std::uint64_t total = std::uint64_t(vocab_size) * d + layers * per_layer + d;
    if (!tied_output) total += std::uint64_t(vocab_size) * d;
    return total;
  }
  std::uint64_t f32_bytes() const { return parameter_count() * 4; }
};

// Throws std::invalid_argument naming `source` when the numbers cannot make a decoder.
void check_config(const ModelConfig& config, const std::string& source);

}  // namespace orvel_engine
