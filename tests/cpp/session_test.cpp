// Session establishment and the session client, against orvel-local on a loopback port.
#include <gtest/gtest.h>

#include <array>
#include <future>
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
  // Port 0 lets the system pick a free port; options() asks the listener for the resulting URL.
  // The listener is started before the thread because io_context::run() returns as soon as the
  // context has no work left.
  SessionTest() {
    listener_ = std::make_shared<orvel_local::Listener>(service_io_.get_executor(), "127.0.0.1", 0);
    listener_->start();
    service_thread_ = std::thread([this] { service_io_.run(); });
  }
  // The runtime is joined, not stopped: every connection is closed by then, and its tasks must
  // run to their end to release what they hold.
  ~SessionTest() override {
    runtime_.join();
    // Stopping makes run() return even while the listener still has work pending; without it the
    // join below could wait forever. The client side has already been joined, so the service was
    // still answering while the last client tasks finished.
    service_io_.stop();
    service_thread_.join();
  }

  // Options for a session with the local service. A non-empty `fault` travels as a request header,
  // so it belongs to this one session and two sessions in the same test can ask for different
  // faults.
  fenmoor::SessionOptions options(const std::string& fault = "") {
    fenmoor::SessionOptions o;
    o.addr = listener_->websocket_url();
    o.num_gpus = 2;
    o.use_case = "default";
    o.compute_pool = "default";
    if (!fault.empty()) o.headers.emplace_back("x-orvel-local-fault", fault);
    return o;
  }

  // Runs the establishing coroutine on the runtime and blocks the test thread until it ends.
  // Expected failures come back in the Result; an exception leaving the coroutine would be
  // rethrown by get().
  quillet::Result<SessionClient, BuildClientError> establish(fenmoor::SessionOptions o) {
    return asio::co_spawn(runtime_, fenmoor::get_client_with_auth(std::move(o)), asio::use_future).get();
  }

  // For tests that need a working session: a failed establishment becomes an exception carrying
  // its text, which ends the test there instead of leaving it to dereference an empty Result.
  SessionClient open(const std::string& fault = "") {
    auto session = establish(options(fault));
    if (!session) throw std::runtime_error(session.error().to_string());
    return std::move(*session);
  }

  // Sends one typed request and blocks for its answer, which is why `client` may be passed by
  // reference. Service and transport errors arrive in the returned result, while an exception from
  // better_push passes through get() to the caller.
  template <class T>
  auto round_trip(SessionClient& client, T request) {
    return asio::co_spawn(runtime_, client.better_push(std::move(request)), asio::use_future).get();
  }

  asio::thread_pool runtime_{3};

 private:
  // Declared before the listener, which holds this context's executor: members are destroyed in
  // reverse order, so the context outlives the fixture's reference to the listener.
  asio::io_context service_io_;
  std::shared_ptr<orvel_local::Listener> listener_;
  std::thread service_thread_;
};

TEST_F(SessionTest, EstablishesAndLogsTheServiceLinesInOrder) {
  // The capture has to exist before open(), since the lines under test are logged while the
  // session is being established.
  test::ScopedCapture logs;
  auto client = open();
  std::vector<std::string> lines;
  for (const auto& r : logs->records())
    if (r.target == "fenmoor_shared::client") lines.push_back(r.message);
  // A fatal assertion, because lines[2] is indexed just below.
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
  // The service refusing a request is not a broken connection: it comes back as a FenmoorError
  // carrying the service's text, over the same client that has just served the first request.
  auto unserved = round_trip(client, fenmoor::GetModelInfoRequest{"m"});
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().kind(), SessionError::Kind::FenmoorError);
  EXPECT_EQ(unserved.error().to_string(), "FenmoorError: no model with tag \"m\" is live in this session");
}

// Asks the service for one fault per case and checks both the error kind and the start of its
// text. Prefixes are enough for the loop; the end of the mismatch text and the body of a refused
// upgrade are checked separately after it.
TEST_F(SessionTest, EstablishmentFailuresHaveTheirTexts) {
  // Computed rather than written out, so that the expected mismatch text follows the protocol
  // definition when that changes.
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
  // The HTTP answer that refused the upgrade is reached through the transport error. This is a
  // reference, so `refused` has to stay a named variable for as long as `response` is used.
  const auto& response = refused.error().transport_error()->refused_handshake();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "refused by fault injection");
}

