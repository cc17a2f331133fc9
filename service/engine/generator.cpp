// The batcher: admits new generations between decode steps (the prompts that arrived together
// run through the network together), then advances every active one by one token in a single
// batched step.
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
  Rng rng;
  GenerationResult result;
  std::uint32_t next = 0;  // the token the next step reads

  bool cancelled() const { return request.cancelled && request.cancelled->load(std::memory_order_relaxed); }

  // Takes the drawn token, `filled` positions being cached; true when the generation is over.
  bool take(std::uint32_t token, std::int64_t filled) {
    if (result.tokens.empty() && result.first_token_at == Clock::time_point{}) result.first_token_at = Clock::now();
    const auto& stops = request.stop_tokens;
    if (std::find(stops.begin(), stops.end(), token) != stops.end()) return finish(Finish::stop);
    result.tokens.push_back(token);
    if (request.should_stop && request.should_stop(result.tokens)) return finish(Finish::stop);
    if (result.tokens.size() >= request.max_new_tokens) return finish(Finish::length);
    // The prompt and the reply fill the capacity: the cached positions and this token.
    if (filled + 1 >= std::int64_t(request.capacity)) return finish(Finish::length);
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
  void fail(const std::exception& e) {
    result.finish = Finish::failed;
    result.error = e.what();
    answer();
  }
};

namespace {

// Rows of prompts run through the network in one pass: a bound on the pass's activations.
constexpr std::int64_t prefill_rows = 2048;

// Room for `slots` sequences of `positions`: the cache grows by doubling (slots up to the batch
// limit, positions up to the longest capacity asked for), so that it is seldom copied.
void make_room(BatchCache& cache, std::int64_t slots, std::int64_t positions, std::int64_t longest) {
  if (slots <= cache.slots() && positions <= cache.positions()) return;
  const std::int64_t grown_slots = std::min<std::int64_t>(std::max(slots, 2 * cache.slots()), Generator::max_batch);
  const std::int64_t grown_positions = std::min(std::max(positions, 2 * cache.positions()), std::max(longest, positions));
  cache.reserve(std::max(slots, grown_slots), grown_positions);
}

}  // namespace

Generator::Generator(const Network& network, const Adapter* adapter)
    : network_(network), adapter_(adapter), cache_(network.config()), thread_([this] { run(); }) {}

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

std::int64_t Generator::longest_capacity() const {
  std::int64_t longest = 0;
  for (const Active& generation : active_) longest = std::max<std::int64_t>(longest, generation.request.capacity);
  return longest;
}

void Generator::retire(std::size_t b) {
  active_[b].answer();
  if (b + 1 != active_.size()) active_[b] = std::move(active_.back());
  active_.pop_back();
  cache_.remove(static_cast<std::int64_t>(b));
}

void Generator::retire_finished(const std::vector<bool>& finished) {
  // From the end, so that the generation moved into a retired one's place has been decided.
  for (std::size_t b = finished.size(); b-- > 0;)
    if (finished[b]) retire(b);
}

void Generator::admit(std::vector<GenerationRequest>& group) {
  std::int64_t longest_prompt = 0;
  std::vector<std::int64_t> ids, lengths;
  for (const GenerationRequest& r : group) {
    ids.insert(ids.end(), r.prompt.begin(), r.prompt.end());
    lengths.push_back(static_cast<std::int64_t>(r.prompt.size()));
    longest_prompt = std::max(longest_prompt, lengths.back());
  }
  const std::size_t first = active_.size();
  for (GenerationRequest& r : group) {
    Active generation;
    generation.rng = Rng(r.seed);
    generation.request = std::move(r);
    active_.push_back(std::move(generation));
  }
  at::Tensor logits;
  try {
    make_room(cache_, std::int64_t(active_.size()), longest_prompt + 1, longest_capacity());
    at::Tensor hidden = prefill(network_, at::tensor(ids, at::kLong), lengths, cache_, adapter_);
    std::vector<std::int64_t> last_rows;
    std::int64_t end = 0;
    for (std::int64_t n : lengths) last_rows.push_back((end += n) - 1);
    logits = output_logits(network_, hidden.index_select(0, at::tensor(last_rows, at::kLong)));
  } catch (const std::exception& e) {
    // Only the group's generations leave, with the slots they may have taken.
    for (std::size_t b = first; b < active_.size(); ++b) active_[b].fail(e);
    active_.resize(first);
    cache_.lengths.resize(first);
    return;
  }
  std::vector<bool> finished(active_.size(), false);
  for (std::size_t b = first; b < active_.size(); ++b) {
    Active& generation = active_[b];
    const auto& r = generation.request;
    if (r.max_new_tokens == 0) {
      finished[b] = generation.finish(Finish::length);
      continue;
    }
    finished[b] = generation.take(sample(logits[b - first], r.temperature, r.top_p, generation.rng), cache_.lengths[b]);
  }
  retire_finished(finished);
}

