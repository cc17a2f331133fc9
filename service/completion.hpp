// Completions on the engine: the request parameters checked and turned into a generation, and
// its result into the reply's tokens, text, finish reason and timings.
//
// Temperature 0 takes the most likely token; otherwise tokens are drawn from
// softmax(logits / temperature), cut to the smallest set of most likely tokens whose mass
// reaches top_p. Drawing ends with one of the chat format's stop tokens (finish reason stop),
// when the text ends with a stop sequence (which is cut off; stop), after max_num_tokens tokens
// (default_max_tokens when absent; length), or when the sequence fills the instance's capacity
// (length). Each completion draws from its own generator, seeded from the instance's, so
// batching never changes what it draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fenmoor/requests.hpp"
#include "fenmoor/responses.hpp"
#include "service/engine/generation.hpp"
#include "service/instance.hpp"

namespace orvel_local {

inline constexpr std::uint32_t default_max_tokens = 256;

struct Completion {
  std::vector<std::uint32_t> tokens;  // of the reply, without the stop token or stop text
  std::string text;                   // the reply's text
  fenmoor::FinishReason finish_reason = fenmoor::FinishReason::stop;
  std::uint32_t drawn = 0;            // tokens drawn, stop token and stop text included
  std::size_t prompt_tokens = 0;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point first_token_at;  // set when at least one token was drawn
  std::chrono::steady_clock::time_point finished_at;
};

// Queues a completion of `prompt` on the instance's model; `done` gets it on the model's
// batcher thread, or an error text when the generation failed or was cancelled. Throws
// std::invalid_argument, before queuing anything, for settings that are not numbers of at least
// 0 or a prompt that leaves no room in the instance's capacity.
void start_completion(ModelInstance& instance, std::vector<std::uint32_t> prompt,
                      const fenmoor::GenerateParameters& parameters,
                      std::function<void(Completion completion, std::string error)> done);

fenmoor::Timings timings_of(const Completion& completion);

}  // namespace orvel_local
