// Completions (chat, tokenized chat, plain prompts, token prompts) and tool-assisted chats.
//
// A completion runs on its model's batcher and answers when it is done: `start` queues it and
// returns at once, so the session goes on reading. Sent as a stream, it is answered in full
// once, the session's task waiting for it.
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/completion.hpp"
#include "service/handlers.hpp"
#include "service/thread_tokens.hpp"
#include "service/tools.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

fenmoor::Usage usage_of(const Completion& completion) {
  return {completion.drawn, static_cast<std::uint32_t>(completion.prompt_tokens)};
}

fenmoor::GenerateResponse create_response(const Completion& completion) {
  fenmoor::GenerateResponse response;
  response.completion = completion.text;
  response.finish_reason = completion.finish_reason;
  response.usage = usage_of(completion);
  response.timings = timings_of(completion);
  return response;
}

fenmoor::TokenCreateResponse token_response(Completion completion) {
  fenmoor::TokenCreateResponse response;
  response.timings = timings_of(completion);
  response.finish_reason = completion.finish_reason;
  response.usage = usage_of(completion);
  response.data = std::move(completion.tokens);
  return response;
}

std::vector<fenmoor::TokenizedTurn> tokenize_turns(const ServedModel& model, const std::vector<fenmoor::Turn>& turns) {
  std::vector<fenmoor::TokenizedTurn> tokenized;
  for (const auto& turn : turns) tokenized.push_back(tokenize_turn(model, turn));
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

// The reply of a completion: `answer` turns it into the response, an error becomes one.
template <class Answer>
std::function<void(Completion, std::string)> replying(Handlers::Reply reply, Answer answer) {
  return [reply = std::move(reply), answer = std::move(answer)](Completion completion, std::string error) mutable {
    if (!error.empty()) return reply(ResponseResult::err(std::move(error)));
    reply(ResponseResult::ok(fenmoor::Response(answer(std::move(completion)))));
  };
}

}  // namespace

void Handlers::begin(const fenmoor::RecipeChatRequest& request, Reply reply) {
  ModelInstance& instance = live(request.model_tag);
  auto prompt = chat_prompt(*instance.served, tokenize_turns(*instance.served, request.turns)).tokens;
  start_completion(instance, std::move(prompt), request.create_params,
                   replying(std::move(reply), [](Completion c) { return create_response(c); }));
}

void Handlers::begin(const fenmoor::RecipeTokenizedChatRequest& request, Reply reply) {
  ModelInstance& instance = live(request.model_tag);
  auto prompt = chat_prompt(*instance.served, request.turns).tokens;
  start_completion(instance, std::move(prompt), request.create_params,
                   replying(std::move(reply), [](Completion c) { return token_response(std::move(c)); }));
}

// A plain prompt is the format's opening tokens and the prompt's text, with no turn markers.
void Handlers::begin(const fenmoor::GenerateRequest& request, Reply reply) {
  ModelInstance& instance = live(request.model_tag);
  std::vector<std::uint32_t> prompt = instance.served->chat.begin();
  for (std::uint32_t token : tokenize(*instance.served, request.prompt)) prompt.push_back(token);
  start_completion(instance, std::move(prompt), request.create_params,
                   replying(std::move(reply), [](Completion c) { return create_response(c); }));
}

void Handlers::begin(const fenmoor::TokenCreate& request, Reply reply) {
  ModelInstance& instance = live(request.model_tag);
  start_completion(instance, request.prompt, request.create_params,
                   replying(std::move(reply), [](Completion c) { return token_response(std::move(c)); }));
}

// The input turns, then (with a tool) the assistant's call of the first tool URI, the tool's
// answer in a "tool" turn, and the assistant's closing sentence "<tool> answered: <result>";
// without a tool, the model's own reply.
void Handlers::begin(const fenmoor::ThreadWithToolsRequest& request, Reply reply) {
  const auto& chat_request = request.request;
  ModelInstance& instance = live(chat_request.model_tag);
  const auto& uris = chat_request.create_params.tool_uris;
  for (const auto& uri : uris) {
    if (!known_tool(uri))
      throw std::invalid_argument("unknown tool URI \"" + uri + "\"; orvel-local knows " + std::string(echo_tool_uri) +
                                  " and " + std::string(calculator_tool_uri));
  }
  std::vector<fenmoor::Turn> turns = chat_request.turns;
  if (uris.empty()) {
    auto prompt = chat_prompt(*instance.served, tokenize_turns(*instance.served, turns)).tokens;
    start_completion(instance, std::move(prompt), chat_request.create_params,
                     replying(std::move(reply), [turns = std::move(turns)](Completion c) mutable {
                       turns.push_back(fenmoor::Turn::assistant(std::move(c.text)));
                       return std::move(turns);
                     }));
    return;
  }
  ToolCall call = call_tool(uris.front(), last_user_text(chat_request.turns));
  nlohmann::ordered_json call_json = {{"tool", uris.front()}, {"argument", call.argument}};
  turns.push_back(fenmoor::Turn::assistant(call_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  turns.push_back(fenmoor::Turn::tool(call.result));
  turns.push_back(fenmoor::Turn::assistant(call.name + " answered: " + call.result));
  reply(ResponseResult::ok(fenmoor::Response(std::move(turns))));
}

// The same requests answered where the caller waits (a stream, or a direct call): started,
// then waited for.
template <class Request>
ResponseResult Handlers::wait_for(const Request& request) {
  std::promise<ResponseResult> answered;
  auto answer = answered.get_future();
  begin(request, [&answered](ResponseResult result) { answered.set_value(std::move(result)); });
  return answer.get();
}

ResponseResult Handlers::on(const fenmoor::RecipeChatRequest& request) { return wait_for(request); }
ResponseResult Handlers::on(const fenmoor::RecipeTokenizedChatRequest& request) { return wait_for(request); }
ResponseResult Handlers::on(const fenmoor::GenerateRequest& request) { return wait_for(request); }
ResponseResult Handlers::on(const fenmoor::TokenCreate& request) { return wait_for(request); }
ResponseResult Handlers::on(const fenmoor::ThreadWithToolsRequest& request) { return wait_for(request); }

}  // namespace orvel_local
