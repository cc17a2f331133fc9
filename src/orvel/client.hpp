// The client a recipe holds: the shared state behind one OrvelClient (use case, session,
// runtime), shared by everything made from the client.
#pragma once

#include <memory>
#include <string>

#include "fenmoor/session_client.hpp"
#include "orvel/runtime.hpp"

namespace orvel {

struct ClientAndRT {
  ClientAndRT(std::string use_case, fenmoor::SessionClient client, std::shared_ptr<Runtime> runtime)
      : runtime(std::move(runtime)), use_case(std::move(use_case)), client(std::move(client)) {}
  // The connection ends, and the session's handle goes, before the runtime's threads are joined.
  ~ClientAndRT() {
    client.close();
    { fenmoor::SessionClient ended = std::move(client); }
    runtime.reset();
  }

  std::shared_ptr<Runtime> runtime;
  std::string use_case;
  fenmoor::SessionClient client;
};

// The Python class OrvelClient.
struct OrvelClient {
  std::shared_ptr<ClientAndRT> shared;
};

}  // namespace orvel
