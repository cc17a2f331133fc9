// The connection engine against a real WebSocket server on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "fenmoor/protocol.hpp"
#include "log_capture.hpp"
#include "quillet/client.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace std::chrono_literals;
using fenmoor::ClientMessage;
using fenmoor::FenmoorProtocol;
using fenmoor::Request;
using fenmoor::ResponseResult;
using fenmoor::ServerMessage;
using quillet::ContentType;
using test::ServerSocket;
using tracing::Level;
namespace asio = boost::asio;

using Handle = quillet::ClientHandle<FenmoorProtocol>;
using Connected = quillet::Connected<FenmoorProtocol>;

// Gives nothing both when the read fails and when the message does not decode, so the scripts need
// a single test to know that they should stop. It expects the compact form, whatever kind of frame
// arrived.
asio::awaitable<std::optional<ClientMessage>> next_message(ServerSocket& ws) {
  boost::beast::flat_buffer buffer;
  // as_tuple hands over the error code instead of throwing it, so the client going away is a
  // normal end for a script.
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // A flat buffer is one contiguous block. It starts empty for each call, so its n bytes are
  // exactly one message.
  auto data = buffer.cdata();
  auto msg = fenmoor::decode_client_message({static_cast<const std::uint8_t*>(data.data()), n}, ContentType::Compact);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

// `msg` is a reference, so the call must be awaited in the expression that creates the message:
// the coroutine does not start before that, and a temporary lives until the expression ends.
asio::awaitable<void> send(ServerSocket& ws, const ServerMessage& msg) {
  // The bytes are a local of the coroutine and so outlast the suspended write, which only points
  // at them. An error of the write is dropped, and the test sees the effect on the client's side.
  auto bytes = fenmoor::encode(msg, ContentType::Compact).value();
  ws.binary(true);
  co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// The text is taken by value, so it stays in the coroutine's frame while the write is pending.
asio::awaitable<void> send_text(ServerSocket& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Waits until the peer goes away.
asio::awaitable<void> drain(ServerSocket& ws) {
  while (co_await next_message(ws)) {
  }
}

// The request serves as a carrier for a string. Scripts echo the tag as the answer, which lets a
// test tell whose answer it got.
Request tagged(std::string tag) { return fenmoor::DeallocModelRequest{std::move(tag)}; }

std::string tag_of(const Request& r) { return std::get<fenmoor::DeallocModelRequest>(r).model_tag; }

ResponseResult answer(std::string text) { return ResponseResult::ok(fenmoor::Response(std::move(text))); }

// Expects a success that holds text. For an error or another kind of response std::get throws,
// which fails the test.
std::string text_of(const ResponseResult& r) { return std::get<std::string>(std::get<fenmoor::Response>(r)); }

// A client runtime: a pool of three threads, as each client of the module has.
class Runtime {
 public:
  // Joined, not stopped: closed connections' tasks must run to their end to release what they hold.
  ~Runtime() { pool_.join(); }
  Connected connect(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto result = try_connect(url, std::move(headers));
    EXPECT_TRUE(result) << result.error().to_string();
    return std::move(result).value();
  }
  quillet::Result<Connected, quillet::Error> try_connect(
      const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    quillet::ClientBuilder builder(url, ContentType::Compact);
    for (auto& [k, v] : headers) builder.header(k, v);
    return connect_with(builder);
  }
  // Blocks the calling thread until the handshake is done on the pool. value() needs a URL that
  // parses; a failing handshake comes back as an error and does not throw.
  quillet::Result<Connected, quillet::Error> connect_with(const quillet::ClientBuilder& builder) {
    auto client = builder.build().value();
    return asio::co_spawn(pool_, quillet::connect_with_sse<FenmoorProtocol>(std::move(client)), asio::use_future).get();
  }

 private:
  asio::thread_pool pool_{3};
};

// Takes one value. Nothing means that the channel closed without an answer, which is how a lost
// connection shows itself to a caller.
std::optional<ResponseResult> wait(quillet::Receiver<ResponseResult>& rx) { return rx.receive_blocking(); }

// A connection's handlers must never run on two threads at once: a context that may be run by
// several threads gets a strand, one made for a single thread serves as it is.
TEST(Connection, RunsOnAStrandUnlessItsContextIsMadeForOneThread) {
  // The argument 1 is the promise that a single thread will run this context. The other context
  // makes no such promise, even though no thread runs it in this test.
  asio::io_context one_thread(1), any_threads;
  asio::thread_pool pool(1);
  using Direct = asio::io_context::executor_type;
  auto strand = asio::make_strand(any_threads.get_executor());
  // Exactly one flag is set in each row. It names the type the chosen executor has to hold.
  struct Case {
    const char* what;
    asio::any_io_executor given;
    bool plain, strand_over_direct, strand_over_any;
  } cases[] = {
      {"io_context(1)", one_thread.get_executor(), true, false, false},
      {"io_context()", any_threads.get_executor(), false, true, false},
      {"a strand already", strand, false, true, false},
      {"thread_pool", pool.get_executor(), false, false, true},
  };
  for (const auto& c : cases) {
    auto chosen = quillet::serial_executor(c.given);
    // target<T>() is null unless the executor holds precisely a T, so these checks tell a strand
    // over the plain executor from a strand over the type-erased one.
    EXPECT_EQ(chosen.target<Direct>() != nullptr, c.plain) << c.what;
    EXPECT_EQ(chosen.target<asio::strand<Direct>>() != nullptr, c.strand_over_direct) << c.what;
    EXPECT_EQ(chosen.target<asio::strand<asio::any_io_executor>>() != nullptr, c.strand_over_any) << c.what;
  }
  // A strand that is passed in comes back as the same strand. A second one around it would also
  // keep handlers apart, but would no longer compare equal.
  EXPECT_TRUE(quillet::serial_executor(strand) == asio::any_io_executor(strand));
  pool.join();
}

TEST(Connection, IdsStartAtZeroAndEventsTakeNone) {
  // Carries the observed order from the server's script to the test thread. It can be set once, so
  // the script serves one connection.
  std::promise<std::vector<std::string>> seen;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
      auto msg = co_await next_message(ws);
      if (!msg) break;
      // The index of the message is the kind of envelope: 0 for a request that carries an id, 2
      // for an event that has none.
      if (msg->index() == 0) {
        auto& [id, body] = std::get<0>(*msg);
        order.push_back("request " + std::to_string(id));
        co_await send(ws, ServerMessage::response(id, answer(tag_of(body))));
      } else if (msg->index() == 2) {
        order.push_back("event");
      }
    }
    seen.set_value(order);
    co_await drain(ws);
  });
  // The order of these declarations matters here and in the tests below. Destruction runs
  // backwards: the handle goes first and closes the connection, which lets the pool's join return,
  // and the server goes last.
  Runtime rt;
  auto c = rt.connect(server.url());
  auto first = c.handle.ask(tagged("a")).value();
  // The result reads the other way round from ask(): nothing means that the event was queued, and
  // a value means that it was refused.
  EXPECT_FALSE(c.handle.notify(fenmoor::CSE(fenmoor::JobRequest{2})));
  auto second = c.handle.ask(tagged("b")).value();
  EXPECT_EQ(text_of(*wait(first)), "a");
  EXPECT_EQ(text_of(*wait(second)), "b");
  // The event sits between the two requests on the wire and uses up no number, so the second
  // request has id 1 and not 2.
  EXPECT_EQ(seen.get_future().get(), (std::vector<std::string>{"request 0", "event", "request 1"}));
}

