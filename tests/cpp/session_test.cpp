// Session establishment and the session client, against orvel-local on a loopback port.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "fenmoor/fingerprint.hpp"
#include "fenmoor/session.hpp"
#include "log_capture.hpp"
#include "service/listener.hpp"
#include "ws_test_server.hpp"

namespace {

namespace asio = boost::asio;
using fenmoor::BuildClientError;
using fenmoor::SessionClient;
using fenmoor::SessionError;
using tracing::Level;

// orvel-local on its own thread, and a three-thread client runtime.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    listener_ = std::make_shared<orvel_local::Listener>(service_io_.get_executor(), "127.0.0.1", 0);
    listener_->start();
    service_thread_ = std::thread([this] { service_io_.run(); });
  }
  // The runtime is joined, not stopped: every connection is closed by then, and its tasks must
  // run to their end to release what they hold.
  ~SessionTest() override {
    runtime_.join();
    service_io_.stop();
    service_thread_.join();
  }

  fenmoor::SessionOptions options(const std::string& fault = "") {
    fenmoor::SessionOptions o;
    o.addr = listener_->websocket_url();
    o.num_gpus = 2;
    o.use_case = "default";
    o.compute_pool = "default";
    if (!fault.empty()) o.headers.emplace_back("x-orvel-local-fault", fault);
    return o;
  }

  quillet::Result<SessionClient, BuildClientError> establish(fenmoor::SessionOptions o) {
    return asio::co_spawn(runtime_, fenmoor::get_client_with_auth(std::move(o)), asio::use_future).get();
  }

  SessionClient open(const std::string& fault = "") {
    auto session = establish(options(fault));
    if (!session) throw std::runtime_error(session.error().to_string());
    return std::move(*session);
  }

  template <class T>
  auto round_trip(SessionClient& client, T request) {
    return asio::co_spawn(runtime_, client.better_push(std::move(request)), asio::use_future).get();
  }

  asio::thread_pool runtime_{3};

 private:
  asio::io_context service_io_;
  std::shared_ptr<orvel_local::Listener> listener_;
  std::thread service_thread_;
};

TEST_F(SessionTest, EstablishesAndLogsTheServiceLinesInOrder) {
  test::ScopedCapture logs;
  auto client = open();
  std::vector<std::string> lines;
  for (const auto& r : logs->records())
    if (r.target == "fenmoor_shared::client") lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 3u);
  std::string id = quillet::debug::to_string(client.session_id());
  EXPECT_EQ(lines[2], "Resource acquired: session id = " + id);
  EXPECT_FALSE(client.session_id().is_nil());
  EXPECT_TRUE(client.uri().ends_with("/api/v1/recipe?use_case=default&compute_pool=default"));
}

TEST_F(SessionTest, TypedRoundTripReturnsTheExpectedPayload) {
  auto client = open();
  auto config = round_trip(client, fenmoor::GetGraderConfigRequest{"grader-7", "default"});
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->key, "grader-7");
  auto unserved = round_trip(client, fenmoor::GetModelInfoRequest{"m"});
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().kind(), SessionError::Kind::FenmoorError);
  EXPECT_EQ(unserved.error().to_string(), "FenmoorError: no model with tag \"m\" is live in this session");
}

TEST_F(SessionTest, EstablishmentFailuresHaveTheirTexts) {
  std::string own = fenmoor::protocol_fingerprint();
  struct Case {
    std::string fault;
    BuildClientError::Kind kind;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"wrong-fingerprint", BuildClientError::Kind::ProtocolVersionMismatch,
       "Cannot establish connection: mismatch between the orvel client protocol (hash=" + own +
           ") and the orvl server (hash="},
      {"event-first", BuildClientError::Kind::CriticalError,
       "protocol error: the server should first send its version of the protocol. Something different was received"},
      {"close-after-fingerprint", BuildClientError::Kind::ConnectionClosed,
       "Connection closed while waiting for resources"},
      {"refuse-403", BuildClientError::Kind::WebSocketClientError, "ConnectionError: status code: 403 Forbidden"},
      {"refuse-401", BuildClientError::Kind::WebSocketClientError, "ConnectionError: status code: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto session = establish(options(c.fault));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), c.kind);
    EXPECT_TRUE(session.error().to_string().starts_with(c.text_start)) << session.error().to_string();
  }
  auto mismatch = establish(options("wrong-fingerprint"));
  EXPECT_TRUE(mismatch.error().to_string().ends_with("). The user might want to update its orvel client. "));
  auto refused = establish(options("refuse-403"));
  const auto& response = refused.error().transport_error()->refused_handshake();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "refused by fault injection");
}

