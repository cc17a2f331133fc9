// Instances of a loaded model: forward passes for log-probabilities, logits and scores, and
// generations handed to the network's batcher.
#include "service/engine/model.hpp"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "service/engine/detail/adapter.hpp"
#include "service/engine/detail/generator.hpp"
#include "service/engine/detail/model_parts.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/detail/optimizer.hpp"

namespace orvel_engine {

namespace {

// Rows of logits computed at once: a long sequence's [n, vocab] never exists whole.
constexpr std::int64_t logits_chunk = 256;

// Where a fresh adapter's A matrices come from: every fresh adapter of a model starts alike.
constexpr std::uint64_t adapter_seed = 0x10aa;

// Ids are checked before they become indices into the embedding, and widened to the 64-bit type
// that gather needs in predicted_logprobs.
at::Tensor token_tensor(const std::vector<std::uint32_t>& tokens, const ModelConfig& config) {
  check_vocabulary(tokens, config);
  return at::tensor(std::vector<std::int64_t>(tokens.begin(), tokens.end()), at::kLong);
}

// Makes a packed float copy first, since data_ptr only gives elements in order when the tensor is
// contiguous.
std::vector<float> to_vector(const at::Tensor& t) {
  at::Tensor flat = t.detach().to(at::kFloat).contiguous().view({-1});
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

}  // namespace

void check_vocabulary(const std::vector<std::uint32_t>& tokens, const ModelConfig& config) {
  for (std::uint32_t token : tokens)
    if (token >= config.vocab_size)
      throw std::invalid_argument("token " + std::to_string(token) + " is outside the vocabulary of " +
                                  std::to_string(config.vocab_size) + " tokens");
}

// [n, hidden] times [hidden] gives one value per token, and the single bias is broadcast over
// them.
at::Tensor ScalarHead::values(const at::Tensor& hidden) const { return at::matmul(hidden, weight) + bias; }

// Row i of the hidden states predicts token i + 1, so n tokens give n - 1 values and the last row
// is unused. For 600 tokens the chunks hold 256, 256 and 87 rows, 599 in all.
at::Tensor predicted_logprobs(const Network& network, const at::Tensor& hidden, const at::Tensor& tokens) {
  const std::int64_t n = tokens.size(0);
  std::vector<at::Tensor> pieces;
  for (std::int64_t begin = 0; begin + 1 < n; begin += logits_chunk) {
    const std::int64_t rows = std::min(logits_chunk, n - 1 - begin);
    at::Tensor logits = output_logits(network, hidden.narrow(0, begin, rows));
    // gather needs an index with as many dimensions as the logits: one column, picking the next
    // token's entry from each row.
    at::Tensor next = tokens.narrow(0, begin + 1, rows).unsqueeze(1);
    pieces.push_back(at::log_softmax(logits, -1).gather(1, next).squeeze(1));
  }
  // at::cat refuses an empty list, which is what fewer than two tokens leave.
  return pieces.empty() ? at::zeros({0}, at::kFloat) : at::cat(pieces);
}

// The order matters: take_head needs the network's width, and start_training collects the tensors
// the other two have put in place. Adapter settings are dropped when the model is not trainable.
Model::Model(const LoadedModel& base, bool trainable, bool scalar_head, std::optional<AdapterSettings> train_adapter)
    : train_adapter_(trainable ? train_adapter : std::nullopt) {
  take_weights(base, trainable);
  if (scalar_head) take_head(base);
  if (trainable) start_training();
}

// Three ways to hold weights: a model that isn't trained shares the saved network and adapter,
// adapter training shares the network but owns its adapter, and full training owns a copy of the
// network.
void Model::take_weights(const LoadedModel& saved, bool trainable) {
  {
    // A batcher of its own ran on the old weights: its generations end (as cancelled).
    std::lock_guard lock(generator_mutex_);
    // The generator was built on references to the current network and adapter, so it has to go
    // before either is replaced.
    generator_.reset();
  }
  if (!trainable) {
    network_ = saved.network;
    adapter_ = saved.adapter;
  } else if (train_adapter_) {
    network_ = saved.network;
    // Cloned because training changes it in place, and the saved adapter may be in use by other
    // models.
    adapter_ = std::make_shared<Adapter>(saved.adapter ? saved.adapter->clone()
                                                       : fresh_adapter(*network_, *train_adapter_, adapter_seed));
  } else {
    auto own = saved.network->clone();
    // Folds the saved adapter into the private copy, so training starts from the same behaviour
    // with no separate adapter left to apply.
    if (saved.adapter) saved.adapter->merge_into(own->weights());
    network_ = std::move(own);
    adapter_.reset();
  }
}

// Starts from zeros, so every score is 0 until a saved head is copied in or training moves it. A
// saved head of another length is passed over and the zeros stay.
void Model::take_head(const LoadedModel& saved) {
  const std::int64_t hidden = network_->config().hidden;
  head_ = std::make_unique<ScalarHead>(ScalarHead{at::zeros({hidden}), at::zeros({1})});
  if (saved.value_head && std::int64_t(saved.value_head->size()) == hidden + 1) {
    std::copy(saved.value_head->begin(), saved.value_head->end() - 1, head_->weight.data_ptr<float>());
    head_->bias.data_ptr<float>()[0] = saved.value_head->back();
  }
}

// Chooses what is trained: the adapter alone or all network weights, plus the scalar head if there
// is one. In adapter mode the shared network's weights are not in the list and get no gradient.
void Model::start_training() {
  std::vector<at::Tensor> parameters = train_adapter_ ? adapter_->parameters() : network_->weights().parameters();
  if (head_) {
    parameters.push_back(head_->weight);
    parameters.push_back(head_->bias);
  }
  // The vector holds handles to the model's own tensors, so the flag set here applies to them too.
  for (at::Tensor& p : parameters) p.set_requires_grad(true);
  optimizer_ = std::make_unique<Optimizer>(parameters);
}

Model::~Model() = default;

const ModelConfig& Model::config() const { return network_->config(); }

std::uint32_t Model::context_length() const { return network_->config().context_length; }

std::vector<float> Model::logprobs(const std::vector<std::uint32_t>& tokens) const {
  // The first token has nothing before it to be predicted from, so a single token yields no
  // values.
  if (tokens.size() < 2) return {};
  at::Tensor ids = token_tensor(tokens, config());
  c10::InferenceMode inference;
  // Shared, so forward passes can run side by side while a holder of the exclusive lock keeps them
  // out.
  std::shared_lock reading(network_->lock());
  return to_vector(predicted_logprobs(*network_, hidden_states(*network_, ids, adapter_.get()), ids));
}

// Returns the rows end to end, one per token: 10 tokens with a vocabulary of 32000 give 320000
// floats, and token i's row starts at i * vocab_size. Unlike logprobs it includes the last token's
// row.
std::vector<float> Model::logits(const std::vector<std::uint32_t>& tokens) const {
  if (tokens.empty()) return {};
  at::Tensor ids = token_tensor(tokens, config());
  c10::InferenceMode inference;
  std::shared_lock reading(network_->lock());
  at::Tensor hidden = hidden_states(*network_, ids, adapter_.get());
  std::vector<float> out;
  out.reserve(tokens.size() * std::size_t(config().vocab_size));
  // Each chunk is copied out before the next is computed, so only one chunk of logits exists as a
  // tensor at a time.
  for (std::int64_t begin = 0; begin < hidden.size(0); begin += logits_chunk) {
    std::vector<float> piece =
        to_vector(output_logits(*network_, hidden.narrow(0, begin, std::min(logits_chunk, hidden.size(0) - begin))));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

std::vector<float> Model::scores(const std::vector<std::uint32_t>& tokens) const {
  // Checked before the empty case, so a model without a head fails even on no tokens.
  if (!head_) throw std::invalid_argument("the model has no scalar head");
  if (tokens.empty()) return {};
  at::Tensor ids = token_tensor(tokens, config());
  c10::InferenceMode inference;
  std::shared_lock reading(network_->lock());
  return to_vector(head_->values(hidden_states(*network_, ids, adapter_.get())));
}

// Models without an adapter share the network's batcher, so their requests can run together. An
// adapter changes the forward pass, so such a model gets its own batcher, built on first use under
// the mutex so that two callers cannot create two.
Generator& Model::generator() {
  if (!adapter_) return network_->generator();
  std::lock_guard lock(generator_mutex_);
  if (!generator_) generator_ = std::make_unique<Generator>(*network_, adapter_.get());
  return *generator_;
}

void Model::generate(GenerationRequest request) {
  // A bad token throws here, to the caller, before the request is queued.
  check_vocabulary(request.prompt, config());
  generator().submit(std::move(request));
}

}  // namespace orvel_engine
