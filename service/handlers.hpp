// The answers of orvel-local: one request in, its answer (or the items of a streamed answer) out.
//
// Each served request has one `on` overload in Handlers; a request without one is answered
// with an error text naming it, never with silence. One Handlers object belongs to one session
// and is used by one task at a time, so its state needs no lock.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "fenmoor/protocol.hpp"

namespace orvel_local {

// The innermost variant name of a request: "Spawn", "Tokenize", "GetGraderConfig".
std::string request_name(const fenmoor::Request& request);

class Handlers {
 public:
  // `http_url` is the service's own address as handed to graders ("http://127.0.0.1:PORT").
  explicit Handlers(std::string http_url);

  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  fenmoor::ResponseResult answer(const fenmoor::Request& request);

  // The items of a streamed request, in order, handed to `emit`; the caller sends Finish.
  using Emit = std::function<void(fenmoor::ResponseResult)>;
  void answer_stream(const fenmoor::Request& request, const Emit& emit);

  // Tags of the models spawned in this session, in name order.
  const std::set<std::string>& spawned_tags() const { return spawned_tags_; }

 private:
  template <class Payload>
  fenmoor::ResponseResult dispatch(const Payload& payload, std::string_view name);

  // ---- the served requests ----
  fenmoor::ResponseResult on(const fenmoor::GetGraderConfigRequest& request);
  fenmoor::ResponseResult on(const fenmoor::SpawnedModelsRequest& request);

  std::string http_url_;
  std::set<std::string> spawned_tags_;
};

}  // namespace orvel_local
