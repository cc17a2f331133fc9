// Round trips per second over one session connection, set against a bare Beast WebSocket echo
// pair measured in the same run.
//
// Ours: orvel-local runs in-process on one thread; the session is opened on a client runtime of
// one thread running an io_context, as a real client's is. Each round trip is a SpawnedModels request answered
// with an empty ActiveModels. A window of requests is kept in flight on the one connection:
// every answer's callback issues the next request, so no thread waits per request.
//
// Echo pair: a Beast WebSocket echo server (one thread) and a Beast client (one thread) over
// loopback, binary messages as large as our encoded request, the same windows: a writer
// coroutine keeps the window full, a reader coroutine counts the echoes.
//
// Each window runs for a fixed time or a fixed number of round trips, whichever ends first.
// The program prints; it asserts nothing about time.
//
// Usage: roundtrip_bench [seconds per window, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "fenmoor/protocol.hpp"
#include "fenmoor/session.hpp"
#include "service/listener.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t windows[] = {1, 16, 256};
constexpr std::uint64_t round_trip_limit = 2'000'000;  // per window; time usually ends it first
constexpr double warm_up_seconds = 0.3;

// What one window measured.
struct Measured {
  std::uint64_t round_trips = 0;
  double seconds = 0;
  std::vector<double> latencies_us;  // one per round trip, window 1 only

  double per_second() const { return seconds > 0 ? static_cast<double>(round_trips) / seconds : 0; }
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double microseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// The end of one window: the main thread waits out the time budget (or an earlier finish),
// asks the workers to stop issuing, then waits until the last answer is in.
class Finish {
 public:
  void stop() { stopping_.store(true, std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // The last round trip of the window has completed at `end`.
  void done(Clock::time_point end) {
    std::lock_guard lock(mutex_);
    end_ = end;
    done_ = true;
    ready_.notify_all();
  }

  Clock::time_point wait(double budget_seconds) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::duration<double>(budget_seconds), [&] { return done_; });
    stop();
    ready_.wait(lock, [&] { return done_; });
    return end_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  Clock::time_point end_;
};

// ---- ours: one session with orvel-local -------------------------------------------------------

fenmoor::Request spawned_models_request() {
  return fenmoor::Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::SpawnedModelsRequest{})));
}

bool is_empty_active_models(const std::optional<fenmoor::ResponseResult>& answer) {
  if (!answer || !answer->is_ok()) return false;
  const auto& response = quillet::as_variant(std::get<0>(quillet::as_variant(*answer)));
  const auto* models = std::get_if<fenmoor::ActiveModelsResponse>(&response);
  return models && models->spawned_models.empty();
}

// One window of requests on the session. Answers arrive on the connection's read task; each
// one's callback issues the next request into the slot it frees, so the window stays full.
class SessionWindow {
 public:
  SessionWindow(fenmoor::SessionClient& client, std::size_t window)
      : client_(client), window_(window), slots_(window), sent_at_(window) {
    if (window_ == 1) measured_.latencies_us.reserve(1 << 20);
  }

  Measured run(double budget_seconds) {
    in_flight_.store(window_);
    issued_.store(window_);
    auto start = Clock::now();
    for (std::size_t slot = 0; slot < window_; ++slot) issue(slot);
    auto end = finish_.wait(budget_seconds);
    if (failed_.load()) throw std::runtime_error("a round trip on the session failed");
    measured_.round_trips = completed_.load();
    measured_.seconds = seconds_between(start, end);
    return std::move(measured_);
  }

 private:
  void issue(std::size_t slot) {
    sent_at_[slot] = Clock::now();
    auto queued = client_.handle().ask(spawned_models_request());
    if (!queued) {
      failed_.store(true);
      retire();
      return;
    }
    // The receiver must outlive the wait: dropping it would tell the connection nobody listens.
    slots_[slot] = std::move(*queued);
    slots_[slot].async_receive(
        [this, slot](std::optional<fenmoor::ResponseResult> answer) { on_answer(slot, std::move(answer)); });
  }

  void on_answer(std::size_t slot, std::optional<fenmoor::ResponseResult> answer) {
    auto now = Clock::now();
    if (!is_empty_active_models(answer)) failed_.store(true);
    if (window_ == 1) measured_.latencies_us.push_back(microseconds_between(sent_at_[slot], now));
    completed_.fetch_add(1, std::memory_order_relaxed);
    if (finish_.stopping() || failed_.load(std::memory_order_relaxed) ||
        issued_.fetch_add(1, std::memory_order_relaxed) >= round_trip_limit) {
      retire();
      return;
    }
    issue(slot);
  }

