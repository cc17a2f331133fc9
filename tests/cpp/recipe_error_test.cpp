// The display text of every error a recipe can see, rendered from the structured error it was
// made from.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvel/recipe_error.hpp"

namespace {

using fenmoor::BuildClientError;
using fenmoor::SessionError;
using orvel::RecipeError;
using Kind = RecipeError::Kind;

// Both strings are taken by value and moved in, so each call builds its own response with one
// content-type header. The 11 is what the table below expects to see displayed as HTTP/1.1.
quillet::RefusedHandshake refusal(std::string header_value, std::string body) {
  return {403, "Forbidden", 11, {{"content-type", std::move(header_value)}}, std::move(body)};
}

// The table expects HttpError for this path, while the same nesting without a response
// ("Connection refused") gives BuildClientError, so the attached response decides the kind. The
// "status code" message appears in none of the expected texts; the response itself is rendered
// instead.
RecipeError refused(quillet::RefusedHandshake response) {
  return RecipeError::build_client(
      BuildClientError::transport(quillet::Error::connection("status code: 403 Forbidden", std::move(response))));
}

// text is a std::string because the long-header row builds its expected value at run time, while
// name is only a label for failures.
struct Case {
  const char* name;
  RecipeError error;
  Kind kind;
  std::string text;
};

// The rows pass through an initializer list, whose elements a vector can only copy, so RecipeError
// has to stay copyable for this table to compile.
std::vector<Case> cases() {
  using namespace std::chrono_literals;
  // Quoting differs by source: service text goes in as is, while client_text and worker messages
  // are quoted and escaped, so a newline becomes backslash n. A deadline prints in seconds, 1500
  // ms as 1.5 s. In a refused handshake the 300-byte header value shows its first 256 bytes, an
  // ellipsis and the full length. The lone byte 0xff is not valid UTF-8 and gives body None,
  // whereas an empty body still gives Some with an empty string.
  return {
      // The session client's errors.
      {"request queued after the end",
       RecipeError::client(SessionError::disconnected(fenmoor::Request(fenmoor::DeallocModelRequest{"m"}))),
       Kind::ClientError, "WebSocketDisconnectionError: channel closed"},
      {"connection ended while waiting", RecipeError::client(SessionError::receive_failed()), Kind::ClientError,
       "WebSocketReceiveError: channel closed"},
      {"service error text", RecipeError::client(SessionError::service("no model \"m\"")), Kind::ClientError,
       "FenmoorError: no model \"m\""},
      {"event not queued", RecipeError::client(SessionError::event_not_queued()), Kind::ClientError,
       "FenmoorError: SendError { .. }"},
      {"two worker errors", RecipeError::client(SessionError::workers({"a", "b \"c\""})), Kind::ClientError,
       "WorkerError: [\n    \"a\",\n    \"b \\\"c\\\"\",\n]"},
      {"no worker error", RecipeError::client(SessionError::workers({})), Kind::ClientError, "WorkerError: []"},
      {"unusable answer", RecipeError::client_text("No response"), Kind::ClientError, "ClientError: \"No response\""},
      {"unusable answer, escaped", RecipeError::client_text("a\\b\n\"c\""), Kind::ClientError,
       "ClientError: \"a\\\\b\\n\\\"c\\\"\""},
      // Establishing the session.
      {"transport failure",
       RecipeError::build_client(BuildClientError::transport(quillet::Error::connection("Connection refused"))),
       Kind::BuildClientError, "ConnectionError: Connection refused"},
      {"WebSocket failure", RecipeError::build_client(BuildClientError::transport(quillet::Error::websocket("bad frame"))),
       Kind::BuildClientError, "WebSocketError: bad frame"},
      {"frame that does not decode",
       RecipeError::build_client(BuildClientError::transport(
           quillet::Error::encoding(quillet::SerializationDeserializationError::json("expected value")))),
       Kind::BuildClientError, "SerializationDeserializationError: JsonError: expected value"},
      {"closed before the session id", RecipeError::build_client(BuildClientError::closed()), Kind::BuildClientError,
       "Connection closed while waiting for resources"},
      {"protocol mismatch", RecipeError::build_client(BuildClientError::mismatch("abc", "def")),
       Kind::BuildClientError,
       "Cannot establish connection: mismatch between the orvel client protocol (hash=abc) and the orvl server "
       "(hash=def). The user might want to update its orvel client. "},
      {"deadline", RecipeError::build_client(BuildClientError::timed_out("the protocol fingerprint", 1500ms)),
       Kind::BuildClientError, "Cannot establish connection: timed out after 1.5 s waiting for the protocol fingerprint"},
      {"event before the fingerprint", RecipeError::build_client(BuildClientError::critical("protocol error: x")),
       Kind::BuildClientError, "protocol error: x"},
      {"invalid URI", RecipeError::build_client(BuildClientError::invalid_uri("no scheme")), Kind::BuildClientError,
       "InvalidUri: no scheme"},
      {"refused handshake", refused(refusal("text/plain", "go away")), Kind::HttpError,
       "Response {\n    status: 403,\n    version: HTTP/1.1,\n    headers: {\n        \"content-type\": \"text/plain\",\n"
       "    },\n}\nbody: Some(\n    \"go away\",\n)"},
      {"refused handshake, body not UTF-8", refused(refusal("x", "\xff")), Kind::HttpError,
       "Response {\n    status: 403,\n    version: HTTP/1.1,\n    headers: {\n        \"content-type\": \"x\",\n"
       "    },\n}\nbody: None"},
      {"refused handshake, long header", refused(refusal(std::string(300, 'v'), "")), Kind::HttpError,
       "Response {\n    status: 403,\n    version: HTTP/1.1,\n    headers: {\n        \"content-type\": \"" +
           std::string(256, 'v') + "\xE2\x80\xA6 (300 bytes)\",\n    },\n}\nbody: Some(\n    \"\",\n)"},
      // The Python layer's own failures.
      {"empty thread", RecipeError::empty_thread(), Kind::EmptyThread, "Empty thread error"},
      {"non-string fragment", RecipeError::non_string_fragment(), Kind::NonStringFragment, "Non-string fragment error"},
      {"bad turn dict", RecipeError::http("type field is required"), Kind::HttpError, "type field is required"},
      {"Python exception", RecipeError::python("ValueError: NaN/Inf not valid in JSON"), Kind::PythonError,
       "Python error: ValueError: NaN/Inf not valid in JSON"},
      {"JSON failure", RecipeError::json("missing field `turns`"), Kind::JsonError, "JSON error: missing field `turns`"},
  };
}

TEST(RecipeErrorTest, EachFailureRendersItsText) {
  for (const Case& c : cases()) {
    // Puts the row's name into failures inside the loop. The checks are EXPECT, so one bad row
    // does not hide the rows after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // A copy shares the cause and renders alike.
    RecipeError copy = c.error;
    EXPECT_EQ(copy.to_string(), c.text);
  }
}

TEST(RecipeErrorTest, KeepsTheStructuredErrorItWasMadeFrom) {
  RecipeError unsent = RecipeError::client(SessionError::disconnected(fenmoor::Request(fenmoor::DeallocModelRequest{"m"})));
  // get_if yields null when the cause holds another alternative, so the ASSERT below must come
  // before the dereference. The pointer refers to the cause reached through unsent, which has to
  // outlive it.
  const auto* session = std::get_if<SessionError>(&unsent.cause());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->unsent_request());
  EXPECT_EQ(*session->unsent_request(), fenmoor::Request(fenmoor::DeallocModelRequest{"m"}));

