// One-time process set-up from the environment: the log subscriber (directive filter plus a
// formatter writing one line per record to standard output) and the process-wide trace-context
// propagator.
//
//   TESSEL_LOGGING_LEVEL  filter directives; SPDLOG_LEVEL when unset; "info" when both are
//   NO_COLOR              no ANSI colours when set to a non-empty value
//   OTEL_PROPAGATORS      "tracecontext" and/or "baggage"; "tracecontext" when unset
//
// A value that is not valid UTF-8 counts as unset.
#pragma once

#include <memory>
#include <string>

#include "tracing/filter.hpp"
#include "tracing/log.hpp"

namespace tracing {

// Installs the composite of the propagators OTEL_PROPAGATORS names (Trace Context first, then
// Baggage), replacing any previous process-wide propagator.
void init_propagator();

// init_propagator(), then installs the standard-output subscriber configured from the
// environment. False if a subscriber is already installed.
bool init_tracing_simple();

// The filter directives the environment asks for.
std::string filter_text_from_environment();

// False when NO_COLOR is set to a non-empty value.
bool ansi_from_environment();

// A subscriber that writes every record the filter keeps to standard output, one whole line per
// record even when many threads log at once.
std::shared_ptr<Subscriber> make_stdout_subscriber(Filter filter, bool ansi);

}  // namespace tracing