  void retire() {
    if (in_flight_.fetch_sub(1) == 1) finish_.done(Clock::now());
  }

  fenmoor::SessionClient& client_;
  const std::size_t window_;
  std::vector<fenmoor::AnswerReceiver> slots_;
  std::vector<Clock::time_point> sent_at_;
  std::atomic<std::uint64_t> issued_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> failed_{false};
  Finish finish_;
  Measured measured_;
};

// orvel-local on its own thread and one open session on a client runtime of one thread.
class OrvelLocalSession {
 public:
  OrvelLocalSession() {
    listener_ = std::make_shared<orvel_local::Listener>(service_io_.get_executor(), "127.0.0.1", 0);
    listener_->start();
    service_thread_ = std::thread([this] { service_io_.run(); });
    runtime_thread_ = std::thread([this] { runtime_.run(); });
    fenmoor::SessionOptions options;
    options.addr = listener_->websocket_url();
    options.num_gpus = 1;
    auto session = asio::co_spawn(runtime_, fenmoor::get_client_with_auth(std::move(options)), asio::use_future).get();
    if (!session) throw std::runtime_error("cannot open a session: " + session.error().to_string());
    client_.emplace(std::move(*session));
  }

  ~OrvelLocalSession() {
    client_.reset();
    runtime_work_.reset();
    runtime_thread_.join();
    listener_->stop();
    service_io_.stop();
    service_thread_.join();
  }

  Measured measure(std::size_t window, double budget_seconds) {
    return SessionWindow(*client_, window).run(budget_seconds);
  }

 private:
  asio::io_context service_io_{1};
  std::shared_ptr<orvel_local::Listener> listener_;
  std::thread service_thread_;
  asio::io_context runtime_{1};
  asio::executor_work_guard<asio::io_context::executor_type> runtime_work_{runtime_.get_executor()};
  std::thread runtime_thread_;
  std::optional<fenmoor::SessionClient> client_;
};

// The size of one of our requests on the wire, with an id as large as the run reaches.
std::size_t encoded_request_bytes() {
  auto message = fenmoor::ClientMessage::request(round_trip_limit, spawned_models_request());
  auto bytes = fenmoor::encode(message, fenmoor::ContentType::Compact);
  if (!bytes) throw std::runtime_error("cannot encode the request");
  return bytes->size();
}

// ---- the baseline: a bare Beast echo pair --------------------------------------------------------

using EchoSocket = websocket::stream<beast::tcp_stream>;

asio::awaitable<void> echo_connection(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  EchoSocket ws(std::move(socket));
  auto [accept_error] = co_await ws.async_accept(nothrow_awaitable);
  if (accept_error) co_return;
  ws.binary(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, size] = co_await ws.async_read(buffer, nothrow_awaitable);
    if (read_error) co_return;
    auto [write_error, written] = co_await ws.async_write(buffer.data(), nothrow_awaitable);
    if (write_error) co_return;
    buffer.consume(size);
  }
}

