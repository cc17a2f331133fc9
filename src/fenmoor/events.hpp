// Session events: CSE (client to service) and SSE (service to client).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "fenmoor/jobs.hpp"
#include "quillet/describe.hpp"

namespace fenmoor {

// Asks the service for GPUs; sent once, right after connecting.
struct JobRequest {
  std::uint64_t num_gpus = 0;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};
constexpr auto describe_wire(const JobRequest*) {
  return quillet::record<JobRequest>("JobRequest", QFIELD(JobRequest, num_gpus));
}

struct CSE : std::variant<InitMessage, JobRequest, JobMessage> {
  using variant::variant;
  friend bool operator==(const CSE&, const CSE&) = default;
};
constexpr auto describe_wire(const CSE*) { return quillet::one_of<CSE>("CSE", "Init", "JobRequest", "JobMessage"); }

// Log: a status line from the service. SessionId: resources are acquired.
struct SSE : std::variant<std::string, quillet::Uuid> {
  using variant::variant;
  friend bool operator==(const SSE&, const SSE&) = default;
};
constexpr auto describe_wire(const SSE*) { return quillet::one_of<SSE>("SSE", "Log", "SessionId"); }

}  // namespace fenmoor
