// Tokenizing, serializing and forward passes.
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/handlers.hpp"
#include "service/model/model.hpp"
#include "service/model/tokenizer.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

template <class T>
ResponseResult ok(T value) {
  return ResponseResult::ok(fenmoor::Response(std::move(value)));
}

}  // namespace

ResponseResult Handlers::on(const fenmoor::TokenizeRequest& request) {
  live(request.model_tag);
  return ok(model::tokenize(request.data));
}

ResponseResult Handlers::on(const fenmoor::DetokenizeRequest& request) {
  live(request.model_tag);
  return ok(model::detokenize(request.data));
}

ResponseResult Handlers::on(const fenmoor::TokenizeThreadRequest& request) {
  live(request.model_tag);
  std::vector<fenmoor::TokenizedTurn> turns;
  for (const auto& turn : request.turns) turns.push_back(model::tokenize_turn(turn));
  return ok(std::move(turns));
}

ResponseResult Handlers::on(const fenmoor::SerializeStringThreadRequest& request) {
  live(request.model_tag);
  std::vector<model::WeightedTurn> turns;
  for (const auto& [turn, weight] : request.turns) turns.emplace_back(model::tokenize_turn(turn), weight);
  return ok(model::serialize(turns));
}

ResponseResult Handlers::on(const fenmoor::SerializeTokenizedThreadRequest& request) {
  live(request.model_tag);
  return ok(model::serialize(request.tokenized_turns));
}

ResponseResult Handlers::on(const fenmoor::CharToTokenRewardsRequest& request) {
  live(request.model_tag);
  return ok(model::char_to_token_rewards(request.text, request.char_rewards));
}

ResponseResult Handlers::on(const fenmoor::Forward& request) {
  ModelInstance& instance = live(request.model_tag);
  model::check_tokens(request.tokens);
  for (const auto& image_token : request.image_tokens) {
    if (image_token.first >= request.tokens.size())
      throw std::invalid_argument("image token position " + std::to_string(image_token.first) + " is past the " +
                                  std::to_string(request.tokens.size()) + " tokens");
  }
  std::vector<float> values;
  switch (request.post_processor) {
    case fenmoor::PostProcessor::Logprobs:
      values = model::logprobs(instance.weights, request.tokens);
      break;
    case fenmoor::PostProcessor::Score:
      if (!instance.scalar_head)
        throw std::invalid_argument("model \"" + request.model_tag +
                                    "\" has no scalar head: spawn it with override_with_scalar_head to score");
      values = model::scores(instance.weights, request.tokens);
      break;
    case fenmoor::PostProcessor::Logits:
      values = model::logits(instance.weights, request.tokens);
      break;
  }
  instance.stats.input_tokens += request.tokens.size();
  return ok(std::move(values));
}

}  // namespace orvel_local
