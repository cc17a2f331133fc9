// A loaded decoder: its rotary tables, its list of parameters and copies of it.
#include <cmath>
#include <stdexcept>

#include <ATen/Parallel.h>

#include "service/engine/detail/generator.hpp"
#include "service/engine/detail/network.hpp"

namespace orvel_engine {

namespace {

// Rotary tables cover at most this many positions: a longer context is not served.
constexpr std::uint32_t max_positions = 32768;

}  // namespace

void set_compute_threads(int threads) {
  if (threads > 0) at::set_num_threads(threads);
}

// Throws at the first problem found, with `source` in front of the message. The order matters: the
// zero checks come first because the remainder below divides by kv_heads.
void check_config(const ModelConfig& c, const std::string& source) {
  auto fail = [&](const std::string& what) { throw std::invalid_argument(source + ": " + what); };
  if (c.architecture != "llama" && c.architecture != "qwen2")
    fail("architecture \"" + c.architecture + "\" is not served; orvel-local runs llama and qwen2 decoders");
  if (c.vocab_size == 0 || c.hidden == 0 || c.layers == 0 || c.heads == 0 || c.kv_heads == 0 || c.head_dim == 0 ||
      c.ffn == 0)
    fail("a size in the model's configuration is 0");
  if (c.heads % c.kv_heads != 0) fail("the query heads are not a multiple of the key/value heads");
  // The rotary tables are built from head_dim / 2 frequencies, each used twice; a width of 7 would
  // give only 6 columns.
  if (c.head_dim % 2 != 0) fail("the head width is odd, so rotary positions cannot apply");
  if (c.hidden > 65536 || c.ffn > 1u << 20 || c.layers > 1024 || c.vocab_size > 1u << 22 || c.heads > 1024)
    fail("the model's sizes are beyond what orvel-local runs");
  // Written as negated comparisons so that NaN is refused too.
  if (!(c.rope_theta > 0) || !(c.norm_eps > 0)) fail("rope theta and the norm epsilon must be positive");
  if (c.context_length == 0) fail("the context length is 0");
}

std::vector<at::Tensor> Weights::parameters() const {
  std::vector<at::Tensor> all{embed};
  for (const Layer& layer : layers) {
    for (const at::Tensor* t : {&layer.attn_norm, &layer.wq, &layer.wk, &layer.wv, &layer.bq, &layer.bk, &layer.bv,
                                &layer.wo, &layer.ffn_norm, &layer.gate, &layer.up, &layer.down})
      if (t->defined()) all.push_back(*t);
  }
  all.push_back(final_norm);
  // is_same compares identity, not contents: a tied output is the embedding tensor itself and must
  // be listed once, or it would be updated twice.
  if (!output.is_same(embed)) all.push_back(output);
  return all;
}

Weights Weights::clone(bool tied) const {
  auto copy = [](const at::Tensor& t) { return t.defined() ? t.detach().clone() : at::Tensor(); };
  Weights out;
  out.embed = copy(embed);
  for (const Layer& layer : layers) {
    // The braces fill Layer by position, so this order must follow its declaration; here wo
    // precedes the biases, unlike in parameters(). Two swapped tensors would still compile.
    out.layers.push_back(Layer{copy(layer.attn_norm), copy(layer.wq), copy(layer.wk), copy(layer.wv), copy(layer.wo),
                               copy(layer.bq), copy(layer.bk), copy(layer.bv), copy(layer.ffn_norm), copy(layer.gate),
                               copy(layer.up), copy(layer.down)});
  }
  out.final_norm = copy(final_norm);
  // A tied copy must share one tensor again, or training would let the embedding and the output
  // drift apart.
  out.output = tied ? out.embed : copy(output);
  return out;
}

Network::Network(ModelConfig config, Weights weights) : config_(std::move(config)), weights_(std::move(weights)) {
  const std::int64_t positions = std::min(config_.context_length, max_positions);
  // The capped value is stored back so that the configuration agrees with the tables: a context of
  // 131072 becomes 32768.
  config_.context_length = static_cast<std::uint32_t>(positions);
  const std::int64_t half = config_.head_dim / 2;
  at::Tensor exponents = at::arange(half, at::kDouble) * (2.0 / double(config_.head_dim));
  // For head_dim 4 and theta 10000 the exponents are 0 and 0.5, the inverse frequencies 1 and
  // 0.01, and the row of position 3 is 3, 0.03, 3, 0.03 once doubled.
  at::Tensor inverse_frequency = at::pow(config_.rope_theta, -exponents);
  at::Tensor angles = at::outer(at::arange(positions, at::kDouble), inverse_frequency);
  angles = at::cat({angles, angles}, -1);
  // In the weights' type, so that a network held in double (the gradient checks) computes in
  // double throughout.
  const at::ScalarType type = weights_.embed.defined() ? weights_.embed.scalar_type() : at::kFloat;
  rope_cos_ = at::cos(angles).to(type);
  rope_sin_ = at::sin(angles).to(type);
}

Network::~Network() = default;

Generator& Network::generator() {
  std::lock_guard lock(generator_mutex_);
  if (!generator_) generator_ = std::make_unique<Generator>(*this);
  return *generator_;
}

std::shared_ptr<Network> Network::clone() const {
  // Keeps an optimiser step from changing weights halfway through the copy. The new network builds
  // its own tables and starts without a generator.
  std::shared_lock reading(lock_);
  return std::make_shared<Network>(config_, weights_.clone(config_.tied_output));
}

}  // namespace orvel_engine