TEST(Connection, ConcurrentCallersEachGetTheirOwnAnswerInShuffledOrder) {
  constexpr int threads = 8, per_thread = 500;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    // A fixed seed gives the same shuffle for the same batch, although the batches themselves
    // depend on timing.
    std::mt19937 rng(7);
    std::vector<quillet::BodyWithId<Request>> batch;
    for (;;) {
      auto msg = co_await next_message(ws);
      if (!msg) co_return;
      batch.push_back(std::move(std::get<0>(*msg)));
      // Answers are held back until 64 requests are in, or until no more bytes wait on the socket.
      // Without the second condition the rest would hang: 8 * 500 = 4000 requests fill 62 batches
      // and leave 32 over.
      if (batch.size() == 64 || ws.next_layer().socket().available() == 0) {
        std::shuffle(batch.begin(), batch.end(), rng);
        for (auto& b : batch) co_await send(ws, ServerMessage::response(b.id, answer(tag_of(b.body))));
        batch.clear();
      }
    }
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The handle is shared by reference, so ask() is called from eight threads at once.
    callers.emplace_back([&, t] {
      std::vector<std::pair<std::string, quillet::Receiver<ResponseResult>>> pending;
      for (int i = 0; i < per_thread; ++i) {
        std::string tag = std::to_string(t) + "/" + std::to_string(i);
        // A caller sends all its requests before it waits for the first answer, so up to 4000 ids
        // can be open together and an answer given to the wrong one would show in the tag.
        pending.emplace_back(tag, c.handle.ask(tagged(tag)).value());
      }
      for (auto& [tag, rx] : pending) {
        auto r = wait(rx);
        if (!r || text_of(*r) != tag) ++wrong;
        ++done;
      }
    });
  }
  // The callers use `c` and the counters by reference, so they must end before the counts are read
  // and before those variables go.
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(done, threads * per_thread);
}

