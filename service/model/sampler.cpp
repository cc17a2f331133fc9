/*
 * Generates a reply one token at a time and measures how long it took. sample() validates the
 * settings, then repeatedly draws from the logits row of the previous token until the end token, a
 * stop sequence or the limit ends the loop. Each draw advances the caller's Rng, except at
 * temperature 0. timings_of() later turns the recorded time points into durations.
 */
#include "service/model/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace orvel_local::model {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t candidate_count = byte_tokens + 1;  // the bytes, then the end token

// Maps a dense index to a token id: indices below byte_tokens are the bytes themselves, and the
// last index stands for the end token.
std::uint32_t candidate_token(std::uint32_t index) { return index < byte_tokens ? index : token_end_of_turn; }

// NaN needs its own test because NaN < 0 is false. Infinity passes.
void check_setting(float value, const char* name) {
  if (std::isnan(value) || value < 0)
    throw std::invalid_argument(std::string(name) + " must be a number of at least 0, not " + std::to_string(value));
}

std::uint32_t draw(std::span<const float> row, float temperature, float top_p, Rng& rng) {
  std::vector<float> logits(candidate_count);
  for (std::uint32_t i = 0; i < candidate_count; ++i) logits[i] = row[candidate_token(i)];
  // Handled before the division by temperature below.
  if (temperature == 0) {
    return candidate_token(static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
  }
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> mass(candidate_count);
  for (std::uint32_t i = 0; i < candidate_count; ++i) mass[i] = std::exp((logits[i] - top) / temperature);
  std::vector<std::uint32_t> order(candidate_count);
  std::iota(order.begin(), order.end(), 0u);
  // A stable sort keeps equal masses in index order, so the same Rng state picks the same token.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return mass[a] > mass[b]; });
  const double total = std::accumulate(mass.begin(), mass.end(), 0.0);
  double kept = 0.0;
  // Masses 1, 0.6 and 0.4 total 2; top_p 0.7 sets the threshold at 1.4, so two are kept with a
  // mass of 1.6. A uniform value of 0.75 gives target 1.2, which falls in the second. The keep ==
  // 0 test retains one candidate even when top_p is 0.
  std::size_t keep = 0;
  while (keep < order.size() && (keep == 0 || kept < top_p * total)) kept += mass[order[keep++]];
  double target = rng.uniform() * kept;
  for (std::size_t i = 0; i < keep; ++i) {
    target -= mass[order[i]];
    if (target < 0) return candidate_token(order[i]);
  }
  // Reached when rounding leaves target at zero or above after the last kept candidate.
  return candidate_token(order[keep - 1]);
}

// Whether `bytes` ends with one of the stop sequences; if so, that sequence is removed.
bool cut_stop_sequence(std::vector<std::uint32_t>& bytes, const std::vector<std::string>& stops) {
  for (const auto& stop : stops) {
    // An empty stop would match at once and end every reply; the length test keeps the subtraction
    // below from wrapping.
    if (stop.empty() || stop.size() > bytes.size()) continue;
    const std::size_t start = bytes.size() - stop.size();
    bool match = true;
    for (std::size_t i = 0; i < stop.size() && match; ++i)
      match = bytes[start + i] == static_cast<unsigned char>(stop[i]);
    if (match) {
      bytes.resize(start);
      return true;
    }
  }
  return false;
}

}  // namespace

Completion sample(const Weights& weights, std::span<const std::uint32_t> prompt,
                  const fenmoor::GenerateParameters& parameters, Rng& rng) {
  check_setting(parameters.temperature, "temperature");
  check_setting(parameters.top_p, "top_p");
  const std::uint32_t limit = parameters.max_num_tokens.value_or(default_max_tokens);
  Completion completion;
  // Stays in force when the loop runs out, including a limit of 0, which draws nothing.
  completion.finish_reason = fenmoor::FinishReason::length;
  std::uint32_t previous = prompt.empty() ? token_begin : prompt.back();
  while (completion.drawn < limit) {
    const std::uint32_t token = draw(weights.logits_row(previous), parameters.temperature, parameters.top_p, rng);
    // Counted before the end-token test, so a reply that ends at once still has a first-token
    // time.
    if (completion.drawn++ == 0) completion.first_token_at = Clock::now();
    if (token == token_end_of_turn) {
      completion.finish_reason = fenmoor::FinishReason::stop;
      break;
    }
    completion.tokens.push_back(token);
    if (cut_stop_sequence(completion.tokens, parameters.stop_sequences)) {
      completion.finish_reason = fenmoor::FinishReason::stop;
      break;
    }
    previous = token;
  }
  completion.finished_at = Clock::now();
  return completion;
}

namespace {

fenmoor::Duration duration_of(Clock::duration elapsed) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto clamped = static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0));
  return {clamped / 1'000'000'000u, static_cast<std::uint32_t>(clamped % 1'000'000'000u)};
}

}  // namespace

fenmoor::Timings timings_of(const Completion& completion, Clock::time_point created) {
  fenmoor::Timings timings;
  // With nothing drawn, first_token_at was never set, so the finish time takes its place.
  const auto first = completion.drawn > 0 ? completion.first_token_at : completion.finished_at;
  timings.ttft_from_creation = duration_of(first - created);
  // Five drawn tokens have four gaps between them, hence drawn - 1.
  if (completion.drawn > 1) timings.tbt = duration_of((completion.finished_at - first) / (completion.drawn - 1));
  return timings;
}

}  // namespace orvel_local::model
