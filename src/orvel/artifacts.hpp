// The record behind the Python class JobArtifact and its conversion into the wire artifact that
// the job notifiers register.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fenmoor/jobs.hpp"
#include "quillet/describe.hpp"
#include "quillet/json.hpp"
#include "quillet/result.hpp"

namespace orvel {

// Python class JobArtifact. `kind` is free text until the artifact is converted.
struct JobArtifact {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> uri;
  std::map<std::string, quillet::json::Value> metadata;  // the constructor's keyword arguments
};
// For the debug text of the local notifier's line:
//   JobArtifact { id: "a1", name: "report", kind: "eval", uri: None, metadata: {"score": 0.5} }
constexpr auto describe_wire(const JobArtifact*) {
  using S = JobArtifact;
  return quillet::record<S>("JobArtifact", QFIELD(S, id), QFIELD(S, name), QFIELD(S, kind), QFIELD(S, uri),
                            QFIELD(S, metadata));
}

// The wire artifact, or the text of the ValueError that refuses it (an unknown kind).
quillet::Result<fenmoor::JobArtifact, std::string> to_wire(const JobArtifact& artifact);

}  // namespace orvel