TEST(Connection, StreamEndsAfterFinishWithItsItems) {
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    auto msg = co_await next_message(ws);
    // Index 1 is the envelope of a streaming request. Its id is repeated in every item and in the
    // finish, which is how the client finds the channel.
    auto id = std::get<1>(*msg).id;
    for (int i = 0; i < 2; ++i)
      co_await send(ws, ServerMessage::stream_response(id, quillet::StreamItem<ResponseResult>(answer("item"))));
    co_await send(ws, ServerMessage::stream_response(id, quillet::StreamItem<ResponseResult>::finish()));
    co_await drain(ws);
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  auto items = c.handle.stream_request(tagged("spawn")).value();
  EXPECT_EQ(text_of(*items.receive_blocking()), "item");
  EXPECT_EQ(text_of(*items.receive_blocking()), "item");
  // The finish closes the channel and is not passed on as an item, so the third receive ends
  // without a value.
  EXPECT_FALSE(items.receive_blocking());
}

TEST(Connection, AnswerForAnUnknownIdClosesTheConnection) {
  // Declared first and so destroyed last, which keeps the capture in place while the connection
  // and the server shut down.
  test::ScopedCapture logs;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    // Both requests are read before the stray answer goes out, so two calls are pending when the
    // connection fails and both have to be released.
    co_await next_message(ws);
    co_await next_message(ws);
    // The client has given out ids 0 and 1 only, so no caller can be found for 99.
    co_await send(ws, ServerMessage::response(99, answer("stray")));
    co_await drain(ws);
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  auto first = c.handle.ask(tagged("a")).value();
  auto second = c.handle.ask(tagged("b")).value();
  EXPECT_FALSE(wait(first));
  EXPECT_FALSE(wait(second));
  EXPECT_FALSE(c.events.receive_blocking());  // the event consumer sees the end too
  // The log is looked up without waiting, so the line has to be written before the event channel
  // ends.
  EXPECT_TRUE(logs->has(Level::Error, "read task ended with error `CriticalMissingResponseReceiver: id=99`"));
  // New requests are refused at once, handing the request back.
  auto refused = c.handle.ask(tagged("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(tag_of(refused.error()), "late");
  // A value from notify() is a refusal, so this checks the same rule for events.
  EXPECT_TRUE(c.handle.notify(fenmoor::CSE(fenmoor::JobRequest{1})));
}

TEST(Connection, RefusedUpgradeKeepsStatusHeadAndBody) {
  // There is no script since the upgrade is refused before one could run.
  test::WsTestServer server(nullptr, test::Refusal{boost::beast::http::status::forbidden, "no entry"});
  Runtime rt;
  auto result = rt.try_connect(server.url());
  ASSERT_FALSE(result);
  // A server that answers with a status is a ConnectionError and keeps its response. One that
  // cannot be reached is a WebSocketError, as the next test shows.
  EXPECT_EQ(result.error().to_string(), "ConnectionError: status code: 403 Forbidden");
  ASSERT_TRUE(result.error().refused_handshake());
  const auto& response = *result.error().refused_handshake();
  EXPECT_EQ(response.status, 403u);
  EXPECT_EQ(response.body, "no entry");
  // Looks for the pair anywhere among the headers, so others may be there and their order does not
  // matter.
  EXPECT_TRUE(std::any_of(response.headers.begin(), response.headers.end(),
                          [](const auto& h) { return h.first == "x-test" && h.second == "refused"; }));
}

TEST(Connection, UnreachableServerIsAWebSocketError) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. Binding and then closing gives a number at which a
  // connection attempt should be refused quickly, with no fixed port in the test.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there now
  Runtime rt;
  auto result = rt.try_connect("ws://127.0.0.1:" + std::to_string(port) + "/api/v1/recipe");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), quillet::Error::Kind::WebSocketError);
  EXPECT_TRUE(result.error().to_string().starts_with("WebSocketError: "));
}

