// Tokenizing, serializing and forward passes.
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/handlers.hpp"
#include "service/thread_tokens.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

// Takes the value by copy or move and moves it on, so a handler that passes a temporary or a moved
// vector does not copy its elements. `T` must be a type that `fenmoor::Response` can be built
// from.
template <class T>
ResponseResult ok(T value) {
  return ResponseResult::ok(fenmoor::Response(std::move(value)));
}

// The most numbers one answer carries: 128 MiB of f32, the most a client reads in one message.
constexpr std::uint64_t max_answer_numbers = (std::uint64_t(128) << 20) / 4;

// Throws std::invalid_argument when a forward pass over `count` tokens cannot be run or answered.
void check_forward(const ModelInstance& instance, std::size_t count, std::uint64_t numbers_per_token) {
  // A count equal to the context length still passes; only more is refused.
  if (count > instance.model->context_length())
    throw std::invalid_argument(std::to_string(count) + " tokens are more than the " +
                                std::to_string(instance.model->context_length()) + " positions of model \"" +
                                instance.tag + "\"");
  // The limit is 134217728 / 4 = 33554432 numbers. With 32000 numbers per token, 1048 tokens
  // (33536000) pass and 1049 (33568000) are refused.
  if (count * numbers_per_token > max_answer_numbers)
    throw std::invalid_argument("the answer for " + std::to_string(count) + " tokens would hold " +
                                std::to_string(count * numbers_per_token) + " numbers, more than the " +
                                std::to_string(max_answer_numbers) + " one answer may carry");
}

}  // namespace

// The tag picks the model, and so the tokenizer: the same text may give other tokens under another
// tag.
ResponseResult Handlers::on(const fenmoor::TokenizeRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  return ok(tokenize(*instance.served, request.data));
}

ResponseResult Handlers::on(const fenmoor::DetokenizeRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  return ok(detokenize(*instance.served, request.data));
}

// Answers one tokenized turn for each input turn, in the same order; an empty thread gives an
// empty list.
ResponseResult Handlers::on(const fenmoor::TokenizeThreadRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  std::vector<fenmoor::TokenizedTurn> turns;
  for (const auto& turn : request.turns) turns.push_back(tokenize_turn(*instance.served, turn));
  return ok(std::move(turns));
}

// Tokenizes each turn and keeps its weight beside it, which gives the form that the tokenized
// request below already arrives in; both then go through the same `serialize`.
ResponseResult Handlers::on(const fenmoor::SerializeStringThreadRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  std::vector<WeightedTurn> turns;
  for (const auto& [turn, weight] : request.turns) turns.emplace_back(tokenize_turn(*instance.served, turn), weight);
  return ok(serialize(*instance.served, turns));
}

ResponseResult Handlers::on(const fenmoor::SerializeTokenizedThreadRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  return ok(serialize(*instance.served, request.tokenized_turns));
}

ResponseResult Handlers::on(const fenmoor::CharToTokenRewardsRequest& request) {
  const ModelInstance& instance = live(request.model_tag);
  return ok(char_to_token_rewards(*instance.served, request.text, request.char_rewards));
}

// All checks run before the model does, so a refused request costs no forward pass and is not
// counted in the stats.
ResponseResult Handlers::on(const fenmoor::Forward& request) {
  ModelInstance& instance = live(request.model_tag);
  check_tokens(*instance.served, request.tokens);
  for (const auto& image_token : request.image_tokens) {
    // Positions count from 0: with 5 tokens, position 4 passes and 5 throws. With no tokens, any
    // image token is refused.
    if (image_token.first >= request.tokens.size())
      throw std::invalid_argument("image token position " + std::to_string(image_token.first) + " is past the " +
                                  std::to_string(request.tokens.size()) + " tokens");
  }
  std::vector<float> values;
  switch (request.post_processor) {
    case fenmoor::PostProcessor::Logprobs:
      // Log-probabilities are budgeted at one number per token, so here the context length is
      // normally the limit that bites first.
      check_forward(instance, request.tokens.size(), 1);
      values = instance.model->logprobs(request.tokens);
      break;
    case fenmoor::PostProcessor::Score:
      // The head is chosen when the model is spawned, so a model without one cannot be scored
      // later and the client is told how to spawn it.
      if (!instance.scalar_head())
        throw std::invalid_argument("model \"" + request.model_tag +
                                    "\" has no scalar head: spawn it with override_with_scalar_head to score");
      check_forward(instance, request.tokens.size(), 1);
      values = instance.model->scores(request.tokens);
      break;
    case fenmoor::PostProcessor::Logits:
      // Logits hold one number per vocabulary entry for each token, so the answer can pass the
      // size limit well before the tokens fill the context.
      check_forward(instance, request.tokens.size(), instance.model->config().vocab_size);
      values = instance.model->logits(request.tokens);
      break;
  }
  // Added only after the pass has returned, so a pass that throws adds nothing. The counter is
  // atomic because the model's batcher thread may be counting at the same time.
  instance.stats->input_tokens += request.tokens.size();
  return ok(std::move(values));
}

}  // namespace orvel_local
