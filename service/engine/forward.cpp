// The decoder's forward pass: RMSNorm, rotary positions, grouped-query causal attention and the
// SwiGLU MLP, over a whole sequence (with or without a KV cache) or one token for each of
// several cached sequences.
#include <cmath>
#include <limits>

#include <ATen/core/grad_mode.h>

#include "service/engine/detail/generator.hpp"
#include "service/engine/detail/network.hpp"

namespace orvel_engine {

namespace {

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  return x * at::rsqrt(x.pow(2).mean(-1, /*keepdim=*/true) + eps) * weight;
}

// x [rows, in] by weight [out, in]. A few rows (decode steps) go as weight . x^T, which OpenBLAS
// runs as a matrix-vector product for one row and without repacking the weight for a few:
// measured 1.5 to 2.5 times faster than x . weight^T there.
constexpr std::int64_t few_rows = 64;

at::Tensor project(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias = {}) {
  if (x.dim() != 2 || x.size(0) > few_rows || at::GradMode::is_enabled()) return at::linear(x, weight, bias);
  at::Tensor out = x.size(0) == 1 ? at::mv(weight, x[0]).unsqueeze(0) : at::matmul(weight, x.t()).t();
  return bias.defined() ? out + bias : out;
}

// Rotates the halves of the last dimension: x * cos + rotate_half(x) * sin, where
// rotate_half(x) = (-x2, x1). cos and sin broadcast against x.
at::Tensor rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const std::int64_t half = x.size(-1) / 2;
  at::Tensor rotated = at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
  return x * cos + rotated * sin;
}

// Causal attention of queries [heads, n, d] at positions start.. over keys and values
// [kv_heads, T, d] at positions 0..T-1. Query head h reads key head h / (heads / kv_heads).
// Answers [n, heads * d].
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, std::int64_t start) {
  const std::int64_t heads = q.size(0), n = q.size(1), dim = q.size(2);
  const std::int64_t kv_heads = k.size(0), total = k.size(1), group = heads / kv_heads;
  at::Tensor grouped = q.reshape({kv_heads, group * n, dim});
  at::Tensor scores = at::matmul(grouped, k.transpose(1, 2)) * (1.0 / std::sqrt(double(dim)));
  if (n > 1) {
    // Query i sits at start + i and sees keys 0..start + i.
    at::Tensor rows = at::arange(start, start + n, at::kLong).unsqueeze(1);
    at::Tensor columns = at::arange(total, at::kLong).unsqueeze(0);
    at::Tensor hidden = (columns > rows);  // [n, T]
    scores = scores.view({kv_heads, group, n, total})
                 .masked_fill(hidden, -std::numeric_limits<float>::infinity())
                 .view({kv_heads, group * n, total});
  }
  at::Tensor mixed = at::matmul(at::softmax(scores, -1), v);  // [kv_heads, group * n, d]
  return mixed.view({heads, n, dim}).transpose(0, 1).reshape({n, heads * dim});
}

at::Tensor mlp(const Layer& layer, const at::Tensor& h) {
  return project(at::silu(project(h, layer.gate)) * project(h, layer.up), layer.down);
}

}  // namespace

KvCache make_cache(const ModelConfig& config, std::int64_t capacity) {
  KvCache cache;
  auto shape = {std::int64_t(config.layers), std::int64_t(config.kv_heads), capacity, std::int64_t(config.head_dim)};
  cache.keys = at::empty(shape, at::kFloat);
  cache.values = at::empty(shape, at::kFloat);
  return cache;
}