asio::awaitable<void> echo_accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(nothrow_awaitable);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, echo_accept_loop(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One window on a fresh echo connection, on a client io_context of one thread. The writer and
// the reader share that thread, so their counters need no atomics.
class EchoWindow {
 public:
  EchoWindow(std::size_t window, std::size_t message_bytes)
      : window_(window), payload_(message_bytes, 0x5A), ws_(io_), wake_(io_, Clock::time_point::max()) {
    if (window_ == 1) measured_.latencies_us.reserve(1 << 20);
  }

  Measured run(const tcp::endpoint& server, double budget_seconds) {
    asio::co_spawn(io_, connect(server), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
    std::thread thread([this] { io_.run(); });
    auto end = finish_.wait(budget_seconds);
    thread.join();
    if (failed_) throw std::runtime_error("the echo connection failed");
    measured_.round_trips = received_;
    measured_.seconds = seconds_between(start_, end);
    return std::move(measured_);
  }

 private:
  asio::awaitable<void> connect(tcp::endpoint server) {
    auto& stream = beast::get_lowest_layer(ws_);
    auto [connect_error] = co_await stream.async_connect(server, nothrow_awaitable);
    if (connect_error) co_return fail();
    stream.socket().set_option(tcp::no_delay(true));
    auto [handshake_error] = co_await ws_.async_handshake("127.0.0.1", "/", nothrow_awaitable);
    if (handshake_error) co_return fail();
    ws_.binary(true);
    start_ = Clock::now();
    asio::co_spawn(io_, read(), asio::detached);
    asio::co_spawn(io_, write(), asio::detached);
  }

  // Keeps the window full until told to stop, waits for the last echo, then closes.
  asio::awaitable<void> write() {
    while (!finish_.stopping() && issued_ < round_trip_limit) {
      if (in_flight_ == window_) {
        co_await sleep();
        continue;
      }
      ++issued_;
      ++in_flight_;
      sent_at_ = Clock::now();
      auto [error, written] = co_await ws_.async_write(asio::buffer(payload_), nothrow_awaitable);
      if (error) co_return fail();
    }
    while (in_flight_ > 0) co_await sleep();
    finish_.done(last_echo_);
    co_await ws_.async_close(websocket::close_code::normal, nothrow_awaitable);
  }

  // Counts echoes until the close; each one frees a place in the window.
  asio::awaitable<void> read() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, nothrow_awaitable);
      if (error) co_return;
      last_echo_ = Clock::now();
      if (window_ == 1) measured_.latencies_us.push_back(microseconds_between(sent_at_, last_echo_));
      buffer.consume(size);
      ++received_;
      --in_flight_;
      if (writer_asleep_) wake_.cancel();
    }
  }

  asio::awaitable<void> sleep() {
    writer_asleep_ = true;
    co_await wake_.async_wait(nothrow_awaitable);
    writer_asleep_ = false;
  }

  void fail() {
    failed_ = true;
    finish_.done(Clock::now());
  }

  const std::size_t window_;
  std::vector<std::uint8_t> payload_;
  asio::io_context io_{1};
  EchoSocket ws_;
  asio::steady_timer wake_;
  bool writer_asleep_ = false;
  std::uint64_t issued_ = 0;
  std::uint64_t received_ = 0;
  std::size_t in_flight_ = 0;
  Clock::time_point start_;
  Clock::time_point sent_at_;
  Clock::time_point last_echo_;
  bool failed_ = false;
  Finish finish_;
  Measured measured_;
};

// ---- report --------------------------------------------------------------------------------------

void print_latency(const char* who, const Measured& m) {
  std::printf("  %-10s median %7.1f us   p99 %7.1f us   mean %7.1f us\n", who, percentile(m.latencies_us, 0.5),
              percentile(m.latencies_us, 0.99), m.round_trips ? 1e6 * m.seconds / static_cast<double>(m.round_trips) : 0);
}

int run(double budget_seconds) {
  std::size_t request_bytes = encoded_request_bytes();
  OrvelLocalSession ours;
  EchoServer echo;

  // Warm both paths (allocator, caches, TCP) before anything is measured.
  ours.measure(16, warm_up_seconds);
  EchoWindow(16, request_bytes).run(echo.endpoint(), warm_up_seconds);

  std::printf("Round trips over one connection: SpawnedModels request (%zu bytes encoded) answered with an "
              "empty ActiveModels,\nagainst a Beast WebSocket echo pair over loopback with %zu-byte binary "
              "messages. Up to %.1f s per window.\n\n",
              request_bytes, request_bytes, budget_seconds);
  std::printf("%9s %16s %18s %10s\n", "in flight", "ours (rt/s)", "echo pair (rt/s)", "ours/echo");
  Measured ours_single, echo_single;
  for (std::size_t window : windows) {
    Measured mine = ours.measure(window, budget_seconds);
    Measured theirs = EchoWindow(window, request_bytes).run(echo.endpoint(), budget_seconds);
    std::printf("%9zu %16.0f %18.0f %10.2f\n", window, mine.per_second(), theirs.per_second(),
                theirs.per_second() > 0 ? mine.per_second() / theirs.per_second() : 0);
    std::fflush(stdout);
    if (window == 1) {
      ours_single = std::move(mine);
      echo_single = std::move(theirs);
    }
  }
  std::printf("\nSingle-request latency (1 in flight):\n");
  print_latency("ours", ours_single);
  print_latency("echo pair", echo_single);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double budget_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(budget_seconds > 0)) {
    std::fprintf(stderr, "usage: roundtrip_bench [seconds per window]\n");
    return 2;
  }
  try {
    return run(budget_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", e.what());
    return 1;
  }
}
