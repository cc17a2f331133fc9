// Drawing a completion from orvel-local's model.
//
// Only byte tokens and token_end_of_turn are ever drawn. Temperature 0 takes the most likely
// token (the lowest id on a tie); otherwise tokens are drawn from softmax(logits / temperature),
// cut to the smallest set of most likely tokens whose mass reaches top_p. Drawing ends with the
// end-of-turn token (finish reason stop), when the completion ends with a stop sequence (which
// is cut off; stop), or after max_num_tokens tokens (default_max_tokens when absent; length).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "fenmoor/requests.hpp"
#include "fenmoor/responses.hpp"
#include "service/model/rng.hpp"
#include "service/model/weights.hpp"

namespace orvel_local::model {

inline constexpr std::uint32_t default_max_tokens = 256;

struct Completion {
  std::vector<std::uint32_t> tokens;  // byte tokens of the reply, without the end token or stop text
  fenmoor::FinishReason finish_reason = fenmoor::FinishReason::stop;
  std::uint32_t drawn = 0;            // tokens drawn, end token and stop text included
  std::chrono::steady_clock::time_point first_token_at;  // set when at least one token was drawn
  std::chrono::steady_clock::time_point finished_at;
};

// Throws std::invalid_argument for a temperature or top_p that is negative or not a number.
Completion sample(const Weights& weights, std::span<const std::uint32_t> prompt,
                  const fenmoor::GenerateParameters& parameters, Rng& rng);

// Measured timings of a completion whose request arrived at `created`.
fenmoor::Timings timings_of(const Completion& completion, std::chrono::steady_clock::time_point created);

}  // namespace orvel_local::model
