#include "service/model/init.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "service/model/corpus.hpp"
#include "service/model/rng.hpp"
#include "service/model/tokenizer.hpp"

namespace orvel_local::model {

namespace {

constexpr float smoothing = 1e-4f;
constexpr float backoff = 1.0f;  // weight of the overall next-token frequencies in every row
constexpr float noise = 0.25f;
constexpr float feature_scale = 0.5f;
constexpr std::uint32_t progress_steps = 4;

// How often each token follows each other token in the built-in conversations.
const std::vector<float>& pair_counts() {
  static const std::vector<float> counts = [] {
    std::vector<float> table(std::size_t(vocab_size) * vocab_size, 0.0f);
    for (auto conversation : corpus()) {
      std::vector<WeightedTurn> turns;
      for (const auto& turn : conversation) {
        turns.push_back({{std::string(turn.role), tokenize(turn.text), {}, {}}, {}});
      }
      auto tokens = serialize(turns).tokens;
      for (std::size_t i = 1; i < tokens.size(); ++i) table[std::size_t(tokens[i - 1]) * vocab_size + tokens[i]] += 1;
    }
    return table;
  }();
  return counts;
}

}  // namespace

Weights initial_weights(std::string_view name, std::uint64_t seed, const Progress& progress) {
  Rng rng(stable_hash({"weights", name, std::to_string(seed)}));
  const auto& counts = pair_counts();
  // How often each token follows any token, as a share: rows seen rarely or never (bytes the
  // text lacks) lean on it instead of drawing every byte alike.
  std::vector<float> frequency(vocab_size, 0.0f);
  float pairs = 0.0f;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    frequency[i % vocab_size] += counts[i];
    pairs += counts[i];
  }
  Weights weights;
  const std::uint32_t rows_per_step = (vocab_size + progress_steps - 1) / progress_steps;
  for (std::uint32_t row = 0; row < vocab_size; ++row) {
    auto logits = weights.logits_row(row);
    for (std::uint32_t next = 0; next < vocab_size; ++next) {
      const float count = counts[std::size_t(row) * vocab_size + next] + backoff * frequency[next] / pairs;
      logits[next] = std::log(count + smoothing) + rng.symmetric(noise);
    }
    if (progress && ((row + 1) % rows_per_step == 0 || row + 1 == vocab_size))
      progress(std::uint64_t(row + 1) * vocab_size, Weights::parameter_count);
  }
  for (std::size_t i = Weights::embed_offset; i < Weights::bias_offset; ++i)
    weights.values[i] = rng.symmetric(feature_scale);
  weights.bias() = 0.0f;
  if (progress) progress(Weights::parameter_count, Weights::parameter_count);
  return weights;
}

}  // namespace orvel_local::model
