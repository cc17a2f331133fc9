// The inference operations of InferenceModel (and so of TrainingModel): generation,
// tokenisation, thread serialization, log-probabilities and scores. Each converts its arguments
// when called, sends its requests when awaited, and builds its Python result on the loop thread.
#include <boost/asio/awaitable.hpp>
#include <nanobind/stl/string.h>

#include "orvel/arguments.hpp"
#include "orvel/inference.hpp"
#include "orvel/model.hpp"
#include "orvel/thread.hpp"

namespace nb = nanobind;
namespace asio = boost::asio;

namespace orvel {

// ---- requests shared by several operations ------------------------------------------------------

std::vector<fenmoor::Turn> wire_turns(const StringThreadValue& thread) {
  // The weights are dropped here. The turns are copied, not moved, because callers still need the
  // thread afterwards to build the result from it.
  std::vector<fenmoor::Turn> turns;
  turns.reserve(thread.turns.size());
  for (const auto& [turn, weight] : thread.turns) turns.push_back(turn);
  return turns;
}

// Joins the answer's two parallel lists into (index, patch) pairs. The shorter list decides: 3
// indices with 2 patches give 2 pairs, and the third index is dropped without an error.
Serialized serialized_from(fenmoor::SerializedThread answer) {
  Serialized out;
  out.tokens = std::move(answer.tokens);
  out.weights = std::move(answer.weights);
  std::size_t pairs = std::min(answer.patch_indices.size(), answer.patches.size());
  for (std::size_t i = 0; i < pairs; ++i) out.image_tokens.emplace_back(answer.patch_indices[i], std::move(answer.patches[i]));
  return out;
}

// Both parameters are taken by value so that they live in the coroutine's own frame while it is
// suspended on the round trip. The turns travel together with their weights, which come back
// spread over the tokens in the answer.
asio::awaitable<RecipeResult<Serialized>> serialize(std::shared_ptr<InnerModel> inner, StringThreadValue thread) {
  auto answer = co_await round_trip(inner->shared(),
                                    fenmoor::SerializeStringThreadRequest{inner->model_tag(), std::move(thread.turns)});
  if (!answer) co_return std::move(answer).error();
  co_return serialized_from(std::move(*answer));
}

// The overload for tokenized threads sends only each turn's token form and its weight; the text
// kept beside the tokens stays behind. Callers pick the overload by the type of the thread they
// pass.
asio::awaitable<RecipeResult<Serialized>> serialize(std::shared_ptr<InnerModel> inner, TokenizedThreadValue thread) {
  fenmoor::SerializeTokenizedThreadRequest request{inner->model_tag(), {}};
  request.tokenized_turns.reserve(thread.turns.size());
  for (auto& [turn, weight] : thread.turns) request.tokenized_turns.emplace_back(std::move(turn.tokenized), weight);
  auto answer = co_await round_trip(inner->shared(), std::move(request));
  if (!answer) co_return std::move(answer).error();
  co_return serialized_from(std::move(*answer));
}

// Runs the model over the tokens and image patches and hands back the service's floats untouched,
// or its error. The weights in `serialized` are not sent and end with this frame, so a caller that
// needs them must move them out first.
asio::awaitable<RecipeResult<std::vector<float>>> forward(std::shared_ptr<InnerModel> inner, Serialized serialized,
                                                          fenmoor::PostProcessor post_processor) {
  fenmoor::Forward request{inner->model_tag(), std::move(serialized.tokens), std::move(serialized.image_tokens),
                           post_processor, std::nullopt};
  co_return co_await round_trip(inner->shared(), std::move(request));
}

namespace {

// Log-probabilities with the 0.0 the first token stands on.
asio::awaitable<RecipeResult<std::vector<float>>> logprobs_of(std::shared_ptr<InnerModel> inner, Serialized serialized) {
  // The insertion moves each answered value up one place, so that index i of the result lines up
  // with token i and its weight: an answer of [-1, -2] becomes [0, -1, -2]. An error passes
  // through unchanged.
  auto answer = co_await forward(std::move(inner), std::move(serialized), fenmoor::PostProcessor::Logprobs);
  if (answer) answer->insert(answer->begin(), 0.0f);
  co_return answer;
}

// values[i] for every i below both lengths whose weight is strictly positive.
std::vector<float> selected(const std::vector<float>& values, const std::vector<float>& weights) {
  // The weight only selects here and never scales: values [0, -1, -2] with weights [0, 0.5, 1]
  // give [-1, -2]. The result is therefore shorter than the token list, and its positions no
  // longer match the tokens.
  std::vector<float> out;
  std::size_t count = std::min(values.size(), weights.size());
  for (std::size_t i = 0; i < count; ++i)
    if (weights[i] > 0.0f) out.push_back(values[i]);
  return out;
}

RecipeError too_few_logprobs(std::size_t answered, std::size_t tokens) {
  return RecipeError::client_text(
      "the service answered " + std::to_string(answered) + " log-probabilities for " + std::to_string(tokens) +
      " tokens");
}

// Pairs the service's token form of each turn with the turn's text by position, keeping the
// thread's uuid and each weight. If the answer and the thread differ in length, the surplus turns
// of the longer one are left out.
asio::awaitable<RecipeResult<TokenizedThreadValue>> tokenize_turns(std::shared_ptr<InnerModel> inner,
                                                                   StringThreadValue thread) {
  // wire_turns copies the turns for the request, which leaves the texts in `thread` intact to be
  // moved into the result below.
  auto answer = co_await round_trip(inner->shared(), fenmoor::TokenizeThreadRequest{inner->model_tag(), wire_turns(thread)});
  if (!answer) co_return std::move(answer).error();
  TokenizedThreadValue out;
  out.uuid = thread.uuid;
  std::size_t count = std::min(answer->size(), thread.turns.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto& [turn, weight] = thread.turns[i];
    out.turns.emplace_back(TokenizedRecipeTurn{std::move((*answer)[i]), std::move(turn)}, weight);
  }
  co_return out;
}

// Only the new reply weighs: every earlier turn keeps its flavour with mult 0.0.
template <class Thread, class Turn>
void append_reply(Thread& thread, Turn reply) {
  // The zeroing must come before the append, or the reply would lose its weight too. Two turns
  // with mult 1.0 become 0.0 and 0.0, followed by the reply with trained_weight.
  for (auto& [turn, weight] : thread.turns) weight.mult = 0.0f;
  thread.turns.emplace_back(std::move(reply), trained_weight);
}

// ---- Python results -----------------------------------------------------------------------------

nb::object string_thread_object(StringThreadValue&& value, nb::handle metadata) {
  // The handle is only lent for the duration of the conversion, because the coroutine gives up its
  // reference when it ends. Borrowing takes a new reference that the resulting thread owns.
  return nb::cast(StringThreadWithMetadata{nb::borrow(metadata), std::move(value)});
}
nb::object tokenized_thread_object(TokenizedThreadValue&& value, nb::handle metadata) {
  return nb::cast(TokenizedThreadWithMetadata{nb::borrow(metadata), std::move(value)});
}
// The unnamed handle is there to fit the converter signature shared by the operations; these
// results carry no metadata.
nb::object float_list_object(std::vector<float>&& values, nb::handle) { return float_list(values); }
nb::object float_object(float value, nb::handle) { return nb::float_(static_cast<double>(value)); }

// The Python result is the tuple (tokens, image tokens, weights), where image tokens is a list of
// (position, list of floats) tuples.
nb::object serialized_object(Serialized&& serialized, nb::handle) {
  nb::list image_tokens;
  for (const auto& [position, patch] : serialized.image_tokens)
    image_tokens.append(nb::make_tuple(nb::int_(position), float_list(patch)));
  return nb::make_tuple(token_list(serialized.tokens), image_tokens, float_list(serialized.weights));
}

// A thread's metadata, held by the awaitable for the result (None stays None).
nb::handle metadata_of(const nb::object& metadata) { return metadata.is_valid() ? metadata : nb::none(); }

// Expands to two arguments, the name and the qualified name, joined by literal concatenation. It
// therefore works with string literals only, which is also what make_coroutine asks for.
#define OPERATION(name) name, "InferenceModel." name

// ---- the operations -----------------------------------------------------------------------------

nb::object generate(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  // The request is built during the call, so later changes to the Python thread or the model's
  // parameters do not affect what is sent. The last field is true only when the model has at least
  // one tool URI.
  fenmoor::RecipeChatRequest request{self.inner->model_tag(), wire_turns(thread.inner), self.create_params,
                                     !self.create_params.tool_uris.empty()};
  // The lambda is itself a coroutine, and its captures live in the closure object, not in the
  // coroutine frame. The closure must therefore outlive the running body; the same holds for the
  // other coroutine lambdas below.
  return model_operation(
      self, OPERATION("generate"),
      [inner = self.inner, request = std::move(request), copy = thread.inner]() -> asio::awaitable<RecipeResult<StringThreadValue>> {
        auto answer = co_await round_trip(inner->shared(), request);
        if (!answer) co_return std::move(answer).error();
        // Captures are const in a lambda that is not mutable, so the thread is copied once more
        // before the reply is appended and the weights are changed.
        StringThreadValue out = copy;
        append_reply(out, fenmoor::Turn::assistant(std::move(answer->completion)));
        co_return out;
      },
      &string_thread_object, metadata_of(thread.metadata));
}

nb::object generate_tokens(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  // Takes three round trips in sequence: tokenize the turns, generate the reply's tokens, then
  // turn those tokens back into text. An error in one of them ends the operation with that error,
  // and no partial thread is returned.
  return model_operation(
      self, OPERATION("generate_tokens"),
      [inner = self.inner, params = self.create_params,
       copy = thread.inner]() -> asio::awaitable<RecipeResult<TokenizedThreadValue>> {
        auto tokenized = co_await tokenize_turns(inner, copy);
        if (!tokenized) co_return tokenized;
        fenmoor::RecipeTokenizedChatRequest chat{inner->model_tag(), {}, params, false};
        for (const auto& [turn, weight] : tokenized->turns) chat.turns.push_back(turn.tokenized);
        auto created = co_await round_trip(inner->shared(), std::move(chat));
        if (!created) co_return std::move(created).error();
        // The tokens are copied into this request because the reply turn below still needs them;
        // only there are they moved.
        auto text = co_await round_trip(inner->shared(), fenmoor::DetokenizeRequest{inner->model_tag(), created->data});
        if (!text) co_return std::move(text).error();
        append_reply(*tokenized, TokenizedRecipeTurn::assistant_reply(std::move(created->data), std::move(*text)));
        co_return tokenized;
      },
      &tokenized_thread_object, metadata_of(thread.metadata));
}

nb::object tokenize_thread(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  // This lambda is no coroutine: it copies its captures into the parameters of tokenize_turns,
  // whose frame then owns them.
  return model_operation(
      self, OPERATION("tokenize_thread"),
      [inner = self.inner, copy = thread.inner] { return tokenize_turns(inner, copy); }, &tokenized_thread_object,
      metadata_of(thread.metadata));
}

nb::object detokenize_thread(const InferenceModel& self, const TokenizedThreadWithMetadata& thread) {
  // Tokenized turns already carry their text, so nothing is sent to the service. The thread is
  // assembled during the call, with uuid and weights kept, and the awaitable merely hands it over.
  StringThreadValue text;
  text.uuid = thread.inner.uuid;
  for (const auto& [turn, weight] : thread.inner.turns) text.turns.emplace_back(turn.text, weight);
  return model_operation(
      self, OPERATION("detokenize_thread"),
      [text = std::move(text)]() -> asio::awaitable<RecipeResult<StringThreadValue>> { co_return text; },
      &string_thread_object, metadata_of(thread.metadata));
}

nb::object serialize_thread(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  return model_operation(
      self, OPERATION("serialize_thread"), [inner = self.inner, copy = thread.inner] { return serialize(inner, copy); },
      &serialized_object);
}

nb::object serialize_tokenized_thread(const InferenceModel& self, const TokenizedThreadWithMetadata& thread) {
  return model_operation(
      self, OPERATION("serialize_tokenized_thread"),
      [inner = self.inner, copy = thread.inner] { return serialize(inner, copy); }, &serialized_object);
}

nb::object raw_logprobs(const InferenceModel& self, nb::handle tokens) {
  // Weights and image tokens stay empty, since forward sends no weights. The argument is converted
  // here, so a bad token list raises from the call and not from the await. The result starts with
  // the added 0.0.
  Serialized input;
  input.tokens = token_list_argument(tokens, "tokens");
  return model_operation(
      self, OPERATION("raw_logprobs"), [inner = self.inner, input = std::move(input)] { return logprobs_of(inner, input); },
      &float_list_object);
}

nb::object logprobs(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  return model_operation(
      self, OPERATION("logprobs"),
      [inner = self.inner, copy = thread.inner]() -> asio::awaitable<RecipeResult<float>> {
        auto serialized = co_await serialize(inner, copy);
        if (!serialized) co_return std::move(serialized).error();
        // The weights must be taken out before `serialized` is moved into logprobs_of, which
        // discards them.
        std::vector<float> weights = std::move(serialized->weights);
        auto logprobs = co_await logprobs_of(inner, std::move(*serialized));
        if (!logprobs) co_return std::move(logprobs).error();
        // The vector holds at least the added 0.0, so subtracting 1 cannot wrap and gives the
        // number the service really answered. With 5 weights and 3 answered values, 4 < 5 holds
        // and the error reports 3 for 5 tokens.
        if (logprobs->size() < weights.size()) co_return too_few_logprobs(logprobs->size() - 1, weights.size());
        float sum = 0.0f;
        // A weighted sum, not an average: weights [0, 1, 0.5] with log-probabilities [0, -2, -4]
        // give -4. Values beyond the last weight are ignored.
        for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * (*logprobs)[i];
        co_return sum;
      },
      &float_object);
}

nb::object logprobs_per_token(const InferenceModel& self, const TokenizedThreadWithMetadata& thread) {
  return model_operation(
      self, OPERATION("logprobs_per_token"),
      [inner = self.inner, copy = thread.inner]() -> asio::awaitable<RecipeResult<std::vector<float>>> {
        auto serialized = co_await serialize(inner, copy);
        if (!serialized) co_return std::move(serialized).error();
        std::vector<float> weights = std::move(serialized->weights);
        auto logprobs = co_await logprobs_of(inner, std::move(*serialized));
        if (!logprobs) co_return logprobs;
        // Returns the plain log-probabilities of the tokens with positive weight, not multiplied
        // by it. Unlike logprobs, a shorter answer is no error here: selected stops at the shorter
        // list.
        co_return selected(*logprobs, weights);
      },
      &float_list_object);
}

nb::object score(const InferenceModel& self, const TokenizedThreadWithMetadata& thread) {
  return model_operation(
      self, OPERATION("score"),
      [inner = self.inner, copy = thread.inner]() -> asio::awaitable<RecipeResult<std::vector<float>>> {
        auto serialized = co_await serialize(inner, copy);
        if (!serialized) co_return std::move(serialized).error();
        std::vector<float> weights = std::move(serialized->weights);
        // Scores come straight from forward without the leading 0.0 that logprobs_of adds, so
        // score i is matched with weight i as answered.
        auto scores = co_await forward(inner, std::move(*serialized), fenmoor::PostProcessor::Score);
        if (!scores) co_return scores;
        co_return selected(*scores, weights);
      },
      &float_list_object);
}

nb::object score_last_token(const InferenceModel& self, const StringThreadWithMetadata& thread) {
  // The weights play no part here: the score of the final position is returned whatever its
  // weight.
  return model_operation(
      self, OPERATION("score_last_token"),
      [inner = self.inner, copy = thread.inner]() -> asio::awaitable<RecipeResult<float>> {
        auto serialized = co_await serialize(inner, copy);
        if (!serialized) co_return std::move(serialized).error();
        auto scores = co_await forward(inner, std::move(*serialized), fenmoor::PostProcessor::Score);
        if (!scores) co_return std::move(scores).error();
        // Calling back() on an empty vector is undefined behaviour, so an answer without scores
        // becomes the empty thread error.
        if (scores->empty()) co_return RecipeError::empty_thread();
        co_return scores->back();
      },
      &float_object);
}

nb::object raw_string_create(const InferenceModel& self, std::string prompt) {
  // The prompt goes out as raw text, with no turns or weights around it, and only the completion
  // is returned.
  fenmoor::GenerateRequest request{std::move(prompt), self.inner->model_tag(), self.create_params, false, std::nullopt};
  return model_operation(
      self, OPERATION("raw_string_create"),
      [inner = self.inner, request = std::move(request)]() -> asio::awaitable<RecipeResult<std::string>> {
        auto answer = co_await round_trip(inner->shared(), request);
        if (!answer) co_return std::move(answer).error();
        co_return std::move(answer->completion);
      },
      [](std::string&& text, nb::handle) -> nb::object { return text_object(text); });
}

nb::object raw_token_create(const InferenceModel& self, nb::handle prompt) {
  fenmoor::TokenCreate request{self.inner->model_tag(), token_list_argument(prompt, "prompt"), self.create_params,
                               std::nullopt, {}, {}, false};
  return model_operation(
      self, OPERATION("raw_token_create"),
      [inner = self.inner, request = std::move(request)]() -> asio::awaitable<RecipeResult<std::vector<std::uint32_t>>> {
        auto answer = co_await round_trip(inner->shared(), request);
        if (!answer) co_return std::move(answer).error();
        co_return std::move(answer->data);
      },
      [](std::vector<std::uint32_t>&& tokens, nb::handle) -> nb::object { return token_list(tokens); });
}

nb::object thread_with_tools(const InferenceModel& self, const StringThreadWithMetadata& thread, nb::handle tool_uris) {
  fenmoor::RecipeChatRequest request{self.inner->model_tag(), wire_turns(thread.inner), self.create_params, false};
  // Replaces the tool URIs in the request's own copy of the parameters, so the list applies to
  // this call alone and the model keeps its own.
  request.create_params.tool_uris = text_list_argument(tool_uris, "tool_uris");
  return model_operation(
      self, OPERATION("thread_with_tools"),
      [inner = self.inner, request = std::move(request)]() -> asio::awaitable<RecipeResult<StringThreadValue>> {
        auto answer = co_await round_trip(inner->shared(), fenmoor::ThreadWithToolsRequest{request});
        if (!answer) co_return std::move(answer).error();
        // The result holds just the turns the service answered, each with trained_weight. The
        // input thread's turns, weights and uuid are not carried over; its metadata is.
        StringThreadValue out;
        for (auto& turn : *answer) out.turns.emplace_back(std::move(turn), trained_weight);
        co_return out;
      },
      &string_thread_object, metadata_of(thread.metadata));
}

nb::object tokenize(const InferenceModel& self, std::string data) {
  // The answer already has the type the converter takes, so the lambda passes on the awaitable of
  // round_trip directly. Errors take the same path.
  return model_operation(
      self, OPERATION("tokenize"),
      [inner = self.inner, data = std::move(data)] {
        return round_trip(inner->shared(), fenmoor::TokenizeRequest{inner->model_tag(), data});
      },
      [](std::vector<std::uint32_t>&& tokens, nb::handle) -> nb::object { return token_list(tokens); });
}

nb::object detokenize(const InferenceModel& self, nb::handle data) {
  // The conversion runs in the capture list, during the call and with the GIL held. The closure
  // then holds plain C++ values and never the borrowed Python handle.
  return model_operation(
      self, OPERATION("detokenize"),
      [inner = self.inner, data = token_list_argument(data, "data")] {
        return round_trip(inner->shared(), fenmoor::DetokenizeRequest{inner->model_tag(), data});
      },
      [](std::string&& text, nb::handle) -> nb::object { return text_object(text); });
}

nb::object char_to_token_rewards(const InferenceModel& self, std::string text, nb::handle char_rewards) {
  return model_operation(
      self, OPERATION("char_to_token_rewards"),
      [inner = self.inner, text = std::move(text), rewards = float_list_argument(char_rewards, "char_rewards")] {
        return round_trip(inner->shared(), fenmoor::CharToTokenRewardsRequest{inner->model_tag(), text, rewards});
      },
      &float_list_object);
}

#undef OPERATION

}  // namespace

// The argument names are part of the Python interface, since callers may pass them as keywords.
// Some are repeated as strings in the *_list_argument calls above, for example "tokens" and
// "char_rewards", so a rename has to change both places.
void bind_inference_operations(nb::class_<InferenceModel>& cls) {
  cls.def("generate", &generate, nb::arg("thread"))
      .def("generate_tokens", &generate_tokens, nb::arg("thread"))
      .def("tokenize_thread", &tokenize_thread, nb::arg("thread"))
      .def("detokenize_thread", &detokenize_thread, nb::arg("thread"))
      .def("serialize_thread", &serialize_thread, nb::arg("thread"))
      .def("serialize_tokenized_thread", &serialize_tokenized_thread, nb::arg("thread"))
      .def("raw_logprobs", &raw_logprobs, nb::arg("tokens"))
      .def("logprobs", &logprobs, nb::arg("thread"))
      .def("logprobs_per_token", &logprobs_per_token, nb::arg("thread"))
      .def("score", &score, nb::arg("thread"))
      .def("score_last_token", &score_last_token, nb::arg("thread"))
      .def("raw_string_create", &raw_string_create, nb::arg("prompt"))
      .def("raw_token_create", &raw_token_create, nb::arg("prompt"))
      .def("thread_with_tools", &thread_with_tools, nb::arg("thread"), nb::arg("tool_uris"))
      .def("tokenize", &tokenize, nb::arg("data"))
      .def("detokenize", &detokenize, nb::arg("data"))
      .def("char_to_token_rewards", &char_to_token_rewards, nb::arg("text"), nb::arg("char_rewards"));
}

}  // namespace orvel