TEST(Connection, CloseFrameEndsQuietly) {
  test::ScopedCapture logs;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await next_message(ws);
    // The normal close code is 1000, the number in the log line below, and the reason is quoted
    // there as well.
    co_await ws.async_close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::normal, "bye"), asio::as_tuple(asio::use_awaitable));
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  auto pending = c.handle.ask(tagged("a")).value();
  EXPECT_FALSE(wait(pending));
  EXPECT_FALSE(c.events.receive_blocking());
  EXPECT_TRUE(logs->has(Level::Info, "close received with code 1000 and reason `bye`. Dropping connection"));
  // A close by the peer is an expected end: it releases the pending call like a failure does, but
  // leaves nothing at the error level.
  EXPECT_EQ(logs->count(Level::Error), 0u);
}

TEST(Connection, DroppingTheHandleClosesTheConnection) {
  test::ScopedCapture logs;
  std::promise<void> peer_gone;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await drain(ws);
    peer_gone.set_value();
  });
  Runtime rt;
  // Lives outside the block so that the receiver outlasts the handle. It is optional because it
  // can only be filled inside.
  std::optional<quillet::Receiver<ResponseResult>> pending;
  {
    // Both the handle and the event receiver go at the end of this block. The pending receiver
    // does not keep the connection open.
    auto c = rt.connect(server.url());
    pending = c.handle.ask(tagged("never answered")).value();
  }
  EXPECT_FALSE(pending->receive_blocking());
  // drain() returns only when the client has gone, so this shows that the socket was really let go
  // and not just the channel closed.
  EXPECT_EQ(peer_gone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs->has(Level::Info, "Closing connection"));
}

// A request queued while the owner cancels either is refused at once or has its channel closed:
// the write task may take it from the queue just before the connection finishes.
TEST(Connection, RequestRacingTheCancellationStillEnds) {
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await drain(ws);
  });
  Runtime rt;
  // Which side wins depends on timing, so many rounds are run to meet both outcomes.
  for (int round = 0; round < 200; ++round) {
    auto c = rt.connect(server.url());
    c.handle.cancel();
    auto queued = c.handle.ask(tagged("racing"));
    // A refusal is one of the two permitted ends, and then there is no channel to wait for.
    if (!queued) continue;
    // Waited for on a thread of its own, so that a receiver that never closes fails the test
    // instead of hanging it.
    auto ended = std::make_shared<std::promise<bool>>();
    // The thread is detached and may outlast the test, so it owns the promise and the receiver and
    // refers to no local. The receiver sits behind a pointer because a by-value capture would be
    // const in this lambda.
    std::thread([ended, rx = std::make_shared<quillet::Receiver<ResponseResult>>(std::move(queued).value())] {
      ended->set_value(!rx->receive_blocking().has_value());
    }).detach();
    auto outcome = ended->get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(outcome.get());
  }
}

