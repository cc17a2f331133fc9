// How failures reach Python. A RecipeError becomes an OrvelError (deriving from Exception) whose
// one argument is the error's display text, rendered when it is raised; a broken protocol or a
// broken invariant becomes a FatalError (deriving from BaseException, so that a recipe's broad
// `except Exception` does not swallow it), after which the process keeps running. Both are set
// here and nowhere else; argument errors are the binding's own and are raised by the call itself.
// Texts the service sent are cut to 256 bytes followed by "… (N bytes)".
//
// | failure | raised | text |
// |---|---|---|
// | connection cannot be established | OrvelError | the transport error: `"ConnectionError: "` or `"WebSocketError: "` + cause, e.g. `"WebSocketError: Connection refused"` |
// | deadline passed while establishing | OrvelError | `"Cannot establish connection: timed out after 60 s waiting for "` + step, e.g. `"the protocol fingerprint"` |
// | connection ended before the session id | OrvelError | `"Connection closed while waiting for resources"` |
// | service speaks another protocol | OrvelError | `"Cannot establish connection: mismatch between the orvel client protocol (hash="` + ours + `") and the orvl server (hash="` + theirs + `"). The user might want to update its orvel client. "` |
// | service's first message is not its fingerprint | OrvelError | `"protocol error: the server should first send its version of the protocol. Something different was received"` |
// | address that is no URL | OrvelError | `"InvalidUri: "` + parser error |
// | handshake refused with an HTTP status | OrvelError | `"Response {\n    status: 403,\n    version: HTTP/1.1,\n    headers: {\n        \"name\": \"value\",\n    },\n}\nbody: Some(\n    \"text\",\n)"` (`"body: None"` for a body that is not UTF-8) |
// | request queued after the connection ended | OrvelError | `"WebSocketDisconnectionError: channel closed"` |
// | connection ended while waiting for the answer | OrvelError | `"WebSocketReceiveError: channel closed"` |
// | service error text | OrvelError | `"FenmoorError: "` + text |
// | event could not be queued (connection ended) | OrvelError | `"FenmoorError: SendError { .. }"` |
// | worker error | OrvelError | `"WorkerError: [\n    \"a\",\n    \"b\",\n]"` (`"WorkerError: []"` without messages) |
// | answer the operation cannot use, call it refuses | OrvelError | `"ClientError: "` + the text quoted, e.g. `"ClientError: \"No response\""` |
// | spawn answered with an error text | OrvelError | the text |
// | bad turn dict | OrvelError | `"type field is required"`, `"text field is required"`, `"url field is required"`, `"invalid fragment type: "` + type, `"error embedding image: "` + cause |
// | empty thread | OrvelError | `"Empty thread error"` |
// | non-string fragment | OrvelError | `"Non-string fragment error"` |
// | Python exception while converting | OrvelError | `"Python error: "` + type name + `": "` + message, e.g. `"Python error: ValueError: NaN/Inf not valid in JSON"` |
// | JSON failure | OrvelError | `"JSON error: "` + failure |
// | protocol violation (answer of another variant) | FatalError | `"did not receive the expected response type "` + request + `" "` + outcome, e.g. `"did not receive the expected response type GetGraderConfigRequest { grader_key: \"judge\", use_case: Some(\"default\") } Ok(Stats(StatResponse { num_output_tokens: 0, num_input_tokens: 0, num_trained_tokens: 0 }))"` |
// | broken invariant | FatalError | `"unrecoverable join error"`, `"unable to initialize tracing"`, `"unable to setup tls providers"`, `"unable to create the runtime: "` + cause, or the text of the C++ exception |
// | argument of the wrong type | TypeError | `"argument 'content': 'int' object cannot be converted to 'PyString'"`, or the binding's own text |
// | image limit variable that is no limit | ValueError | `"TESSEL_MAX_IMAGE_BYTES must be a positive whole number of bytes, not \"64M\""` |
// | second call on a spawn future while one is pending | RuntimeError | `"Already borrowed"` |
#pragma once

#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "orvel/recipe_error.hpp"

namespace orvel {

// The exception class "tessel_orvel.OrvelError", created on first use (GIL held).
nanobind::handle orvel_error_type();

// Set the Python error and throw nanobind::python_error, which nanobind passes on as is.
[[noreturn]] void raise(const RecipeError& error);
[[noreturn]] void raise_fatal(const std::string& text);
// Only sets the FatalError, for callers that report failure to the interpreter themselves.
void set_fatal(const char* text);

// The pending Python exception as "TypeName: message", clearing it (GIL held).
std::string take_python_error_text();

// The value, or raise its error.
template <class T>
T value_or_raise(RecipeResult<T> result) {
  if (!result) raise(std::move(result).error());
  return std::move(*result);
}

}  // namespace orvel
