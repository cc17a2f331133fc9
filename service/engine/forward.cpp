// The decoder's forward pass: RMSNorm, rotary positions, grouped-query causal attention and the
// SwiGLU MLP, over a whole sequence, over several prompts packed together (filling a batch's
// KV cache), or one token for each sequence of a batch.
#include <algorithm>
#include <cmath>
#include <limits>

#include <ATen/core/grad_mode.h>

#include "service/engine/detail/adapter.hpp"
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

// The projections of one layer, with the adapter's terms when there is one.
struct LayerProjections {
  const Layer& layer;
  const Adapter* adapter;
  std::size_t index;

  at::Tensor operator()(Projection p, const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias = {}) const {
    at::Tensor out = project(x, weight, bias);
    return adapter ? out + adapter->delta(index, p, x) : out;
  }
  at::Tensor mlp(const at::Tensor& h) const {
    const auto& self = *this;
    return self(down_proj, at::silu(self(gate_proj, h, layer.gate)) * self(up_proj, h, layer.up), layer.down);
  }
};

// The decoder over rows of `tokens` whose rotations are cos and sin ([rows, 1, head_dim]).
// `attend(l, q, k, v)` mixes layer l's rotated queries [rows, heads, d], keys and values
// [rows, kv_heads, d] into [rows, heads * d]; everything else works row by row.
template <class Attend>
at::Tensor decoder(const Network& network, const Adapter* adapter, const at::Tensor& tokens, const at::Tensor& cos,
                   const at::Tensor& sin, Attend&& attend) {
  const ModelConfig& config = network.config();
  const Weights& w = network.weights();
  const std::int64_t rows = tokens.size(0), heads = config.heads, kv_heads = config.kv_heads, dim = config.head_dim;
  at::Tensor x = w.embed.index_select(0, tokens);
  for (std::size_t l = 0; l < w.layers.size(); ++l) {
    const Layer& layer = w.layers[l];
    const LayerProjections projection{layer, adapter, l};
    at::Tensor h = rms_norm(x, layer.attn_norm, config.norm_eps);
    at::Tensor q = rope(projection(q_proj, h, layer.wq, layer.bq).view({rows, heads, dim}), cos, sin);
    at::Tensor k = rope(projection(k_proj, h, layer.wk, layer.bk).view({rows, kv_heads, dim}), cos, sin);
    at::Tensor v = projection(v_proj, h, layer.wv, layer.bv).view({rows, kv_heads, dim});
    x = x + projection(o_proj, attend(l, q, k, v), layer.wo);
    x = x + projection.mlp(rms_norm(x, layer.ffn_norm, config.norm_eps));
  }
  return rms_norm(x, w.final_norm, config.norm_eps);
}

// Rows [first, first + n) of a [rows, heads, d] tensor as [heads, n, d].
at::Tensor heads_first(const at::Tensor& x, std::int64_t first, std::int64_t n) {
  return x.narrow(0, first, n).transpose(0, 1);
}

}  // namespace

void BatchCache::reserve(std::int64_t slots, std::int64_t positions) {
  if (slots <= this->slots() && positions <= this->positions()) return;
  slots = std::max(slots, this->slots());
  positions = std::max(positions, this->positions());
  auto shape = {std::int64_t(config_.layers), slots, std::int64_t(config_.kv_heads), positions, std::int64_t(config_.head_dim)};
  at::Tensor grown_keys = at::zeros(shape, at::kFloat), grown_values = at::zeros(shape, at::kFloat);
  if (used() > 0) {
    grown_keys.narrow(1, 0, used()).narrow(3, 0, this->positions()).copy_(keys.narrow(1, 0, used()));
    grown_values.narrow(1, 0, used()).narrow(3, 0, this->positions()).copy_(values.narrow(1, 0, used()));
  }
  keys = std::move(grown_keys);
  values = std::move(grown_values);
}

void BatchCache::remove(std::int64_t slot) {
  const std::int64_t last = used() - 1;
  if (slot != last) {
    const std::int64_t filled = lengths[last];
    keys.select(1, slot).narrow(2, 0, filled).copy_(keys.select(1, last).narrow(2, 0, filled));
    values.select(1, slot).narrow(2, 0, filled).copy_(values.select(1, last).narrow(2, 0, filled));
    lengths[slot] = filled;
  }
  lengths.pop_back();
}

void BatchCache::clear() {
  keys = at::Tensor();
  values = at::Tensor();
  lengths.clear();
}

