// The batcher of one network: a thread that runs every pending generation together, one decode
// step at a time, so that the weights are read once per step for all of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "service/engine/generation.hpp"

namespace orvel_engine {

class Network;

class Generator {
 public:
  explicit Generator(const Network& network);
  // Ends the thread within one step; generations still pending finish as cancelled.
  ~Generator();

  void submit(GenerationRequest request);

  // The most generations advanced together; later ones wait for a place.
  static constexpr std::size_t max_batch = 64;

 private:
  struct Active;
  void run();
  bool admit(std::vector<Active>& active, GenerationRequest request);
  void step(std::vector<Active>& active);

  const Network& network_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<GenerationRequest> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel_engine
