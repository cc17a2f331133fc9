// Fresh weights for orvel-local's model, the same for the same name and seed.
//
// The bigram logits are ln(count + f + 0.0001) plus uniform noise of +-0.25 drawn from the name
// and seed, where count is how often the pair occurs in the built-in conversations (corpus.hpp,
// serialized as threads by the tokenizer) and f is the share of all pairs the next token ends:
// a fresh model so babbles English-looking text and ends its turn after a sentence, and a row
// the text never shows falls back to the common tokens. Embeddings and the value head are uniform in +-0.5, the bias 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "service/model/weights.hpp"

namespace orvel_local::model {

// Called as the weights fill up, with growing `current` out of `total` (parameters).
using Progress = std::function<void(std::uint64_t current, std::uint64_t total)>;

Weights initial_weights(std::string_view name, std::uint64_t seed, const Progress& progress = {});

}  // namespace orvel_local::model
