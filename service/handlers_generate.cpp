// Completions (chat, tokenized chat, plain prompts, token prompts) and tool-assisted chats.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/handlers.hpp"
#include "service/model/tokenizer.hpp"
#include "service/tools.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

fenmoor::Usage usage_of(const model::Completion& completion, std::size_t prompt_tokens) {
  return {completion.drawn, static_cast<std::uint32_t>(prompt_tokens)};
}

fenmoor::GenerateResponse create_response(const model::Completion& completion, std::size_t prompt_tokens,
                                          std::chrono::steady_clock::time_point created) {
  fenmoor::GenerateResponse response;
  response.completion = model::detokenize(completion.tokens);
  response.finish_reason = completion.finish_reason;
  response.usage = usage_of(completion, prompt_tokens);
  response.timings = model::timings_of(completion, created);
  return response;
}

fenmoor::TokenCreateResponse token_response(model::Completion completion, std::size_t prompt_tokens,
                                            std::chrono::steady_clock::time_point created) {
  fenmoor::TokenCreateResponse response;
  response.timings = model::timings_of(completion, created);
  response.finish_reason = completion.finish_reason;
  response.usage = usage_of(completion, prompt_tokens);
  response.data = std::move(completion.tokens);
  return response;
}

std::vector<fenmoor::TokenizedTurn> tokenize_turns(const std::vector<fenmoor::Turn>& turns) {
  std::vector<fenmoor::TokenizedTurn> tokenized;
  for (const auto& turn : turns) tokenized.push_back(model::tokenize_turn(turn));
  return tokenized;
}

// The text of the last user turn (its text fragments, joined); empty without one.
std::string last_user_text(const std::vector<fenmoor::Turn>& turns) {
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    if (turn->role != "user") continue;
    std::string text;
    for (const auto& fragment : turn->content)
      if (const auto* piece = std::get_if<std::string>(&fragment)) text += *piece;
    return text;
  }
  return {};
}

}  // namespace

model::Completion Handlers::complete(ModelInstance& instance, std::span<const std::uint32_t> prompt,
                                     const fenmoor::GenerateParameters& parameters) {
  model::check_tokens(prompt);
  model::Completion completion = model::sample(instance.weights, prompt, parameters, instance.rng);
  instance.stats.input_tokens += prompt.size();
  instance.stats.output_tokens += completion.drawn;
  return completion;
}

fenmoor::GenerateResponse Handlers::chat(const fenmoor::RecipeChatRequest& request) {
  const auto created = Clock::now();
  ModelInstance& instance = live(request.model_tag);
  const auto prompt = model::chat_prompt(tokenize_turns(request.turns)).tokens;
  return create_response(complete(instance, prompt, request.create_params), prompt.size(), created);
}

// A chat sent with `stream` (as for a model with tools) is still answered once, in full.
ResponseResult Handlers::on(const fenmoor::RecipeChatRequest& request) {
  return ResponseResult::ok(fenmoor::Response(chat(request)));
}

ResponseResult Handlers::on(const fenmoor::RecipeTokenizedChatRequest& request) {
  const auto created = Clock::now();
  ModelInstance& instance = live(request.model_tag);
  const auto prompt = model::chat_prompt(request.turns).tokens;
  auto completion = complete(instance, prompt, request.create_params);
  return ResponseResult::ok(fenmoor::Response(token_response(std::move(completion), prompt.size(), created)));
}

// A plain prompt is the begin token and the prompt's bytes, with no turn markers.
ResponseResult Handlers::on(const fenmoor::GenerateRequest& request) {
  const auto created = Clock::now();
  ModelInstance& instance = live(request.model_tag);
  std::vector<std::uint32_t> prompt{model::token_begin};
  for (std::uint32_t token : model::tokenize(request.prompt)) prompt.push_back(token);
  return ResponseResult::ok(
      fenmoor::Response(create_response(complete(instance, prompt, request.create_params), prompt.size(), created)));
}

ResponseResult Handlers::on(const fenmoor::TokenCreate& request) {
  const auto created = Clock::now();
  ModelInstance& instance = live(request.model_tag);
  auto completion = complete(instance, request.prompt, request.create_params);
  return ResponseResult::ok(fenmoor::Response(token_response(std::move(completion), request.prompt.size(), created)));
}

// The input turns, then (with a tool) the assistant's call of the first tool URI, the tool's
// answer in a "tool" turn, and the assistant's closing sentence "<tool> answered: <result>";
// without a tool, the model's own reply.
ResponseResult Handlers::on(const fenmoor::ThreadWithToolsRequest& request) {
  const auto& chat_request = request.request;
  live(chat_request.model_tag);
  const auto& uris = chat_request.create_params.tool_uris;
  for (const auto& uri : uris) {
    if (!known_tool(uri))
      throw std::invalid_argument("unknown tool URI \"" + uri + "\"; orvel-local knows " + std::string(echo_tool_uri) +
                                  " and " + std::string(calculator_tool_uri));
  }
  std::vector<fenmoor::Turn> turns = chat_request.turns;
  if (uris.empty()) {
    turns.push_back(fenmoor::Turn::assistant(chat(chat_request).completion));
    return ResponseResult::ok(fenmoor::Response(std::move(turns)));
  }
  ToolCall call = call_tool(uris.front(), last_user_text(chat_request.turns));
  nlohmann::ordered_json call_json = {{"tool", uris.front()}, {"argument", call.argument}};
  turns.push_back(fenmoor::Turn::assistant(call_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  turns.push_back(fenmoor::Turn::tool(call.result));
  turns.push_back(fenmoor::Turn::assistant(call.name + " answered: " + call.result));
  return ResponseResult::ok(fenmoor::Response(std::move(turns)));
}

}  // namespace orvel_local
