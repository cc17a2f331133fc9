// orvel-tiny: the decoder at toy size with seeded random weights. It runs in milliseconds, so
// tests and quick looks use it; what it writes is noise.
#include "service/engine/detail/network.hpp"
#include "service/engine/model.hpp"
#include "service/engine/random.hpp"

namespace orvel_engine {

namespace {

// Makes one draw per element in row-major order, so a matrix uses up rows * columns draws and
// everything drawn after it depends on its size.
at::Tensor random_matrix(Rng& rng, std::int64_t rows, std::int64_t columns, double scale) {
  at::Tensor t = at::empty({rows, columns}, at::kFloat);
  float* data = t.data_ptr<float>();
  for (std::int64_t i = 0; i < rows * columns; ++i) data[i] = static_cast<float>(rng.normal() * scale);
  return t;
}

}  // namespace

// The same seed and vocabulary size give the same weights only while the matrices are drawn in
// this order; adding or moving a random_matrix call changes all later ones. The tokenizer must not
// be null.
LoadedModel make_tiny_model(std::uint64_t seed, std::shared_ptr<const Tokenizer> tokenizer) {
  ModelConfig c;
  c.vocab_size = static_cast<std::uint32_t>(tokenizer->size());
  c.hidden = 64;
  c.layers = 2;
  c.heads = 4;
  c.kv_heads = 2;
  c.head_dim = 16;
  c.ffn = 128;
  c.context_length = 8192;
  c.tied_output = true;
  Rng rng(seed);
  const double scale = 0.02;
  // q is 4 * 16 = 64 and kv is 2 * 16 = 32, so wk and wv are 32 x 64: two query heads share each
  // key/value head.
  const std::int64_t d = c.hidden, q = c.heads * c.head_dim, kv = c.kv_heads * c.head_dim;
  Weights w;
  w.embed = random_matrix(rng, c.vocab_size, d, scale);
  for (std::uint32_t l = 0; l < c.layers; ++l) {
    Layer layer;
    // Norm weights of one leave the normalized values unscaled and take no draws.
    layer.attn_norm = at::ones({d});
    layer.wq = random_matrix(rng, q, d, scale);
    layer.wk = random_matrix(rng, kv, d, scale);
    layer.wv = random_matrix(rng, kv, d, scale);
    layer.wo = random_matrix(rng, d, q, scale);
    layer.ffn_norm = at::ones({d});
    layer.gate = random_matrix(rng, c.ffn, d, scale);
    layer.up = random_matrix(rng, c.ffn, d, scale);
    layer.down = random_matrix(rng, d, c.ffn, scale);
    w.layers.push_back(std::move(layer));
  }
  w.final_norm = at::ones({d});
  // Copying the tensor copies a handle, so output and embed share storage, matching tied_output.
  w.output = w.embed;
  LoadedModel loaded;
  loaded.config = c;
  loaded.network = std::make_shared<Network>(c, std::move(w));
  loaded.tokenizer = std::move(tokenizer);
  loaded.source = "orvel-tiny";
  return loaded;
}

}  // namespace orvel_engine