TEST_F(SessionTest, InvalidAddressIsInvalidUri) {
  // Everything but the address stays usable, so the address alone accounts for the failure.
  auto o = options();
  o.addr = "not a url";
  auto session = establish(o);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), BuildClientError::Kind::InvalidUri);
  EXPECT_TRUE(session.error().to_string().starts_with("InvalidUri: "));
}

TEST_F(SessionTest, ServiceErrorsBecomeSessionErrors) {
  // These faults leave establishment intact: open() would throw otherwise. They show up in the
  // answer to a request.
  auto failing = open("error");
  auto error = round_trip(failing, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "FenmoorError: injected service error");

  auto workers = open("worker-error");
  // A worker failure is a successful round trip whose payload holds the error, so `unit` tests
  // true. It turns into a session error when into_unit_result unpacks it.
  auto unit = round_trip(workers, fenmoor::DeallocModelRequest{"m"});
  ASSERT_TRUE(unit);
  auto converted = fenmoor::into_unit_result(std::move(*unit));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().to_string(),
            "WorkerError: [\n    \"first worker failed\",\n    \"second worker failed\",\n]");
}

TEST_F(SessionTest, UnexpectedVariantIsAFatalProtocolError) {
  auto client = open("unexpected-variant");
  // A try block rather than EXPECT_THROW, because the message is examined as well. An answer of
  // the wrong variant, here Stats for a model info request, is thrown and not returned as an
  // error, even though the answer itself was an Ok.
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
  // Repeated so that later requests are covered as well as the one right after close(). Each has
  // to return an error rather than wait for an answer, and either of the two channel texts is
  // accepted.
  for (int i = 0; i < 3; ++i) {
    auto result = round_trip(client, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
    ASSERT_FALSE(result);
    auto text = result.error().to_string();
    EXPECT_TRUE(text == "WebSocketDisconnectionError: channel closed" || text == "WebSocketReceiveError: channel closed")
        << text;
  }
  // notify() hands back its result directly, with no coroutine to wait for, and words a closed
  // channel differently from a request.
  EXPECT_EQ(client.notify(fenmoor::CSE(fenmoor::JobRequest{1})).error().to_string(), "FenmoorError: SendError { .. }");
}

TEST_F(SessionTest, AnswerForAnUnsentIdEndsTheSession) {
  auto client = open("unknown-id");
  // The answer carries an id this client never sent, so nothing can be matched to the waiting
  // request. The request must still end, and does so with the closed channel as its error.
  auto result = round_trip(client, fenmoor::GetGraderConfigRequest{"g", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "WebSocketReceiveError: channel closed");
}

TEST(SessionUrl, QueryValuesCannotChangeTheUrlStructure) {
  struct Case {
    std::string addr;
    // A missing value leaves its parameter out altogether instead of sending it empty.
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
  // Accepts the upgrade and closes straight away. That is enough here, as the server records the
  // upgrade request and the headers are all this test looks at.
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
    // The close comes before any fingerprint, so each attempt is expected to fail this way, with
    // or without a key.
    EXPECT_EQ(session.error().kind(), BuildClientError::Kind::ConnectionClosed);
  };
  attempt(std::nullopt);
  attempt("k");
  runtime.join();
  auto requests = server.requests();
  // Both attempts ran one after the other, so index 0 is the one without a key and index 1 the one
  // with it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].count(boost::beast::http::field::authorization), 0u);
  std::vector<std::string> names;
  for (const auto& f : requests[1]) names.emplace_back(f.name_string());
  // Position of a header in the order received; a missing name yields names.size(). A missing
  // "x-one" or "cf-access-token" thus fails one of the comparisons below, and a missing
  // "Authorization" is caught by the value check at the end.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("x-one"), at("cf-access-token"));
  EXPECT_LT(at("cf-access-token"), at("Authorization"));
  EXPECT_EQ(requests[1]["Authorization"], "Bearer k");
}

}  // namespace

// ---- establishing against scripted peers: deadlines, closes, oversized texts ---------------------

namespace {

using namespace std::chrono_literals;
using test::ServerSocket;
namespace beast = boost::beast;

// Sends one text message, the form in which the scripts deliver the fingerprint. The write error
// is returned in the tuple and dropped, so a client that has already given up does not throw
// inside the script.
asio::awaitable<void> send_text(ServerSocket& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Sends one event in a binary message using the Compact encoding. `bytes` lives in the coroutine
// frame, which keeps the buffer valid until the write completes.
asio::awaitable<void> send_event(ServerSocket& ws, fenmoor::SSE event) {
  auto bytes = fenmoor::encode(fenmoor::ServerMessage::event(std::move(event)), quillet::ContentType::Compact).value();
  ws.binary(true);
  co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// Keeps the connection open without saying anything more, discarding what the client sends until
// the read fails. Staying in a read also lets Beast handle control frames such as the client's
// close.
asio::awaitable<void> drain(ServerSocket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// A cancelled wait simply ends the pause early, since the timer's error is not turned into an
// exception.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A fixed id that is not nil, so a test can compare what the client reports with what the script
// sent.
quillet::Uuid some_session_id() {
  quillet::Uuid id{};
  id.data[15] = 7;
  return id;
}

// Opens a session to `url`; nothing when the attempt did not end within a generous bound, so
// that an attempt that never ends fails the test instead of hanging it.
std::optional<quillet::Result<SessionClient, BuildClientError>> attempt(asio::thread_pool& runtime, std::string url,
                                                                      std::chrono::milliseconds connect_timeout) {
  fenmoor::SessionOptions o;
  o.addr = std::move(url);
  o.num_gpus = 1;
  o.connect_timeout = connect_timeout;
  // Shared with the completion handler, because on a timeout this function returns first and the
  // handler may still run later. The outer optional says whether the attempt ended, the inner
  // Result how it ended.
  auto done = std::make_shared<std::promise<quillet::Result<SessionClient, BuildClientError>>>();
  asio::co_spawn(runtime, fenmoor::get_client_with_auth(std::move(o)),
                 [done](std::exception_ptr, quillet::Result<SessionClient, BuildClientError> r) { done->set_value(std::move(r)); });
  auto outcome = done->get_future();
  if (outcome.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return outcome.get();
}

// A peer that takes the TCP connection and never answers the upgrade.
class MuteTcpServer {
 public:
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  // Reads and discards whatever arrives, the upgrade request included, and writes nothing back.
  // The socket is owned by the coroutine frame, so the connection stays open until the client
  // drops it or the read fails otherwise.
  static asio::awaitable<void> hold(asio::ip::tcp::socket socket) {
    std::array<char, 256> sink;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  test::LoopbackServer server_{[](asio::ip::tcp::socket socket) { return hold(std::move(socket)); }};
};

// Each script goes silent at a chosen step, and the error must name that step. In the last case a
// plain text message follows the fingerprint; it is not a Log event, so the deadline still applies
// and the wait is still for the session id.
TEST(SessionDeadline, EachSilentStepTimesOutNamingIt) {
  const std::string fingerprint = fenmoor::protocol_fingerprint();
  struct Case {
    std::string name;
    test::Script script;  // null: the peer never answers the upgrade
    std::string step;
  };
  const std::vector<Case> cases = {
      {"no upgrade", nullptr, "the WebSocket upgrade"},
      {"no fingerprint", [](ServerSocket& ws, const test::Upgrade&) { return drain(ws); }, "the protocol fingerprint"},
      {"no session id",
       [fingerprint](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
         // A lambda coroutine reads its captures from the closure, not from its own frame, so the
         // closure must live until the script has finished.
         co_await send_text(ws, fingerprint);
         co_await drain(ws);
       },
       "the session id"},
      {"raw text is no Log line",
       [fingerprint](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
         co_await send_text(ws, fingerprint);
         co_await send_text(ws, "still starting");
         co_await drain(ws);
       },
       "the session id"},
  };
  asio::thread_pool runtime(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One of the two peers is created per case. Both are declared out here so that the chosen one
    // lives until the attempt has ended.
    std::optional<MuteTcpServer> mute;
    std::optional<test::WsTestServer> server;
    if (c.script)
      server.emplace(c.script);
    else
      mute.emplace();
    auto session = attempt(runtime, c.script ? server->url("") : mute->url(), 200ms);
    ASSERT_TRUE(session) << "the attempt never ended";
    ASSERT_FALSE(*session);
    EXPECT_EQ(session->error().kind(), BuildClientError::Kind::TimedOut);
    // The 200 ms deadline is reported in seconds, hence "0.2 s".
    EXPECT_EQ(session->error().to_string(), "Cannot establish connection: timed out after 0.2 s waiting for " + c.step);
  }
  // Reached when no fatal assertion fired. If one returns early, the pool's destructor stops the
  // pool instead of waiting for its work, so an attempt that never ends cannot block the test
  // there.
  runtime.join();
}

// A busy cluster queues a recipe for as long as it must: after its first Log line the service
// may take its time.
TEST(SessionDeadline, WaitingForResourcesIsExemptAfterTheFirstLogLine) {
  const std::string fingerprint = fenmoor::protocol_fingerprint();
  test::WsTestServer server([fingerprint](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await send_text(ws, fingerprint);
    // A string event is a Log line. From here on the 200 ms deadline no longer applies, so the
    // session id arriving a full second later is still accepted.
    co_await send_event(ws, fenmoor::SSE(std::string("queued behind 3 recipes")));
    co_await pause(1s);  // five times the deadline
    co_await send_event(ws, fenmoor::SSE(some_session_id()));
    co_await drain(ws);
  });
  asio::thread_pool runtime(3);
  {
    // The session goes out of scope before runtime.join(), which waits for all outstanding work,
    // the connection's own tasks included.
    auto session = attempt(runtime, server.url(""), 200ms);
    ASSERT_TRUE(session);
    ASSERT_TRUE(*session) << (*session).error().to_string();
    EXPECT_EQ((*session)->session_id(), some_session_id());
  }
  runtime.join();
}

// A close frame, or a frame breaking the protocol, from a peer that then keeps its socket open
// ends the attempt at once, deadline or none.
TEST(SessionClosing, PeerClosingWithoutLettingGoEndsTheAttempt) {
  struct Case {
    std::string name;
    // Complete frame as it goes on the wire, header included.
    std::vector<std::uint8_t> frame;
  };
  const std::vector<Case> cases = {
      {"close frame", {0x88, 0x02, 0x03, 0xE8}},
      {"reserved opcode", {0x83, 0x00}},
  };
  asio::thread_pool runtime(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WsTestServer server([frame = c.frame](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
      auto& socket = ws.next_layer().socket();
      // Written to the socket beneath the WebSocket stream, so Beast neither frames the bytes nor
      // learns that a close was sent, and starts no closing handshake of its own.
      co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
      // Holds the TCP connection open far beyond the 10 s bound in attempt(): a client that waited
      // for the peer to hang up would fail the test.
      co_await pause(60s);
    });
    // With no deadline set, the frame itself has to end the attempt.
    auto session = attempt(runtime, server.url(""), 0ms);
    ASSERT_TRUE(session) << "the attempt never ended";
    ASSERT_FALSE(*session);
    EXPECT_EQ(session->error().kind(), BuildClientError::Kind::ConnectionClosed);
  }
  runtime.join();
}

// Whatever the peer sends is quoted at most peer_text_limit bytes long in errors and log lines.
TEST(SessionPeerText, OversizedPeerTextsAreCapped) {
  // 1u << 20 is 1048576 bytes. A capped quote is the first 256 bytes followed by an ellipsis and
  // the full size, which is what `tail` spells out.
  const std::string huge(1u << 20, 'x');
  const std::string tail = "\xE2\x80\xA6 (1048576 bytes)";
  const std::string fingerprint = fenmoor::protocol_fingerprint();
  asio::thread_pool runtime(3);

  {  // in place of the fingerprint
    test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
      co_await send_text(ws, huge);
      co_await drain(ws);
    });
    auto session = attempt(runtime, server.url(""), 0ms);
    // The attempt ended, and ended in an error.
    ASSERT_TRUE(session && !*session);
    EXPECT_EQ(session->error().kind(), BuildClientError::Kind::ProtocolVersionMismatch);
    auto text = session->error().to_string();
    EXPECT_NE(text.find("(hash=" + std::string(256, 'x') + tail + ")."), std::string::npos);
    // Bounds the whole message, so the long text cannot slip in at some second place that the
    // search above would not notice.
    EXPECT_LT(text.size(), 1000u);
  }
  {  // a Log line, then an error answer and a worker error
    test::ScopedCapture logs;
    test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
      co_await send_text(ws, fingerprint);
      co_await send_event(ws, fenmoor::SSE(huge));
      co_await send_event(ws, fenmoor::SSE(some_session_id()));
      // Answers exactly two requests; the counter moves only when an answer is chosen, so other
      // messages do not use one up.
      for (int answered = 0; answered < 2;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto data = buffer.cdata();
        auto msg = fenmoor::decode_client_message({static_cast<const std::uint8_t*>(data.data()), n},
                                                  quillet::ContentType::Compact);
        // Alternative 0 holds the requests, which carry an id to answer. Undecodable messages and
        // other kinds, such as the JobRequest sent while establishing, are passed over.
        if (!msg || msg->index() != 0) continue;
        auto id = std::get<0>(*msg).id;
        // The first request gets the oversized service error, the second the worker error. The
        // client below waits for each answer before sending the next request, which fixes the
        // pairing.
        auto result = answered++ == 0 ? fenmoor::ResponseResult::err(huge)
                                      : fenmoor::ResponseResult::ok(fenmoor::Response(
                                            fenmoor::UnitResult(fenmoor::WorkerError{{huge, "short"}, {1, 1}, {0, 1}})));
        auto bytes = fenmoor::encode(fenmoor::ServerMessage::response(id, std::move(result)),
                                     quillet::ContentType::Compact).value();
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      }
      co_await drain(ws);
    });
    auto session = attempt(runtime, server.url(""), 0ms);
    ASSERT_TRUE(session && *session);
    EXPECT_TRUE(logs->has(Level::Info, std::string(256, 'x') + tail));
    for (const auto& r : logs->records()) EXPECT_LT(r.message.size(), 1000u);

    // The first dereference opens the optional, the second the Result.
    auto& client = **session;
    auto failed = asio::co_spawn(runtime, client.better_push(fenmoor::GetGraderConfigRequest{"g", std::nullopt}),
                                 asio::use_future).get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "FenmoorError: " + std::string(256, 'x') + tail);
    auto unit = asio::co_spawn(runtime, client.better_push(fenmoor::DeallocModelRequest{"m"}), asio::use_future).get();
    ASSERT_TRUE(unit);
    auto workers = fenmoor::into_unit_result(std::move(*unit));
    ASSERT_FALSE(workers);
    // The cap applies to each worker message by itself: the long one is cut to 256 bytes plus the
    // tail, and "short" arrives unchanged.
    EXPECT_EQ(workers.error().messages(), (std::vector<std::string>{std::string(256, 'x') + tail, "short"}));
    // Ends the connection, so that the script's drain() returns and runtime.join() has no session
    // left to wait for.
    client.close();
  }
  runtime.join();
}

}  // namespace

namespace {

// The owner cancelling an attempt ends it at once, deadline or not.
TEST(SessionDeadline, CancellingTheAttemptEndsItBeforeTheDeadline) {
  auto asked = std::make_shared<std::promise<void>>();
  test::WsTestServer server([asked](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));  // the JobRequest
    // Tells the test that the upgrade is done and the client has sent its first message, so the
    // cancellation hits an attempt that is waiting for the fingerprint.
    if (!ec) asked->set_value();
    co_await drain(ws);  // and never a fingerprint
  });
  asio::thread_pool runtime(3);
  {
    // A cancellation signal may not be emitted while the coroutine is using its slot on another
    // thread. Running the coroutine on a strand and posting the emission to the same strand keeps
    // the two apart on a pool of three threads.
    auto strand = asio::make_strand(runtime);
    asio::cancellation_signal signal;
    fenmoor::SessionOptions o;
    o.addr = server.url("");
    o.connect_timeout = 60s;
    auto done = std::make_shared<std::promise<BuildClientError::Kind>>();
    asio::co_spawn(strand, fenmoor::get_client_with_auth(std::move(o)),
                   asio::bind_cancellation_slot(signal.slot(), [done](std::exception_ptr, quillet::Result<SessionClient, BuildClientError> r) {
                     // A session that came up anyway is reported as CriticalError, which cannot
                     // pass for the expected ConnectionClosed.
                     done->set_value(r ? BuildClientError::Kind::CriticalError : r.error().kind());
                   }));
    ASSERT_EQ(asked->get_future().wait_for(10s), std::future_status::ready);
    // Terminal is the type a spawned coroutine reacts to by default. `signal` is captured by
    // reference and has to outlive this handler, which the wait for the outcome below sees to.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto outcome = done->get_future();
    // The 10 s bound lies well under the 60 s connect timeout, so an outcome within it cannot come
    // from the deadline.
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the cancelled attempt waited for its deadline";
    EXPECT_EQ(outcome.get(), BuildClientError::Kind::ConnectionClosed);
  }
  runtime.join();
}

}  // namespace