at::Tensor hidden_states(const Network& network, const at::Tensor& tokens, const Adapter* adapter) {
  const std::int64_t n = tokens.size(0);
  at::Tensor cos = network.rope_cos().narrow(0, 0, n).unsqueeze(1);
  at::Tensor sin = network.rope_sin().narrow(0, 0, n).unsqueeze(1);
  return decoder(network, adapter, tokens, cos, sin, [&](std::size_t, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
    return attention(heads_first(q, 0, n), heads_first(k, 0, n), heads_first(v, 0, n), 0);
  });
}

at::Tensor prefill(const Network& network, const at::Tensor& tokens, const std::vector<std::int64_t>& lengths,
                   BatchCache& cache, const Adapter* adapter) {
  std::vector<at::Tensor> positions;
  for (std::int64_t n : lengths) positions.push_back(at::arange(n, at::kLong));
  at::Tensor position_index = at::cat(positions);
  at::Tensor cos = network.rope_cos().index_select(0, position_index).unsqueeze(1);
  at::Tensor sin = network.rope_sin().index_select(0, position_index).unsqueeze(1);
  const std::int64_t first_slot = cache.used();
  at::Tensor hidden = decoder(network, adapter, tokens, cos, sin, [&](std::size_t l, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
    std::vector<at::Tensor> mixed;
    std::int64_t first = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const std::int64_t n = lengths[i], slot = first_slot + std::int64_t(i);
      at::Tensor keys = heads_first(k, first, n), values = heads_first(v, first, n);
      cache.keys[l][slot].narrow(1, 0, n).copy_(keys);
      cache.values[l][slot].narrow(1, 0, n).copy_(values);
      mixed.push_back(attention(heads_first(q, first, n), keys, values, 0));
      first += n;
    }
    return mixed.size() == 1 ? mixed[0] : at::cat(mixed, 0);
  });
  cache.lengths.insert(cache.lengths.end(), lengths.begin(), lengths.end());
  return hidden;
}

at::Tensor decode_step(const Network& network, const at::Tensor& tokens, BatchCache& cache, const Adapter* adapter) {
  const ModelConfig& config = network.config();
  const std::int64_t batch = cache.used(), kv_heads = config.kv_heads, dim = config.head_dim;
  const std::int64_t group = config.heads / config.kv_heads, capacity = cache.positions();
  at::Tensor positions = at::tensor(cache.lengths, at::kLong);
  at::Tensor cos = network.rope_cos().index_select(0, positions).unsqueeze(1);  // [B, 1, d]
  at::Tensor sin = network.rope_sin().index_select(0, positions).unsqueeze(1);
  // Where each new key and value goes in a layer's cache seen as rows of head_dim: slot b, head
  // h, position p is row (b * kv_heads + h) * capacity + p.
  at::Tensor rows = (at::arange(batch * kv_heads, at::kLong) * capacity).view({batch, kv_heads}) + positions.unsqueeze(1);
  rows = rows.view({-1});
  // Every sequence attends over the positions the longest one has filled, its own unfilled
  // ones (and an earlier sequence's leftovers) hidden.
  const std::int64_t span = *std::max_element(cache.lengths.begin(), cache.lengths.end()) + 1;
  at::Tensor hidden_positions = (at::arange(span, at::kLong).unsqueeze(0) > positions.unsqueeze(1)).view({batch, 1, 1, span});
  const double scale = 1.0 / std::sqrt(double(dim));
  at::Tensor hidden = decoder(network, adapter, tokens, cos, sin, [&](std::size_t l, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
    at::Tensor layer_keys = cache.keys.select(0, l), layer_values = cache.values.select(0, l);
    layer_keys.view({-1, dim}).index_copy_(0, rows, k.reshape({-1, dim}));
    layer_values.view({-1, dim}).index_copy_(0, rows, v.reshape({-1, dim}));
    at::Tensor keys = layer_keys.narrow(0, 0, batch).narrow(2, 0, span);  // [B, kv, span, d]
    at::Tensor values = layer_values.narrow(0, 0, batch).narrow(2, 0, span);
    at::Tensor scores = at::matmul(q.view({batch, kv_heads, group, dim}) * scale, keys.transpose(2, 3));
    scores.masked_fill_(hidden_positions, -std::numeric_limits<float>::infinity());
    return at::matmul(at::softmax(scores, -1), values).view({batch, kv_heads * group * dim});
  });
  for (std::int64_t& length : cache.lengths) length += 1;
  return hidden;
}

at::Tensor output_logits(const Network& network, const at::Tensor& hidden) {
  return project(hidden, network.weights().output).contiguous();
}

}  // namespace orvel_engine