TEST(Connection, TextFramesAreEventsOrRawText) {
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    // Three texts take three ways: one that is not JSON arrives as raw text, a JSON event arrives
    // decoded, and a JSON response goes to the caller with its id and not to the event channel.
    co_await send_text(ws, "not json at all");
    co_await send_text(ws, R"({"Event":{"Log":"from json"}})");
    auto msg = co_await next_message(ws);
    // The id is taken from the request, so the answer sent as text finds the call although the
    // request itself came in compact form.
    auto id = std::get<0>(*msg).id;
    co_await send_text(ws, R"({"Response":{"id":)" + std::to_string(id) + R"(,"body":{"Err":"x"}}})");
    co_await drain(ws);
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  // The channel gives either a decoded event, at index 0, or a plain string. Both come in the
  // order in which the server sent them.
  auto raw = c.events.receive_blocking();
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<std::string>(*raw), "not json at all");
  auto event = c.events.receive_blocking();
  ASSERT_TRUE(event && event->index() == 0);
  EXPECT_EQ(std::get<std::string>(std::get<fenmoor::SSE>(*event)), "from json");
  auto pending = c.handle.ask(tagged("a")).value();
  auto result = wait(pending);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<std::string>(*result), "x");  // an Err body
}

TEST(Connection, UpgradeRequestCarriesSubprotocolAndHeadersInOrder) {
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> { co_await drain(ws); });
  Runtime rt;
  {
    quillet::ClientBuilder builder(server.url() + "?use_case=a", ContentType::Compact);
    // The bearer header is added last, so it must also come last of the three on the wire.
    builder.header("x-first", "1").header("x-second", "2").with_auth_bearer("secret");
    auto connected = rt.connect_with(builder);
    ASSERT_TRUE(connected);
  }
  // The server keeps the upgrade requests it got, so the head can be examined after the connection
  // is gone. at() throws if there was none.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target(), "/api/v1/recipe?use_case=a");
  EXPECT_EQ(req[boost::beast::http::field::sec_websocket_protocol], quillet::content_type_text(ContentType::Compact));
  std::vector<std::string> names;
  for (const auto& f : req) names.emplace_back(f.name_string());
  // A name that is missing gets the position after the last one. That makes the first comparison
  // fail for a missing x-first, but would let a missing Authorization through, which the check of
  // its value then catches.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("x-first"), pos("x-second"));
  EXPECT_LT(pos("x-second"), pos("Authorization"));
  EXPECT_EQ(req["Authorization"], "Bearer secret");
}

TEST(Connection, BuildRejectsUnparsableUrls) {
  // The inputs lack a scheme, a host and the colon after the scheme. build() itself reports this,
  // before any network is involved.
  for (const char* url : {"not a url", "ws://", "http//missing-colon"}) {
    quillet::ClientBuilder builder(url, ContentType::Compact);
    EXPECT_FALSE(builder.build()) << url;
  }
  // Building does not connect, so the host need not exist.
  EXPECT_TRUE(quillet::ClientBuilder("wss://example.test:8443/api", ContentType::Compact).build());
}

}  // namespace

namespace {

TEST(ConnectionFailures, UndecodableBinaryFrameEndsTheReadSide) {
  test::ScopedCapture logs;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    co_await next_message(ws);
    std::vector<std::uint8_t> garbage{0x09, 0x01};  // no server message has variant 9
    // The frame has to be binary. As text, bytes that cannot be decoded would be passed on as raw
    // text and the connection would go on.
    ws.binary(true);
    co_await ws.async_write(asio::buffer(garbage), asio::as_tuple(asio::use_awaitable));
    co_await drain(ws);
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  auto pending = c.handle.ask(tagged("a")).value();
  EXPECT_FALSE(wait(pending));
  bool logged = false;
  // Only the start of the line is compared, since the details of the decoding failure come after
  // it.
  for (const auto& r : logs->records())
    logged |= r.level == Level::Error &&
              r.message.starts_with("read task ended with error `SerializationDeserializationError: CompactError: ");
  EXPECT_TRUE(logged);
}

TEST(ConnectionFailures, UnencodableRequestEndsTheWriteSide) {
  test::ScopedCapture logs;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> { co_await drain(ws); });
  Runtime rt;
  auto c = rt.connect(server.url());
  // A picture with no pixels has no wire form.
  auto pending = c.handle.ask(Request(fenmoor::EmbedImageRequest{std::nullopt, "m", fenmoor::Image()})).value();
  // ask() accepts the request because encoding happens later, in the write task. The caller learns
  // of the failure only by its channel closing.
  EXPECT_FALSE(wait(pending));
  bool logged = false;
  for (const auto& r : logs->records())
    logged |= r.level == Level::Error &&
              r.message.starts_with("write task ended with error `SerializationDeserializationError: CompactError: ");
  EXPECT_TRUE(logged);
}

