/*
 * Accepts TCP connections and reads one HTTP request from each, then answers it with a refusal or
 * a monitoring response, or hands the connection to a Session. Each accepted socket gets its own
 * coroutine, so a slow client doesn't hold up the accept loop. A request passes its checks in a
 * fixed order: API key, monitoring page, upgrade and fault settings, then a free session slot. The
 * checks return an empty optional to let the request through and a Refusal to stop it. The
 * coroutines hold the Listener by shared pointer, so it must be owned by one before start() or
 * stop() is called.
 */
#include "service/listener.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "quillet/serial_executor.hpp"
#include "service/log_line.hpp"
#include "service/monitor_page.hpp"

namespace orvel_local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a dropped connection is handled as an ordinary value.
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
// Applies separately to reading the request and to writing an answer, so one connection can use it
// up twice.
constexpr auto request_timeout = std::chrono::seconds(30);

struct FaultName {
  std::string_view name;
  Fault fault;
};
// Searched from the front by parse_fault. The empty name lets a request without a fault setting go
// through the same lookup and come out as Fault::None. The array size must grow with the list,
// since extra entries would not compile.
constexpr std::array<FaultName, 19> fault_names{{
    {"", Fault::None},
    {"wrong-fingerprint", Fault::WrongFingerprint},
    {"event-first", Fault::EventFirst},
    {"close-after-fingerprint", Fault::CloseAfterFingerprint},
    {"refuse-401", Fault::Refuse401},
    {"refuse-403", Fault::Refuse403},
    {"unknown-id", Fault::UnknownId},
    {"raw-text", Fault::RawText},
    {"unexpected-variant", Fault::UnexpectedVariant},
    {"error", Fault::Error},
    {"worker-error", Fault::WorkerError},
    {"shuffle", Fault::Shuffle},
    {"close-after-session", Fault::CloseAfterSession},
    {"ignore-first", Fault::IgnoreFirst},
    {"random-drop", Fault::RandomDrop},
    {"random-delay", Fault::RandomDelay},
    {"random-garbage", Fault::RandomGarbage},
    {"random-error", Fault::RandomError},
    {"random-mix", Fault::RandomMix},
}};

// Splits a request target into its path and the value of one query key.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// Walks the pairs between '&' signs and returns the first whose key matches exactly. For
// "/p?a=1&b=2" and key "b", it skips "a=1" and returns "2". A key without '=' gives an empty
// value, while a missing key gives nullopt. Values are not percent-decoded, and the result points
// into `target`, which must outlive it.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto equals = pair.find('=');
    if (pair.substr(0, equals) == key) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Whether a comma-separated Sec-WebSocket-Protocol list offers `wanted`.