TEST_F(SessionTest, InvalidAddressIsInvalidUri) {
  auto o = options();
  o.addr = "not a url";
  auto session = establish(o);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), BuildClientError::Kind::InvalidUri);
  EXPECT_TRUE(session.error().to_string().starts_with("InvalidUri: "));
}

TEST_F(SessionTest, ServiceErrorsBecomeSessionErrors) {
  auto failing = open("error");
  auto error = round_trip(failing, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "FenmoorError: injected service error");

  auto workers = open("worker-error");
  auto unit = round_trip(workers, fenmoor::DeallocModelRequest{"m"});
  ASSERT_TRUE(unit);
  auto converted = fenmoor::into_unit_result(std::move(*unit));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().to_string(),
            "WorkerError: [\n    \"first worker failed\",\n    \"second worker failed\",\n]");
}

TEST_F(SessionTest, UnexpectedVariantIsAFatalProtocolError) {
  auto client = open("unexpected-variant");
  try {
    (void)round_trip(client, fenmoor::GetModelInfoRequest{"m"});
    FAIL() << "no protocol violation";
  } catch (const fenmoor::ProtocolViolation& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "did not receive the expected response type GetModelInfoRequest { model_tag: \"m\" } Ok(Stats(StatResponse {")) << e.what();
  }
  // The connection goes on.
  EXPECT_THROW((void)round_trip(client, fenmoor::GetModelInfoRequest{"m"}), fenmoor::ProtocolViolation);
}

TEST_F(SessionTest, AfterCloseRequestsFailFast) {
  auto client = open();
  client.close();
  for (int i = 0; i < 3; ++i) {
    auto result = round_trip(client, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
    ASSERT_FALSE(result);
    auto text = result.error().to_string();
    EXPECT_TRUE(text == "WebSocketDisconnectionError: channel closed" || text == "WebSocketReceiveError: channel closed")
        << text;
  }
  EXPECT_EQ(client.notify(fenmoor::CSE(fenmoor::JobRequest{1})).error().to_string(), "FenmoorError: SendError { .. }");
}

TEST_F(SessionTest, AnswerForAnUnsentIdEndsTheSession) {
  auto client = open("unknown-id");
  auto result = round_trip(client, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "WebSocketReceiveError: channel closed");
}

TEST(SessionUrl, QueryValuesCannotChangeTheUrlStructure) {
  struct Case {
    std::string addr;
    std::optional<std::string> use_case, pool;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"ws://h:1", "default", "default", "ws://h:1/api/v1/recipe?use_case=default&compute_pool=default"},
      {"ws://h:1?x=1", "a", "b", "ws://h:1?x=1/api/v1/recipe&use_case=a&compute_pool=b"},
      {"ws://h", std::nullopt, "p", "ws://h/api/v1/recipe?compute_pool=p"},
      {"ws://h", std::nullopt, std::nullopt, "ws://h/api/v1/recipe"},
      {"ws://h", "a&compute_pool=evil#frag", "p q", "ws://h/api/v1/recipe?use_case=a%26compute_pool%3Devil%23frag&compute_pool=p%20q"},
  };
  for (const auto& c : cases) EXPECT_EQ(fenmoor::session_url(c.addr, c.use_case, c.pool), c.url);
}

TEST(SessionHeaders, AuthorizationComesLastAndOnlyWithAKey) {
  test::WsTestServer server([](test::ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  asio::thread_pool runtime(3);
  auto attempt = [&](std::optional<std::string> key) {
    fenmoor::SessionOptions o;
    o.addr = server.url("");
    o.use_case = o.compute_pool = "default";
    o.api_key = std::move(key);
    o.headers = {{"x-one", "1"}, {"cf-access-token", "t"}};
    auto session = asio::co_spawn(runtime, fenmoor::get_client_with_auth(std::move(o)), asio::use_future).get();
    EXPECT_EQ(session.error().kind(), BuildClientError::Kind::ConnectionClosed);
  };
  attempt(std::nullopt);
  attempt("k");
  runtime.join();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].count(boost::beast::http::field::authorization), 0u);
  std::vector<std::string> names;
  for (const auto& f : requests[1]) names.emplace_back(f.name_string());
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("x-one"), at("cf-access-token"));
  EXPECT_LT(at("cf-access-token"), at("Authorization"));
  EXPECT_EQ(requests[1]["Authorization"], "Bearer k");
}

}  // namespace
