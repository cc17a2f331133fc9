// Requests the inference and training operations share: a thread's wire turns, its
// serialization into tokens, image tokens and weights, and forward passes over it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel/model.hpp"
#include "orvel/thread.hpp"

namespace orvel {

// A thread as the model sees it.
struct Serialized {
  std::vector<std::uint32_t> tokens;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> image_tokens;  // (position, patch)
  std::vector<float> weights;
};

// The turns without their weights.
std::vector<fenmoor::Turn> wire_turns(const StringThreadValue& thread);
// The answer's image tokens pair patch_indices with patches while both last.
Serialized serialized_from(fenmoor::SerializedThread answer);

boost::asio::awaitable<RecipeResult<Serialized>> serialize(std::shared_ptr<InnerModel> inner, StringThreadValue thread);
boost::asio::awaitable<RecipeResult<Serialized>> serialize(std::shared_ptr<InnerModel> inner, TokenizedThreadValue thread);
boost::asio::awaitable<RecipeResult<std::vector<float>>> forward(std::shared_ptr<InnerModel> inner, Serialized serialized,
                                                                 fenmoor::PostProcessor post_processor);

}  // namespace orvel