bool offers_subprotocol(std::string_view list, std::string_view wanted) {
  // Compares whole items after trimming spaces and tabs, so "a, b" offers "b" but "a, bc" does
  // not. An empty list, as from an absent header, offers nothing.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A refusal: what the service answers instead of upgrading.
struct Refusal {
  http::status status;
  std::string body;
  // Set when the refusal was requested as a fault; refusal_response then labels it so a test can
  // tell it from a genuine one.
  bool from_fault = false;
};

// The refusal of a request without the service's API key, when it has one. Nothing of what the
// request sent, right or wrong, ever reaches a log line.
std::optional<Refusal> check_key(const Session::UpgradeRequest& request, const ServiceOptions& options) {
  // With no key configured, every request passes; otherwise a missing header and a wrong key both
  // give 401 and differ only in the text.
  if (!options.api_key) return std::nullopt;
  auto header = request.find(http::field::authorization);
  if (header != request.end() && authorizes(header->value(), *options.api_key)) return std::nullopt;
  return Refusal{http::status::unauthorized,
                 header == request.end() ? "orvel-local needs its API key: send Authorization: Bearer KEY\n"
                                         : "orvel-local refused the API key sent\n"};
}

// A fault setting of the upgrade request: its header, else its query key.
std::optional<std::string_view> fault_setting(const Session::UpgradeRequest& request, std::string_view header_name,
                                              std::string_view query_key) {
  // A header that is present but empty still wins over the query key. The view returned points
  // into `request`.
  if (auto header = request.find(header_name); header != request.end()) return header->value();
  return query_value(request.target(), query_key);
}

// Decides whether an upgrade request is served; on success, `fault` and `seed` are the
// session's fault and the seed of its random faults.
std::optional<Refusal> check_upgrade(const Session::UpgradeRequest& request, Fault& fault, std::uint64_t& seed) {
  // The path is checked first, then the fault settings, and only then the WebSocket headers. A
  // refuse-401 or refuse-403 fault is therefore answered even when the request is no valid
  // upgrade, and a bad seed is reported even when no fault was named.
  std::string_view target = request.target();
  if (target_path(target) != session_path)
    return Refusal{http::status::not_found, "not found: " + std::string(target_path(target)) + "\n"};

  auto fault_text = fault_setting(request, fault_header, fault_query_key);
  auto parsed = parse_fault(fault_text.value_or(""));
  // Dereferencing `fault_text` is sound here: an absent setting was parsed as the empty name,
  // which is known, so a failed parse means a value was given.
  if (!parsed) return Refusal{http::status::bad_request, "unknown fault: " + std::string(*fault_text) + "\n"};
  fault = *parsed;
  auto seed_text = fault_setting(request, fault_seed_header, fault_seed_query_key);
  if (seed_text && !parse_fault_seed(*seed_text, seed))
    return Refusal{http::status::bad_request, "bad fault seed: " + std::string(*seed_text) + "\n"};
  if (fault == Fault::Refuse401) return Refusal{http::status::unauthorized, "refused by fault injection", true};
  if (fault == Fault::Refuse403) return Refusal{http::status::forbidden, "refused by fault injection", true};

  if (!beast::websocket::is_upgrade(request))
    return Refusal{http::status::upgrade_required, "expected a WebSocket upgrade\n"};
  auto compact = quillet::content_type_text(quillet::ContentType::Compact);
  if (!offers_subprotocol(request[http::field::sec_websocket_protocol], compact))
    return Refusal{http::status::bad_request,
                   "the upgrade must offer the subprotocol " + std::string(compact) + "\n"};
  return std::nullopt;
}

http::response<http::string_body> refusal_response(const Refusal& refusal, unsigned version) {
  http::response<http::string_body> response{refusal.status, version};
  response.set(http::field::server, "orvel-local");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // Only a genuine 401 carries the Bearer challenge; one produced by a fault carries the reason
  // header instead.
  if (refusal.from_fault) response.set("x-orvel-local-reason", "fault");
  else if (refusal.status == http::status::unauthorized) response.set(http::field::www_authenticate, "Bearer");
  response.keep_alive(false);
  response.body() = refusal.body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  return response;
}

// A plain HTTP request (no upgrade, not for the session path): the monitoring page, read-only.
http::response<http::string_body> monitor_response(const Session::UpgradeRequest& request,
                                                   const MonitorState* monitor) {
  std::string_view path = target_path(request.target());
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::server, "orvel-local");
  response.set(http::field::cache_control, "no-store");
  response.set("x-content-type-options", "nosniff");
  response.keep_alive(false);
  const bool page = path == monitor_page_path;
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405. Without
  // a monitor, every path gets 404.
  if (monitor == nullptr || (!page && path != monitor_state_path)) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found: " + std::string(path) + "\n";
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "the monitor is read-only: " + std::string(request.method_string()) + " is not allowed\n";
  } else if (page) {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
    response.body() = monitor_page_html(monitor->snapshot(), SystemClock::now());
  } else {
    response.set(http::field::content_type, "application/json");
    response.body() = monitor_state_json(monitor->snapshot());
  }
  response.prepare_payload();
  // Cleared only after prepare_payload, so a HEAD answer keeps the Content-Length that GET would
  // have.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// Takes the response by value so that it lives in the coroutine frame while the write is
// suspended. A write error is ignored because the connection ends either way; shutting down the
// sending side tells the client that the answer is complete.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, http::response<http::string_body> response) {
  stream.expires_after(request_timeout);
  co_await http::async_write(stream, response, nothrow_awaitable);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::optional<Fault> parse_fault(std::string_view name) {
  for (const auto& entry : fault_names)
    if (entry.name == name) return entry.fault;
  return std::nullopt;
}

