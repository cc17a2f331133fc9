// The short English conversations a fresh model's bigram table is counted from.
#pragma once

#include <span>
#include <string_view>

namespace orvel_local::model {

struct CorpusTurn {
  std::string_view role;
  std::string_view text;
};

// Conversations, each a few turns; every assistant reply ends a sentence before its end token,
// so a model counted from them learns to end its turn after a full stop.
std::span<const std::span<const CorpusTurn>> corpus();

}  // namespace orvel_local::model