TEST(ConnectionFailures, PingsAreAnsweredAndTraced) {
  test::ScopedCapture logs;
  test::WsTestServer server([&](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    // The payload "hi" is the bytes 104 and 105, the form in which the trace line shows it.
    co_await ws.async_ping("hi", asio::as_tuple(asio::use_awaitable));
    auto msg = co_await next_message(ws);  // the pong is handled while reading
    if (msg) co_await send(ws, ServerMessage::response(std::get<0>(*msg).id, answer("after ping")));
    co_await drain(ws);
  });
  Runtime rt;
  auto c = rt.connect(server.url());
  auto pending = c.handle.ask(tagged("a")).value();
  EXPECT_EQ(text_of(*wait(pending)), "after ping");
  // The ping was sent before the answer on the same connection, so once the answer is here the
  // ping has been handled and its line can be looked up without waiting.
  EXPECT_TRUE(logs->has(Level::Trace, "ping received with value [104, 105]"));
}

}  // namespace

// ---- peers that go silent, close without letting go, or break the protocol ----------------------

namespace {

using std::chrono::milliseconds;

// Sets both timers of a connection. A keepalive of zero turns the pings off, and a test that does
// not name a close limit gets the library's default.
quillet::ClientBuilder with_timers(const std::string& url, milliseconds keepalive,
                                   milliseconds close_timeout = quillet::default_close_timeout) {
  quillet::ClientBuilder builder(url, ContentType::Compact);
  builder.keepalive(keepalive).close_timeout(close_timeout);
  return builder;
}

// Waits for the next value of a receiver on a thread of its own, so that a channel that never
// ends fails the test instead of hanging it. Nothing when it did not end within the bound; else
// what the receiver gave.
template <class T>
std::optional<std::optional<T>> within_bound(quillet::Receiver<T>& rx, std::chrono::seconds bound = 10s) {
  // The receiver is moved out of the caller's variable, so each one can be passed here once. The
  // shared ownership lets the detached thread go on waiting after this function has given up.
  auto shared = std::make_shared<quillet::Receiver<T>>(std::move(rx));
  auto done = std::make_shared<std::promise<std::optional<T>>>();
  std::thread([shared, done] { done->set_value(shared->receive_blocking()); }).detach();
  auto outcome = done->get_future();
  if (outcome.wait_for(bound) != std::future_status::ready) return std::nullopt;
  // The outer value says that the wait ended and the inner one whether anything came, so a closed
  // channel is a value that holds nothing.
  return outcome.get();
}

// Expects the channel to end, without a value, within the bound.
template <class T>
void expect_ends(quillet::Receiver<T>& rx, const char* what) {
  auto got = within_bound(rx);
  // Tested before `*got` is read: after a timeout there is no inner value to look at.
  ASSERT_TRUE(got) << what << " never ended";
  EXPECT_FALSE(*got) << what << " got a value";
}

// Expects a new request to be refused at once, handed back.
void expect_refused(Handle& handle) {
  // The tag has to come back intact, since a caller may want to send the same request over another
  // connection.
  auto refused = handle.ask(tagged("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(tag_of(refused.error()), "late");
}

// Holds the connection open doing nothing at all: no reads, so no pongs either.
asio::awaitable<void> stay_silent(ServerSocket&, const test::Upgrade&) {
  // Far longer than the ten seconds the tests wait, so the script does not end the connection
  // before the client's own timer does.
  asio::steady_timer idle(co_await asio::this_coro::executor, 60s);
  co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(ConnectionKeepalive, SilentPeerEndsEveryPendingCallAndRefusesLaterOnes) {
  test::ScopedCapture logs;
  test::WsTestServer server(stay_silent);
  Runtime rt;
  // One interval passes until the ping and another one without a sign of life, so the connection
  // should end after roughly 0.4 s, well within the ten seconds each wait allows.
  auto c = rt.connect_with(with_timers(server.url(), 200ms)).value();
  // An ordinary call and a stream are both left open, since their channels end in different ways
  // when all goes well but must end alike here.
  auto ask = c.handle.ask(tagged("a")).value();
  auto stream = c.handle.stream_request(tagged("b")).value();
  expect_ends(ask, "a call to a silent peer");
  expect_ends(stream, "a stream from a silent peer");
  expect_ends(c.events, "the event stream");
  EXPECT_TRUE(logs->has(Level::Error, "nothing received for 0.2 s after a keepalive ping. Dropping connection"));
  expect_refused(c.handle);
}

// A peer that answers pings keeps the connection however long an answer takes; with the
// keepalive off, no ping is sent at all.
TEST(ConnectionKeepalive, AnsweredPingsKeepASlowCallAlive) {
  struct Case {
    milliseconds keepalive;
    bool pings_expected;
  };
  // The answer takes one second, ten times the first interval, so a connection whose pongs were
  // not counted would be dropped long before it. With zero the same wait must pass without a ping.
  for (const Case& c : {Case{100ms, true}, Case{0ms, false}}) {
    SCOPED_TRACE(c.keepalive.count());
    auto pings = std::make_shared<std::atomic<int>>(0);
    test::WsTestServer server([pings](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
      // The callback runs during reads and gets pongs and close frames too, hence the test of the
      // kind. The counter is shared, so the callback does not depend on a local of the loop.
      ws.control_callback([pings](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::ping) ++*pings;
      });
      auto msg = co_await next_message(ws);
      if (!msg) co_return;
      // Answered a second later, while reading on (which answers the pings).
      auto id = std::get<0>(*msg).id;
      // The delayed answer runs beside the reading below. Waiting for the timer in the script
      // itself would stop the reads, and with them the pongs, and the client would drop the
      // connection. `ws` stays valid because drain() keeps the script going until the client
      // leaves.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&ws, id]() -> asio::awaitable<void> {
            asio::steady_timer later(co_await asio::this_coro::executor, 1s);
            co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await send(ws, ServerMessage::response(id, answer("late but fine")));
          },
          asio::detached);
      co_await drain(ws);
    });
    Runtime rt;
    auto conn = rt.connect_with(with_timers(server.url(), c.keepalive)).value();
    auto pending = conn.handle.ask(tagged("slow")).value();
    auto result = within_bound(pending);
    // Two things are asked: that the wait ended in time, and that it ended with an answer and not
    // with a closed channel.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(text_of(**result), "late but fine");
    EXPECT_EQ(*pings > 0, c.pings_expected) << *pings << " pings";
  }
}

// Frames after which the client must close, sent raw by a peer that then keeps its socket open.
struct HeldOpen {
  const char* name;
  // Header and payload as they go on the wire. They bypass the WebSocket layer, which would not
  // send the malformed ones.
  std::vector<std::uint8_t> frame;
  std::optional<std::string> log;  // the Info line the close logs
};

const std::vector<HeldOpen>& held_open_cases() {
  // In the first frame the length 5 counts two bytes of code and three of text, and 0x03E8 is
  // 1000. The second has no payload and so no code. The last two break the protocol, and no
  // particular line is expected for them.
  static const std::vector<HeldOpen> cases = {
      {"close frame", {0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'},
       "close received with code 1000 and reason `bye`. Dropping connection"},
      {"close frame without a code", {0x88, 0x00},
       "somehow sent close message without CloseFrame. Dropping connection"},
      {"reserved opcode", {0x83, 0x00}, std::nullopt},
      {"text frame that is not UTF-8", {0x81, 0x01, 0xFF}, std::nullopt},
  };
  return cases;
}

// After the client's first message: `frame`, raw, then reads raw bytes until the client drops
// the socket, which `dropped` reports.
test::Script send_and_hold(std::vector<std::uint8_t> frame, std::shared_ptr<std::promise<void>> dropped) {
  // The lambda holds its own copies of the frame and the promise. The promise can be set once, so
  // a script made here serves one connection.
  return [frame, dropped](ServerSocket& ws, const test::Upgrade&) -> asio::awaitable<void> {
    // Waiting for the client's first message makes sure that a call is pending when the frame
    // arrives.
    co_await next_message(ws);
    auto& socket = ws.next_layer().socket();
    co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    std::array<char, 256> sink;
    for (;;) {
      // Reads below the WebSocket layer, so a close frame from the client is thrown away
      // unanswered and the handshake cannot finish. Only the client dropping its socket ends the
      // loop.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    dropped->set_value();
  };
}

// Each frame twice: with a close handshake limit far beyond the waits below, so that the calls
// must end without waiting for it; and with a short limit, which alone drops the socket (the
// handle is still held).
TEST(ConnectionClosing, PeerHoldingTheSocketOpenEndsEveryCallAtOnceAndIsDroppedAfterTheLimit) {
  for (const auto& c : held_open_cases()) {
    for (milliseconds close_timeout : {milliseconds(60s), milliseconds(200ms)}) {
      SCOPED_TRACE(std::string(c.name) + ", close handshake limit " + quillet::seconds_text(close_timeout));
      test::ScopedCapture logs;
      auto dropped = std::make_shared<std::promise<void>>();
      test::WsTestServer server(send_and_hold(c.frame, dropped));
      Runtime rt;
      // The keepalive is off, so the silence of the peer cannot be what ends the connection and
      // the close handling is tested alone.
      auto conn = rt.connect_with(with_timers(server.url(), 0ms, close_timeout)).value();
      auto pending = conn.handle.ask(tagged("a")).value();
      // Only the short limit can be waited out. With 60 s the calls below must end within their
      // ten-second bound, which shows that they do not depend on the limit.
      if (close_timeout < 1s) {
        EXPECT_EQ(dropped->get_future().wait_for(10s), std::future_status::ready) << "the socket was never dropped";
        EXPECT_TRUE(logs->has(Level::Info, "close handshake not finished after 0.2 s. Dropping connection"));
      }
      expect_ends(pending, "a call pending at the peer's close");
      expect_ends(conn.events, "the event stream");
      expect_refused(conn.handle);
      if (c.log) EXPECT_TRUE(logs->has(Level::Info, *c.log));
      conn.handle.cancel();
    }
  }
}

TEST(ConnectionPeerText, LongTextsAreCutAtACharacterBoundary) {
  const std::string a256(256, 'a'), a255(255, 'a'), a253(253, 'a'), a252(252, 'a');
  // The three UTF-8 bytes of the ellipsis character. They come on top of the limit of 256 bytes,
  // as does the length behind them.
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string name, text, quoted;
  };
  // The cut moves back from byte 256 to the start of a character it would split. After 255 letters
  // a two-byte character would end at 257, so 255 bytes are kept; after 252 a four-byte one ends
  // at exactly 256 and stays. In the last row no start can be found, and the cut goes back three
  // bytes at most, to 253.
  const std::vector<Case> cases = {
      {"short", "bye", "bye"},
      {"exactly the limit", a256, a256},
      {"one byte over", a256 + "b", a256 + ellipsis + " (257 bytes)"},
      {"two-byte character across the limit", a255 + "\xC3\xA9" + "zz", a255 + ellipsis + " (259 bytes)"},
      {"four-byte character across the limit", a253 + "\xF0\x9F\x98\x80" + "z", a253 + ellipsis + " (258 bytes)"},
      {"four-byte character ending at the limit", a252 + "\xF0\x9F\x98\x80" + "z",
       a252 + "\xF0\x9F\x98\x80" + ellipsis + " (257 bytes)"},
      {"not UTF-8 at all", std::string(300, '\x80'), std::string(253, '\x80') + ellipsis + " (300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillet::peer_text(c.text), c.quoted) << c.name;
  // 50 << 20 is 52428800 bytes. The result has 256 + 3 + 17 = 276, so what a peer sends cannot
  // make a log line grow beyond the limit and the short suffix.
  EXPECT_EQ(quillet::peer_text(std::string(50u << 20, 'x')).size(), 256 + ellipsis.size() + std::string(" (52428800 bytes)").size());
}

}  // namespace
