// The batcher of one network: a thread that runs every pending generation together, one decode
// step at a time, so that the weights are read once per step for all of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "service/engine/detail/network.hpp"
#include "service/engine/generation.hpp"

namespace orvel_engine {

class Generator {
 public:
  // Generations over `network`, with `adapter` applied when it is given (both outlive it).
  explicit Generator(const Network& network, const Adapter* adapter = nullptr);
  // Ends the thread within one step; generations still pending finish as cancelled.
  ~Generator();

  void submit(GenerationRequest request);

  // The most generations advanced together; later ones wait for a place.
  static constexpr std::size_t max_batch = 64;

 private:
  struct Active;
  void run();
  // Runs the group's prompts through the network together and draws each one's first token.
  void admit(std::vector<GenerationRequest>& group);
  // Advances every active generation by one token.
  void step();
  // Answers generation b and frees its slot (the last one takes its place).
  void retire(std::size_t b);
  void retire_finished(const std::vector<bool>& finished);
  std::int64_t longest_capacity() const;

  const Network& network_;
  const Adapter* adapter_;
  // Batcher thread only: the generations under way, generation b in the cache's slot b.
  std::vector<Active> active_;
  BatchCache cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<GenerationRequest> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel_engine
