// Training a model instance: one request's loss over its samples, through autograd into the
// accumulated gradient, and optimiser steps that write the weights.
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <ATen/ATen.h>

#include "service/engine/detail/losses.hpp"
#include "service/engine/detail/model_parts.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/detail/optimizer.hpp"
#include "service/engine/model.hpp"

namespace orvel_engine {

namespace {

// Runs each sample of a request through the network as a sequence of its own, joins the
// log-probabilities and head values, and gives them to the loss, whose gradient the optimiser
// accumulates until a step applies it. Refusals are returned, not thrown: the
// std::invalid_argument of the vocabulary check, the loss or the optimiser becomes an outcome with
// its error set. Training holds the network's lock shared because it only reads the weights; a
// step holds it exclusively.
template <class Outcome>
Outcome refused(std::string why) {
  Outcome outcome;
  outcome.error = std::move(why);
  return outcome;
}

}  // namespace

TrainOutcome Model::train(const LossInput& input, const std::vector<std::uint32_t>& tokens) {
  if (!optimizer_) return refused<TrainOutcome>("the model was spawned for inference only");
  if (auto problem = check(input, has_scalar_head())) return refused<TrainOutcome>(*problem);
  try {
    check_vocabulary(tokens, config());
  } catch (const std::invalid_argument& e) {
    return refused<TrainOutcome>(e.what());
  }
  const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
  at::Tensor all = at::tensor(ids, at::kLong);
  std::shared_lock reading(network_->lock());
  // Every sample is its own sequence; lp has a placeholder in front of each sample but the first.
  std::vector<at::Tensor> lp_pieces, value_pieces;
  // Neighbouring entries bound a sample: cum_lens {0, 3, 7} gives 3 tokens from 0, then 4 from 3.
  for (std::size_t i = 0; i + 1 < input.cum_lens.size(); ++i) {
    const std::int64_t begin = input.cum_lens[i], length = std::int64_t(input.cum_lens[i + 1]) - begin;
    if (length > std::int64_t(context_length()))
      return refused<TrainOutcome>("a sample of " + std::to_string(length) + " tokens is longer than the model's " +
              std::to_string(context_length()) + " positions");
    at::Tensor sample = all.narrow(0, begin, length);
    at::Tensor hidden = hidden_states(*network_, sample, adapter_.get());
    if (i > 0) lp_pieces.push_back(at::zeros({1}, at::kFloat));
    lp_pieces.push_back(predicted_logprobs(*network_, hidden, sample));
    if (head_) value_pieces.push_back(head_->values(hidden));
  }
  at::Tensor lp = at::cat(lp_pieces);
  at::Tensor values = head_ ? at::cat(value_pieces) : at::Tensor();
  try {
    LossCounts counts;
    at::Tensor total = loss(input, lp, values, counts);
    // Autograd still needs the weights here, so the shared lock must stay held. A non-finite loss
    // or gradient throws before anything is stored, which leaves earlier requests' gradient
    // intact.
    optimizer_->accumulate(input, total, counts);
    TrainOutcome outcome;
    outcome.loss = total.item<double>();
    outcome.counts = counts;
    return outcome;
  } catch (const std::invalid_argument& e) {
    return refused<TrainOutcome>(e.what());
  }
}

StepOutcome Model::step(const StepSettings& settings) {
  if (!optimizer_) return refused<StepOutcome>("the model was spawned for inference only");
  std::unique_lock writing(network_->lock());
  try {
    StepOutcome outcome;
    // A refusal throws before AdamW runs and before the gradient is cleared, so the same gradient
    // can be stepped again with other settings.
    outcome.metrics = optimizer_->step(settings);
    return outcome;
  } catch (const std::invalid_argument& e) {
    return refused<StepOutcome>(e.what());
  }
}

std::uint64_t Model::steps_taken() const { return optimizer_ ? optimizer_->steps_taken() : 0; }

}  // namespace orvel_engine