  // The refusing response stays whole: its body is not cut, only its display is.
  RecipeError refusal_error = refused(refusal("text/plain", std::string(1000, 'b')));
  // The cause is the response itself and not a BuildClientError, although refused() wrapped it in
  // one: build_client takes a refusal out of its wrapping.
  const auto* response = std::get_if<quillet::RefusedHandshake>(&refusal_error.cause());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 403u);
  EXPECT_EQ(response->body.size(), 1000u);
}

// A queue that refused an event reads as the service error "SendError { .. }" but is told apart
// from one by its kind, in the display and in the debug form of log lines.
TEST(RecipeErrorTest, AnEventNotQueuedIsNoServiceError) {
  // The two carry the same wording, so the text checks below hold for both and only kind()
  // separates them. Code that has to tell them apart must branch on kind(), not on the message.
  SessionError local = SessionError::event_not_queued();
  SessionError remote = SessionError::service("SendError { .. }");
  EXPECT_EQ(local.kind(), SessionError::Kind::EventNotQueued);
  EXPECT_EQ(remote.kind(), SessionError::Kind::FenmoorError);
  EXPECT_EQ(local.to_string(), remote.to_string());
  EXPECT_EQ(local.debug(), remote.debug());
  // The debug form quotes the text inside a variant name. Together with the equality above this
  // pins it for both errors, even though local has the kind EventNotQueued.
  EXPECT_EQ(local.debug(), "FenmoorError(\"SendError { .. }\")");
}

}  // namespace
