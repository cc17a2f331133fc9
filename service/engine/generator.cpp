// The batcher: admits new generations between decode steps (each prompt is run through the
// network on its own), then advances every active one by one token in a single batched step.
#include "service/engine/detail/generator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <shared_mutex>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "service/engine/detail/network.hpp"
#include "service/engine/random.hpp"

namespace orvel_engine {

namespace {

using Clock = std::chrono::steady_clock;

// Draws a token from a row of logits.
std::uint32_t sample(const at::Tensor& logits, float temperature, float top_p, Rng& rng) {
  if (temperature == 0.0f) return static_cast<std::uint32_t>(logits.argmax().item<std::int64_t>());
  at::Tensor probabilities = at::softmax(logits.to(at::kDouble) / double(temperature), -1).contiguous();
  const double* p = probabilities.data_ptr<double>();
  const std::size_t count = probabilities.numel();
  std::vector<std::uint32_t> order;
  if (top_p < 1.0f) {
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
    double mass = 0;
    std::size_t kept = 0;
    while (kept < count && mass < top_p) mass += p[order[kept++]];
    order.resize(std::max<std::size_t>(kept, 1));
  }
  auto weight = [&](std::size_t i) { return order.empty() ? p[i] : p[order[i]]; };
  const std::size_t candidates = order.empty() ? count : order.size();
  double total = 0;
  for (std::size_t i = 0; i < candidates; ++i) total += weight(i);
  double target = rng.uniform() * total;
  std::size_t chosen = candidates - 1;
  for (std::size_t i = 0; i < candidates; ++i) {
    target -= weight(i);
    if (target < 0) {
      chosen = i;
      break;
    }
  }
  return static_cast<std::uint32_t>(order.empty() ? chosen : order[chosen]);
}

}  // namespace

struct Generator::Active {
  GenerationRequest request;
  KvCache cache;
  Rng rng;
  GenerationResult result;
  std::uint32_t next = 0;  // the token the next step reads

  bool cancelled() const { return request.cancelled && request.cancelled->load(std::memory_order_relaxed); }

  // Takes the drawn token; true when the generation is over.
  bool take(std::uint32_t token) {
    if (result.tokens.empty() && result.first_token_at == Clock::time_point{}) result.first_token_at = Clock::now();
    const auto& stops = request.stop_tokens;
    if (std::find(stops.begin(), stops.end(), token) != stops.end()) return finish(Finish::stop);
    result.tokens.push_back(token);
    if (request.should_stop && request.should_stop(result.tokens)) return finish(Finish::stop);
    if (result.tokens.size() >= request.max_new_tokens) return finish(Finish::length);
    // The prompt and the reply fill the capacity: the cached positions and this token.
    if (cache.length + 1 >= cache.capacity()) return finish(Finish::length);
    next = token;
    return false;
  }
  bool finish(Finish how) {
    result.finish = how;
    return true;
  }
  void answer() {
    result.finished_at = Clock::now();
    if (request.done) request.done(std::move(result));
  }
};

Generator::Generator(const Network& network) : network_(network), thread_([this] { run(); }) {}

Generator::~Generator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Generator::submit(GenerationRequest request) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(request));
  }
  wake_.notify_one();
}

bool Generator::admit(std::vector<Active>& active, GenerationRequest request) {
  Active generation;
  generation.rng = Rng(request.seed);
  generation.request = std::move(request);
  if (generation.cancelled()) {
    generation.finish(Finish::cancelled);
    generation.answer();
    return false;
  }
  const auto& r = generation.request;
  try {
    generation.cache = make_cache(network_.config(), r.capacity);
    std::vector<std::int64_t> ids(r.prompt.begin(), r.prompt.end());
    at::Tensor hidden = hidden_states(network_, at::tensor(ids, at::kLong), &generation.cache);
    at::Tensor logits = output_logits(network_, hidden.narrow(0, hidden.size(0) - 1, 1))[0];
    if (r.max_new_tokens == 0 || generation.take(sample(logits, r.temperature, r.top_p, generation.rng))) {
      if (r.max_new_tokens == 0) generation.finish(Finish::length);
      generation.answer();
      return false;
    }
  } catch (const std::exception& e) {
    generation.result.finish = Finish::failed;
    generation.result.error = e.what();
    generation.answer();
    return false;
  }
  active.push_back(std::move(generation));
  return true;
}

void Generator::step(std::vector<Active>& active) {
  std::vector<std::int64_t> tokens;
  std::vector<KvCache*> caches;
  for (Active& generation : active) {
    tokens.push_back(generation.next);
    caches.push_back(&generation.cache);
  }
  at::Tensor logits = output_logits(network_, decode_step(network_, at::tensor(tokens, at::kLong), caches));
  std::vector<Active> going_on;
  for (std::size_t b = 0; b < active.size(); ++b) {
    Active& generation = active[b];
    const auto& r = generation.request;
    if (generation.take(sample(logits[b], r.temperature, r.top_p, generation.rng)))
      generation.answer();
    else
      going_on.push_back(std::move(generation));
  }
  active = std::move(going_on);
}

void Generator::run() {
  c10::InferenceMode inference;
  std::vector<Active> active;
  for (;;) {
    std::deque<GenerationRequest> arrived;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !incoming_.empty() || !active.empty(); });
      if (stopping_) {
        arrived.swap(incoming_);
      } else {
        while (!incoming_.empty() && active.size() + arrived.size() < max_batch) {
          arrived.push_back(std::move(incoming_.front()));
          incoming_.pop_front();
        }
      }
    }
    if (stopping_) {
      for (auto& request : arrived) active.push_back(Active{std::move(request), {}, Rng(0), {}, 0});
      for (Active& generation : active) {
        generation.finish(Finish::cancelled);
        generation.answer();
      }
      return;
    }
    // Cancelled generations leave before the step; each one costs nothing more.
    std::vector<Active> kept;
    for (Active& generation : active) {
      if (generation.cancelled()) {
        generation.finish(Finish::cancelled);
        generation.answer();
      } else {
        kept.push_back(std::move(generation));
      }
    }
    active = std::move(kept);
    std::shared_lock reading(network_.lock());
    for (auto& request : arrived) admit(active, std::move(request));
    if (active.empty()) continue;
    try {
      step(active);
    } catch (const std::exception& e) {
      for (Active& generation : active) {
        generation.result.finish = Finish::failed;
        generation.result.error = e.what();
        generation.answer();
      }
      active.clear();
    }
  }
}

}  // namespace orvel_engine
