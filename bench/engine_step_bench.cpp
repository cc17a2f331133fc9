// The model engine alone, without the service or a socket: how much concurrent generations gain
// from the batcher. Loads a GGUF file, then times 16 greedy replies of up to 64 tokens one after
// another and all at once, and one 512-token prefill. Prints tokens/s and the batching gain.
//
//   engine_step_bench [GGUF] [threads]   (default: the cached SmolLM2 file, 2 threads)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char* const questions[] = {
    "What is the capital of France?", "Write a short poem about the sea.",
    "Explain how a bicycle stays upright.", "Give me three tips for learning to cook.",
    "Why is the sky blue?", "Describe a walk through a forest in autumn.",
    "What are the planets of the solar system?", "How do bees make honey?",
    "Tell me a story about a lost cat.", "What is the difference between weather and climate?",
    "How does a refrigerator work?", "Name five fruits that are red.",
    "What is photosynthesis?", "Write a haiku about winter.",
    "How do airplanes fly?", "What makes a good friend?",
};

// Runs the prompts' generations, all queued at once, and waits for every one; generated tokens.
std::size_t generate_all(orvel_engine::Model& model, const std::vector<std::vector<std::uint32_t>>& prompts,
                         std::uint32_t max_new, std::uint32_t stop) {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0, tokens = 0;
  for (const auto& prompt : prompts) {
    orvel_engine::GenerationRequest request;
    request.prompt = prompt;
    request.max_new_tokens = max_new;
    request.capacity = 4096;
    request.temperature = 0;
    request.stop_tokens = {stop};
    request.done = [&](orvel_engine::GenerationResult result) {
      std::lock_guard lock(mutex);
      tokens += result.tokens.size();
      ++finished;
      done.notify_one();
    };
    model.generate(std::move(request));
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished == prompts.size(); });
  return tokens;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : std::string(std::getenv("HOME")) + "/.cache/orvel-local/models/SmolLM2-135M-Instruct.Q4_1.gguf";
  orvel_engine::set_compute_threads(argc > 2 ? std::atoi(argv[2]) : 2);
  auto start = Clock::now();
  orvel_engine::LoadedModel loaded = orvel_engine::load_model(path, std::uint64_t(8) << 30);
  std::printf("load %.2f s\n", seconds_since(start));
  orvel_engine::Model model(loaded, false, false);
  const auto& tokenizer = *loaded.tokenizer;
  const std::uint32_t stop = *tokenizer.find("<|im_end|>");
  std::vector<std::vector<std::uint32_t>> prompts;
  for (const char* question : questions)
    prompts.push_back(tokenizer.encode(std::string("<|im_start|>user\n") + question + "<|im_end|>\n<|im_start|>assistant\n"));

  generate_all(model, {prompts[0]}, 8, stop);  // warm-up
  std::string long_text;
  while (tokenizer.encode(long_text).size() < 512) long_text += "The quick brown fox jumps over the lazy dog. ";
  std::vector<std::uint32_t> long_prompt = tokenizer.encode(long_text);
  long_prompt.resize(512);
  start = Clock::now();
  generate_all(model, {long_prompt}, 1, stop);
  std::printf("prefill 512: %.0f tokens/s\n", 512 / seconds_since(start));

  start = Clock::now();
  std::size_t one_by_one = 0;
  for (const auto& prompt : prompts) one_by_one += generate_all(model, {prompt}, 64, stop);
  const double sequential = one_by_one / seconds_since(start);
  start = Clock::now();
  std::size_t together = generate_all(model, prompts, 64, stop);
  const double batched = together / seconds_since(start);
  std::printf("16 replies one after another: %.1f tokens/s; all at once: %.1f tokens/s (%zu tokens); gain %.2fx\n",
              sequential, batched, together, batched / sequential);
}
