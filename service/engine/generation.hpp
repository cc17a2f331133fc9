// What a generation asks for and what it answers. Generations of one network run on its batcher
// thread: every decode step advances all of them together, and a new one joins between steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel_engine {

enum class Finish { stop, length, cancelled, failed };

struct GenerationResult {
  std::vector<std::uint32_t> tokens;  // drawn, without the stop token
  Finish finish = Finish::stop;
  std::string error;                  // when failed
  std::chrono::steady_clock::time_point first_token_at;  // set when a token was drawn
  std::chrono::steady_clock::time_point finished_at;
};

struct GenerationRequest {
  std::vector<std::uint32_t> prompt;  // not empty; fits the capacity with room for one token
  std::uint32_t max_new_tokens = 0;
  // Positions the sequence may fill, prompt included; generation ends (length) when it is full.
  std::uint32_t capacity = 0;
  float temperature = 1.0f;  // 0: the most likely token, the lowest id on a tie
  float top_p = 1.0f;        // nucleus: the smallest set of most likely tokens reaching this mass
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> stop_tokens;  // any of them ends the generation and is not kept
  // Called on the batcher thread after each drawn token (tokens so far); true ends it (stop).
  std::function<bool(const std::vector<std::uint32_t>&)> should_stop;
  // Set from any thread: the generation ends before its next step.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Called once, on the batcher thread. What it (or should_stop) holds must not own the model:
  // the batcher belongs to the model and cannot be destroyed from its own thread.
  std::function<void(GenerationResult)> done;
};

}  // namespace orvel_engine