bool parse_fault_seed(std::string_view text, std::uint64_t& seed) {
  // The whole text must be consumed: "12x" stops at 'x' and is refused, although `seed` already
  // holds 12 by then, so callers must check the result. A sign is refused too, as is a number
  // beyond 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// `slots_` reads the limit through the member `options_`, because the parameter has been moved
// from by then. This relies on `options_` being declared before `slots_` in the class.
Listener::Listener(asio::any_io_executor executor, const std::string& host, std::uint16_t port,
                   std::shared_ptr<const ServiceOptions> options, asio::any_io_executor work)
    : executor_(executor),
      work_(work ? std::move(work) : executor),
      acceptor_(quillet::serial_executor(executor)),
      options_(std::move(options)),
      slots_(std::make_shared<SessionSlots>(options_->max_sessions)) {
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.open(endpoint.protocol());
  // Must be set before bind; it lets a restarted service take its port again while old connections
  // are still winding down.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket because a requested port of 0 is replaced by the one the system
  // picked.
  port_ = acceptor_.local_endpoint().port();
  // In a URL the brackets keep the address's colons apart from the port: "::1" with port 8080
  // becomes "[::1]:8080".
  host_text_ = endpoint.address().is_v6() ? "[" + host + "]" : host;
}

std::string Listener::websocket_url() const { return "ws://" + host_text_ + ":" + std::to_string(port_); }
std::string Listener::http_url() const { return "http://" + host_text_ + ":" + std::to_string(port_); }

void Listener::start() {
  // The loop owns a reference to the Listener, so the Listener lives at least until the loop ends.
  asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()),
                 [](std::exception_ptr failure) { log_task_failure("accept loop", failure); });
}

void Listener::stop() {
  // Closing on the acceptor's own executor keeps it from running at the same time as the accept
  // loop, whichever thread calls stop().
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> Listener::accept_loop(std::shared_ptr<Listener> self) {
  for (;;) {
    // A session's reads and writes never run at once.
    tcp::socket socket(quillet::serial_executor(self->executor_));
    auto [ec] = co_await self->acceptor_.async_accept(socket, nothrow_awaitable);
    // stop() makes the pending accept complete with an error. Testing the acceptor before `ec`
    // ends the loop then, while any other accept error is logged and the loop goes on.
    if (!self->acceptor_.is_open()) co_return;
    if (ec) {
      log_line("accept failed: " + ec.message());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(self, std::move(socket)),
                   [](std::exception_ptr failure) { log_task_failure("connection", failure); });
  }
}

asio::awaitable<void> Listener::serve_connection(std::shared_ptr<Listener> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  Session::UpgradeRequest request;
  stream.expires_after(request_timeout);
  auto [read_error, ignored_size] = co_await http::async_read(stream, buffer, request, nothrow_awaitable);
  if (read_error) co_return;
  // Turns off the read deadline so that it can't cut off a session later; answer_and_close sets a
  // deadline of its own.
  stream.expires_never();

  if (auto refusal = check_key(request, *self->options_)) {
    boost::system::error_code ec;
    // The client may already have gone, so the error code form is used and the log line falls back
    // to "unknown peer".
    auto peer = stream.socket().remote_endpoint(ec);
    log_line((ec ? std::string("unknown peer") : peer.address().to_string() + ":" + std::to_string(peer.port())) +
             ": refused " + std::string(target_path(request.target())) + ": " +
             (request.count(http::field::authorization) ? "wrong API key" : "no API key"));
    co_await answer_and_close(stream, refusal_response(*refusal, request.version()));
    co_return;
  }
  // A plain request for the session path is not caught here; it falls through to check_upgrade,
  // which answers that an upgrade is expected. An upgrade request for any other path also goes
  // there and gets 404.
  if (!beast::websocket::is_upgrade(request) && target_path(request.target()) != session_path) {
    co_await answer_and_close(stream, monitor_response(request, self->options_->monitor.get()));
    co_return;
  }
  Fault fault = Fault::None;
  std::uint64_t fault_seed = 0;
  if (auto refusal = check_upgrade(request, fault, fault_seed)) {
    co_await answer_and_close(stream, refusal_response(*refusal, request.version()));
    co_return;
  }
  // Taken only after every other check has passed, so refused requests and monitoring page visits
  // never use up a session slot.
  auto slot = self->slots_->take();
  if (!slot) {
    const std::string limit = std::to_string(self->slots_->limit());
    log_line("refused a session: " + limit + " sessions are open, the most allowed (--max-sessions)");
    co_await answer_and_close(
        stream, refusal_response({http::status::service_unavailable,
                                  "orvel-local serves at most " + limit + " sessions at once (--max-sessions)\n"},
                                 request.version()));
    co_return;
  }
  // The slot moves into the session with the stream. The request is moved last, once the fault and
  // seed have been read from it as plain values, and no pointer to the session is kept here.
  std::make_shared<Session>(std::move(stream), self->work_, fault, fault_seed, self->http_url(),
                            self->options_, std::move(*slot))
      ->start(std::move(request));
}

}  // namespace orvel_local