void Generator::step() {
  std::vector<std::int64_t> tokens;
  for (const Active& generation : active_) tokens.push_back(generation.next);
  const std::int64_t longest = *std::max_element(cache_.lengths.begin(), cache_.lengths.end());
  make_room(cache_, cache_.used(), longest + 1, longest_capacity());
  at::Tensor logits = output_logits(network_, decode_step(network_, at::tensor(tokens, at::kLong), cache_, adapter_));
  std::vector<bool> finished(active_.size(), false);
  for (std::size_t b = 0; b < active_.size(); ++b) {
    Active& generation = active_[b];
    const auto& r = generation.request;
    finished[b] = generation.take(sample(logits[b], r.temperature, r.top_p, generation.rng), cache_.lengths[b]);
  }
  retire_finished(finished);
}

void Generator::run() {
  c10::InferenceMode inference;
  for (;;) {
    // An idle batcher holds no cache: the next batch sizes its own.
    if (active_.empty()) cache_.clear();
    std::deque<GenerationRequest> arrived;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !incoming_.empty() || !active_.empty(); });
      if (stopping_) {
        arrived.swap(incoming_);
      } else {
        while (!incoming_.empty() && active_.size() + arrived.size() < max_batch) {
          arrived.push_back(std::move(incoming_.front()));
          incoming_.pop_front();
        }
      }
    }
    if (stopping_) {
      for (Active& generation : active_) {
        generation.finish(Finish::cancelled);
        generation.answer();
      }
      for (GenerationRequest& request : arrived) {
        Active generation{std::move(request), Rng(0), {}, 0};
        generation.finish(Finish::cancelled);
        generation.answer();
      }
      return;
    }
    // Cancelled generations leave before the step; each one costs nothing more.
    std::vector<bool> cancelled;
    for (Active& generation : active_) cancelled.push_back(generation.cancelled() && generation.finish(Finish::cancelled));
    retire_finished(cancelled);
    std::shared_lock reading(network_.lock());
    // The prompts that arrived together run through the network together, in groups of a
    // bounded number of rows (a longer prompt goes alone).
    std::vector<GenerationRequest> group;
    std::int64_t rows = 0;
    auto admit_group = [&] {
      if (!group.empty()) admit(group);
      group.clear();
      rows = 0;
    };
    for (GenerationRequest& request : arrived) {
      if (request.cancelled && request.cancelled->load(std::memory_order_relaxed)) {
        Active generation{std::move(request), Rng(0), {}, 0};
        generation.finish(Finish::cancelled);
        generation.answer();
        continue;
      }
      const std::int64_t n = static_cast<std::int64_t>(request.prompt.size());
      if (!group.empty() && rows + n > prefill_rows) admit_group();
      rows += n;
      group.push_back(std::move(request));
    }
    admit_group();
    if (active_.empty()) continue;
    try {
      step();
    } catch (const std::exception& e) {
      for (Active& generation : active_) generation.fail(e);
      active_.clear();
      cache_.clear();
    }
  }
}

}  // namespace orvel_engine
