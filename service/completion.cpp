/*
 * Turns a prompt of tokens and its parameters into a generation request, and the result into a
 * Completion. start_completion checks its input and throws before anything is submitted; later
 * failures and cancellation reach the caller's callback as an error string. The request's
 * callbacks share one StopWatch, whose matched flag tells the final step whether a stop sequence
 * ended the generation and must be cut off. timings_of then derives the reported durations from
 * the times kept in the Completion.
 */
#include "service/completion.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "service/log_line.hpp"
#include "service/thread_tokens.hpp"
#include "service/utf8.hpp"

namespace orvel_local {

namespace {

using Clock = std::chrono::steady_clock;

void check_setting(float value, const char* name) {
  // NaN needs its own test because it compares false with everything, so "value < 0" would let it
  // through.
  if (std::isnan(value) || value < 0)
    throw std::invalid_argument(std::string(name) + " must be a number of at least 0, not " + std::to_string(value));
}

fenmoor::Duration duration_of(Clock::duration elapsed) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative span becomes zero, since the unsigned cast would turn it into a huge one. 1.5 s
  // gives 1 second and 500000000 nanoseconds.
  const auto clamped = static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0));
  return {clamped / 1'000'000'000u, static_cast<std::uint32_t>(clamped % 1'000'000'000u)};
}

// Watches the text of a generation for the stop sequences. Only the last few tokens are decoded
// at each step: every token is at least one byte, so a stop sequence of n bytes lies within the
// last n tokens and the token before them.
struct StopWatch {
  // The tokenizer alone, never the model: what a generation holds must not keep its network
  // alive, or the batcher could end up destroying itself.
  std::shared_ptr<const orvel_engine::Tokenizer> tokenizer;
  // Holds no empty strings: one would match any tail and stop every generation at once.
  std::vector<std::string> sequences;
  std::size_t longest = 0;
  bool matched = false;

  bool operator()(const std::vector<std::uint32_t>& tokens) {
    // With a longest sequence of 4 bytes and 10 tokens so far, the last 5 are decoded; the minimum
    // keeps the start inside the vector early on.
    const std::size_t take = std::min(tokens.size(), longest + 1);
    const std::string tail = tokenizer->decode(tokens.data() + tokens.size() - take, take);
    for (const auto& sequence : sequences)
      if (tail.size() >= sequence.size() && tail.compare(tail.size() - sequence.size(), sequence.size(), sequence) == 0)
        return matched = true;
    return false;
  }
};

// Cuts a stop sequence off the end of the reply: its text, and the tokens that held it.
void cut_stop_text(Completion& completion, const orvel_engine::Tokenizer& tokenizer,
                   const std::vector<std::string>& sequences) {
  // Works on the raw decoded bytes, not on completion.text, whose length sanitizing may have
  // changed.
  const std::string whole = tokenizer.decode(completion.tokens.data(), completion.tokens.size());
  for (const auto& sequence : sequences) {
    if (whole.size() < sequence.size() || whole.compare(whole.size() - sequence.size(), sequence.size(), sequence) != 0)
      continue;
    const std::size_t keep = whole.size() - sequence.size();
    std::size_t bytes = whole.size();
    // A token that only partly belongs to the stop sequence is dropped whole, while the text keeps
    // its leading bytes. With 10 bytes, a 4-byte sequence and last tokens of 3 bytes each, the
    // count goes 10, 7, 4: the tokens left hold 4 bytes, the text 6.
    while (!completion.tokens.empty() && bytes > keep) {
      bytes -= tokenizer.decode(&completion.tokens.back(), 1).size();
      completion.tokens.pop_back();
    }
    completion.text = sanitize_utf8(std::string_view(whole).substr(0, keep));
    return;
  }
}

}  // namespace

