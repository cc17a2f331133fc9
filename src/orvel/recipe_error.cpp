/*
 * Sorts and renders the cause that a RecipeError holds. build_client settles at construction
 * whether a failed connection counts as an HTTP refusal, while kind() and to_string() visit the
 * stored variant on each call and change nothing. The text of a refusal is assembled here from the
 * response's status, version, headers and body.
 */
#include "orvel/recipe_error.hpp"

#include <string_view>

#include "quillet/debug.hpp"
#include "tracing/text.hpp"

namespace orvel {

namespace {

// Joins several lambdas into one visitor by inheriting from each. The using-declaration puts their
// call operators into one overload set; without it the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Quoted as the structured rendering quotes a text, capped as every text of the peer.
std::string quoted_peer_text(std::string_view text) {
  std::string out;
  quillet::debug::append_quoted(out, quillet::peer_text(text));
  return out;
}

// The response head as a multi-line structured rendering, a newline, "body: " and the body.
std::string describe_refusal(const quillet::RefusedHandshake& response) {
  // The version is packed as major times ten plus minor: 11 prints as HTTP/1.1.
  std::string out = "Response {\n    status: " + std::to_string(response.status) + ",\n    version: HTTP/" +
                    std::to_string(response.version / 10) + "." + std::to_string(response.version % 10) +
                    ",\n    headers: {\n";
  for (const auto& [name, value] : response.headers)
    out += "        " + quoted_peer_text(name) + ": " + quoted_peer_text(value) + ",\n";
  out += "    },\n}\nbody: ";
  // A body that is not valid UTF-8 is shown as None, the bytes themselves being left out.
  if (tracing::text::is_valid_utf8(response.body))
    out += "Some(\n    " + quoted_peer_text(response.body) + ",\n)";
  else
    out += "None";
  return out;
}

}  // namespace

// The refusal is copied out of the error, and the error is moved only when there is none, since
// `transport` may refer into it.
RecipeError RecipeError::build_client(fenmoor::BuildClientError e) {
  const auto& transport = e.transport_error();
  if (transport && transport->refused_handshake()) return RecipeError(*transport->refused_handshake());
  return RecipeError(std::move(e));
}

// Two causes share HttpError, a refused handshake and a plain HttpText; cause() tells them apart.
// There is no catch-all lambda, so a new alternative needs its own here and in to_string().
RecipeError::Kind RecipeError::kind() const {
  return std::visit(Overloaded{
                        [](const fenmoor::SessionError&) { return Kind::ClientError; },
                        [](const fenmoor::BuildClientError&) { return Kind::BuildClientError; },
                        [](const quillet::RefusedHandshake&) { return Kind::HttpError; },
                        [](const HttpText&) { return Kind::HttpError; },
                        [](const PythonException&) { return Kind::PythonError; },
                        [](const JsonFailure&) { return Kind::JsonError; },
                        [](const EmptyThread&) { return Kind::EmptyThread; },
                        [](const NonStringFragment&) { return Kind::NonStringFragment; },
                    },
                    *cause_);
}

// Each lambda returns std::string, as std::visit needs one common result type; hence the explicit
// construction for the fixed texts. A NaN refused by py_to_json reads "Python error: ValueError:
// NaN/Inf not valid in JSON".
std::string RecipeError::to_string() const {
  return std::visit(Overloaded{
                        [](const fenmoor::SessionError& e) { return e.to_string(); },
                        [](const fenmoor::BuildClientError& e) { return e.to_string(); },
                        [](const quillet::RefusedHandshake& r) { return describe_refusal(r); },
                        [](const HttpText& h) { return h.text; },
                        [](const PythonException& p) { return "Python error: " + p.text; },
                        [](const JsonFailure& j) { return "JSON error: " + j.text; },
                        [](const EmptyThread&) { return std::string("Empty thread error"); },
                        [](const NonStringFragment&) { return std::string("Non-string fragment error"); },
                    },
                    *cause_);
}

}  // namespace orvel
