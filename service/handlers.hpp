// The answers of orvel-local: one request in, its answer (or the items of a streamed answer) out.
//
// Each served request has one `on` overload in Handlers; a request without one is answered
// with an error text naming it, never with silence. A handler that throws is answered with the
// exception's text as the error. One Handlers object belongs to one session and is used by one
// task at a time, so its state needs no lock.
//
// The overloads live in five files: handlers.cpp (dispatch, graders), handlers_models.cpp
// (spawning, freeing, stats), handlers_text.cpp (tokenizing, serializing, forward passes),
// handlers_generate.cpp (completions, tools) and handlers_training.cpp (training, saves, loads).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenmoor/protocol.hpp"
#include "service/instance.hpp"
#include "service/engine/training.hpp"
#include "service/options.hpp"

namespace orvel_local {

// The innermost variant name of a request: "Spawn", "Tokenize", "GetGraderConfig".
std::string request_name(const fenmoor::Request& request);

// True for a request answered from what the session holds, without running a model (a grader's
// settings, the live tags, a model's stats or info): it takes microseconds, whatever it carries.
bool is_quick(const fenmoor::Request& request);

class Handlers {
 public:
  // `http_url` is the service's own address as handed to graders ("http://127.0.0.1:PORT").
  Handlers(std::string http_url, std::shared_ptr<const ServiceOptions> options);

  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  fenmoor::ResponseResult answer(const fenmoor::Request& request);

  // Starts a request whose answer comes later (a completion) and returns true: `reply` is then
  // called once, on another thread (the model's batcher), or at once with an error. False, and
  // nothing done, for every other request.
  using Reply = std::function<void(fenmoor::ResponseResult)>;
  bool start(const fenmoor::Request& request, Reply reply);

  // The items of a streamed request, in order, handed to `emit`; the caller sends Finish.
  using Emit = std::function<void(fenmoor::ResponseResult)>;
  void answer_stream(const fenmoor::Request& request, const Emit& emit);

  // The live models by tag, and their tags in name order.
  const std::map<std::string, ModelInstance>& models() const { return models_; }
  std::vector<std::string> live_tags() const;
  // Frees every live model, cancelling its generations; returns their tags.
  std::vector<std::string> release_models();

  // Called with the model's tag and the metrics of every optimiser step taken.
  using StepObserver = std::function<void(const std::string& tag, const orvel_engine::StepMetrics& metrics)>;
  void observe_steps(StepObserver observer) { step_observer_ = std::move(observer); }

 private:
  using Clock = std::chrono::steady_clock;

  template <class Payload>
  fenmoor::ResponseResult dispatch(const Payload& payload, std::string_view name);

  // The live model of a tag; throws std::invalid_argument naming the tag when there is none.
  ModelInstance& live(const std::string& tag);

  // ---- models (handlers_models.cpp) ----
  // Spawns, reporting progress through `emit` when it is set.
  fenmoor::ResponseResult spawn(const fenmoor::Spawn& request, const Emit& emit);
  fenmoor::ResponseResult on(const fenmoor::Spawn& request);
  fenmoor::ResponseResult on(const fenmoor::DeallocModelRequest& request);
  fenmoor::ResponseResult on(const fenmoor::Signals& request);
  fenmoor::ResponseResult on(const fenmoor::SpawnedModelsRequest& request);
  fenmoor::ResponseResult on(const fenmoor::GetStatsRequest& request);
  fenmoor::ResponseResult on(const fenmoor::GetModelInfoRequest& request);

  // ---- tokens (handlers_text.cpp) ----
  fenmoor::ResponseResult on(const fenmoor::TokenizeRequest& request);
  fenmoor::ResponseResult on(const fenmoor::DetokenizeRequest& request);
  fenmoor::ResponseResult on(const fenmoor::TokenizeThreadRequest& request);
  fenmoor::ResponseResult on(const fenmoor::SerializeStringThreadRequest& request);
  fenmoor::ResponseResult on(const fenmoor::SerializeTokenizedThreadRequest& request);
  fenmoor::ResponseResult on(const fenmoor::CharToTokenRewardsRequest& request);
  fenmoor::ResponseResult on(const fenmoor::Forward& request);

  // ---- generation (handlers_generate.cpp) ----
  // Each queues its completion and replies when it is done; each `on` waits for its `begin`.
  void begin(const fenmoor::RecipeChatRequest& request, Reply reply);
  void begin(const fenmoor::RecipeTokenizedChatRequest& request, Reply reply);
  void begin(const fenmoor::GenerateRequest& request, Reply reply);
  void begin(const fenmoor::TokenCreate& request, Reply reply);
  void begin(const fenmoor::ThreadWithToolsRequest& request, Reply reply);
  template <class Request>
  fenmoor::ResponseResult wait_for(const Request& request);
  fenmoor::ResponseResult on(const fenmoor::RecipeChatRequest& request);
  fenmoor::ResponseResult on(const fenmoor::RecipeTokenizedChatRequest& request);
  fenmoor::ResponseResult on(const fenmoor::GenerateRequest& request);
  fenmoor::ResponseResult on(const fenmoor::TokenCreate& request);
  fenmoor::ResponseResult on(const fenmoor::ThreadWithToolsRequest& request);

  // ---- training (handlers_training.cpp) ----
  // The live model of a tag that may be trained; throws std::invalid_argument saying why not.
  ModelInstance& trainable(const std::string& tag, const std::optional<std::int64_t>& adapter_idx);
  fenmoor::ResponseResult on(const fenmoor::TrainRequest& request);
  fenmoor::ResponseResult on(const fenmoor::OptimStep& request);
  fenmoor::ResponseResult on(const fenmoor::SerializedPythonRequest& request);
  fenmoor::ResponseResult on(const fenmoor::Save& request);
  fenmoor::ResponseResult on(const fenmoor::Load& request);

  fenmoor::ResponseResult on(const fenmoor::GetGraderConfigRequest& request);

  std::string http_url_;
  std::shared_ptr<const ServiceOptions> options_;
  std::map<std::string, ModelInstance> models_;  // by tag
  std::optional<std::string> last_step_metrics_;  // JSON of the session's latest optimiser step
  StepObserver step_observer_;
};

}  // namespace orvel_local