void start_completion(ModelInstance& instance, std::vector<std::uint32_t> prompt,
                      const fenmoor::GenerateParameters& parameters,
                      std::function<void(Completion completion, std::string error)> done) {
  check_setting(parameters.temperature, "temperature");
  check_setting(parameters.top_p, "top_p");
  if (prompt.empty()) throw std::invalid_argument("the prompt is empty");
  check_tokens(*instance.served, prompt);
  // At least one position must remain for a new token: with a capacity of 2048, a prompt of 2047
  // tokens passes and one of 2048 does not.
  if (prompt.size() >= instance.capacity)
    throw std::invalid_argument("the prompt of " + std::to_string(prompt.size()) + " tokens leaves no room in the " +
                                std::to_string(instance.capacity) + " positions model \"" + instance.tag +
                                "\" may fill (its kv_cache_len, max_seqlen_inf and context length)");
  // Shared, not copied, because the match is noted in should_stop and read in done.
  auto watch = std::make_shared<StopWatch>();
  watch->tokenizer = instance.served->loaded.tokenizer;
  watch->sequences = parameters.stop_sequences;
  std::erase_if(watch->sequences, [](const std::string& s) { return s.empty(); });
  for (const auto& sequence : watch->sequences) watch->longest = std::max(watch->longest, sequence.size());

  orvel_engine::GenerationRequest request;
  request.max_new_tokens = parameters.max_num_tokens.value_or(default_max_tokens);
  request.capacity = instance.capacity;
  request.temperature = parameters.temperature;
  request.top_p = parameters.top_p;
  // Drawn after the checks, so a refused prompt does not advance the instance's random sequence.
  request.seed = instance.rng.next();
  request.stop_tokens = instance.served->chat.stop_tokens();
  if (!watch->sequences.empty()) request.should_stop = [watch](const auto& tokens) { return (*watch)(tokens); };
  request.cancelled = instance.cancelled;
  // Taken now because the next line moves the prompt away.
  const std::size_t prompt_tokens = prompt.size();
  request.prompt = std::move(prompt);
  // Captures copies of the instance's members instead of the instance, which is only a reference
  // here and may be gone when the generation ends.
  request.done = [watch, prompt_tokens, created = Clock::now(), stats = instance.stats, tag = instance.tag,
                  done = std::move(done)](orvel_engine::GenerationResult result) {
    if (result.finish == orvel_engine::Finish::cancelled) {
      log_line("a generation of " + tag + " was cancelled after " + std::to_string(result.tokens.size()) +
               " tokens: its model was freed or its session ended");
      return done({}, "the generation was cancelled: its model was freed");
    }
    if (result.finish == orvel_engine::Finish::failed) return done({}, "the generation failed: " + result.error);
    Completion completion;
    completion.prompt_tokens = prompt_tokens;
    completion.created = created;
    completion.first_token_at = result.first_token_at;
    completion.finished_at = result.finished_at;
    // A stop without a matched sequence means a stop token was drawn. It is counted on top of the
    // result's tokens: 5 tokens and a stop token make 6 drawn.
    const bool stop_token = result.finish == orvel_engine::Finish::stop && !watch->matched;
    completion.drawn = static_cast<std::uint32_t>(result.tokens.size() + (stop_token ? 1 : 0));
    completion.finish_reason = result.finish == orvel_engine::Finish::length ? fenmoor::FinishReason::length
                                                                             : fenmoor::FinishReason::stop;
    completion.tokens = std::move(result.tokens);
    const auto& tokenizer = *watch->tokenizer;
    completion.text = sanitize_utf8(tokenizer.decode(completion.tokens.data(), completion.tokens.size()));
    // Runs after drawn is set, so the usage counts include tokens that are cut from the reply.
    if (watch->matched) cut_stop_text(completion, tokenizer, watch->sequences);
    stats->input_tokens += prompt_tokens;
    stats->output_tokens += completion.drawn;
    done(std::move(completion), {});
  };
  instance.model->generate(std::move(request));
}

fenmoor::Timings timings_of(const Completion& completion) {
  fenmoor::Timings timings;
  // If nothing was drawn there is no first token, and the finish time stands in for it.
  const auto first = completion.drawn > 0 ? completion.first_token_at : completion.finished_at;
  timings.ttft_from_creation = duration_of(first - completion.created);
  // Tokens are one more than the gaps between them: 5 tokens with 400 ms from first to finish give
  // 100 ms. A single token has no gap, and the test also avoids dividing by zero.
  if (completion.drawn > 1) timings.tbt = duration_of((completion.finished_at - first) / (completion.drawn - 1));
  return timings;
}

}  // namespace orvel_local