at::Tensor hidden_states(const Network& network, const at::Tensor& tokens, KvCache* cache) {
  const ModelConfig& config = network.config();
  const Weights& w = network.weights();
  const std::int64_t n = tokens.size(0), start = cache ? cache->length : 0;
  const std::int64_t heads = config.heads, kv_heads = config.kv_heads, dim = config.head_dim;
  at::Tensor cos = network.rope_cos().narrow(0, start, n);
  at::Tensor sin = network.rope_sin().narrow(0, start, n);
  at::Tensor x = w.embed.index_select(0, tokens);
  for (std::size_t l = 0; l < w.layers.size(); ++l) {
    const Layer& layer = w.layers[l];
    at::Tensor h = rms_norm(x, layer.attn_norm, config.norm_eps);
    at::Tensor q = rope(project(h, layer.wq, layer.bq).reshape({n, heads, dim}).transpose(0, 1), cos, sin);
    at::Tensor k = rope(project(h, layer.wk, layer.bk).reshape({n, kv_heads, dim}).transpose(0, 1), cos, sin);
    at::Tensor v = project(h, layer.wv, layer.bv).reshape({n, kv_heads, dim}).transpose(0, 1);
    if (cache) {
      cache->keys[l].narrow(1, start, n).copy_(k);
      cache->values[l].narrow(1, start, n).copy_(v);
      k = cache->keys[l].narrow(1, 0, start + n);
      v = cache->values[l].narrow(1, 0, start + n);
    }
    x = x + project(attention(q, k, v, start), layer.wo);
    x = x + mlp(layer, rms_norm(x, layer.ffn_norm, config.norm_eps));
  }
  if (cache) cache->length += n;
  return rms_norm(x, w.final_norm, config.norm_eps);
}

at::Tensor decode_step(const Network& network, const at::Tensor& tokens, const std::vector<KvCache*>& caches) {
  const ModelConfig& config = network.config();
  const Weights& w = network.weights();
  const std::int64_t batch = tokens.size(0);
  const std::int64_t heads = config.heads, kv_heads = config.kv_heads, dim = config.head_dim;
  std::vector<std::int64_t> positions;
  for (KvCache* cache : caches) positions.push_back(cache->length);
  at::Tensor position_index = at::tensor(positions, at::kLong);
  at::Tensor cos = network.rope_cos().index_select(0, position_index).unsqueeze(1);  // [B, 1, d]
  at::Tensor sin = network.rope_sin().index_select(0, position_index).unsqueeze(1);
  at::Tensor x = w.embed.index_select(0, tokens);
  std::vector<at::Tensor> mixed(batch);
  for (std::size_t l = 0; l < w.layers.size(); ++l) {
    const Layer& layer = w.layers[l];
    at::Tensor h = rms_norm(x, layer.attn_norm, config.norm_eps);
    at::Tensor q = rope(project(h, layer.wq, layer.bq).reshape({batch, heads, dim}), cos, sin);
    at::Tensor k = rope(project(h, layer.wk, layer.bk).reshape({batch, kv_heads, dim}), cos, sin);
    at::Tensor v = project(h, layer.wv, layer.bv).reshape({batch, kv_heads, dim});
    // Each sequence attends over its own cache; the queries are scaled once for all of them.
    q = q * (1.0 / std::sqrt(double(dim)));
    for (std::int64_t b = 0; b < batch; ++b) {
      KvCache& cache = *caches[b];
      const std::int64_t at_position = positions[b];
      at::Tensor layer_keys = cache.keys.select(0, l), layer_values = cache.values.select(0, l);
      layer_keys.select(1, at_position).copy_(k[b]);
      layer_values.select(1, at_position).copy_(v[b]);
      at::Tensor scores = at::bmm(q[b].view({kv_heads, heads / kv_heads, dim}),
                                  layer_keys.narrow(1, 0, at_position + 1).transpose(1, 2));
      mixed[b] = at::bmm(at::softmax(scores, -1), layer_values.narrow(1, 0, at_position + 1)).view({1, heads * dim});
    }
    x = x + project(at::cat(mixed, 0), layer.wo);
    x = x + mlp(layer, rms_norm(x, layer.ffn_norm, config.norm_eps));
  }
  for (KvCache* cache : caches) cache->length += 1;
  return rms_norm(x, w.final_norm, config.norm_eps);
}

at::Tensor output_logits(const Network& network, const at::Tensor& hidden) {
  return project(hidden, network.weights().output).contiguous();
}

}  // namespace orvel_engine
