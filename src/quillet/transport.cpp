/*
 * Parses a WebSocket URL, opens the connection step by step and wraps the result behind the
 * WebSocket interface. Connecting goes through address lookup, TCP, TLS where asked for, and the
 * HTTP upgrade, with one optional deadline over them all; each failure comes back as an Error
 * naming its cause. The open socket is a stack of layers in which one counts reads and reports
 * teardown, and another can hold back writes. Reading and the close code both depend on a flag set
 * by the control frame callback, so the observer should be installed before the first read.
 */
#include "quillet/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "quillet/gathering_stream.hpp"

namespace quillet::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Executor = asio::any_io_executor;
// Makes each awaited operation return its error code in a tuple instead of throwing, so every step
// can turn it into its own error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Built on the first call and shared by later connections. If loading the default certificate
// paths throws, the static stays unset and the next call tries again.
std::shared_ptr<asio::ssl::context> system_tls_context() {
  static std::shared_ptr<asio::ssl::context> context = [] {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return context;
}

RefusedHandshake to_refused(const websocket::response_type& res) {
  RefusedHandshake out;
  out.status = res.result_int();
  // This is the standard phrase for the status code, not the text the server sent.
  out.reason = std::string(http::obsolete_reason(res.result()));
  out.version = res.version();
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

// The layer under the WebSocket. It passes everything through, counts the reads from the
// network, and tells when the WebSocket begins tearing the connection down: after a close frame,
// or after a failure on the reading side (a frame breaking the protocol). The teardown of a
// client waits for the peer to close the TCP connection, which a peer may never do; the hook lets
// the connection bound that wait.
template <class Inner>
class Watched {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit Watched(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  // Beast needs the executor and `next_layer` from every layer: get_lowest_layer follows them down
  // to the TCP stream.
  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Counted when a read starts, not when it ends: with a silent peer one read stays pending and
    // the count stands still.
    ++reads_;
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

  std::uint64_t reads() const { return reads_; }
  void on_teardown(std::function<void()> hook) { teardown_hook_ = std::move(hook); }

  template <class Handler>
  friend void async_teardown(beast::role_type role, Watched& self, Handler&& handler) {
    // The hook runs before the inner teardown starts, so a time limit can be in place before the
    // wait for the peer begins.
    if (self.teardown_hook_) self.teardown_hook_();
    using websocket::async_teardown;
    // The using declaration adds Beast's overloads for TCP and TLS streams to those found through
    // the type of the inner layer.
    async_teardown(role, self.inner_, std::forward<Handler>(handler));
  }

 private:
  Inner inner_;
  std::uint64_t reads_ = 0;
  std::function<void()> teardown_hook_;
};

// The layers under the WebSocket, top down: Watched, then the gathering of writes, then the
// byte stream (TCP, or TLS over TCP).
template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  // The arguments pass through every layer to the byte stream: a TCP stream alone, or a TCP stream
  // and a TLS context.
  template <class... Args>
  explicit WebSocketImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {
    buffer_.reserve(read_buffer_bytes);
  }

  websocket::stream<Watched<GatheringStream<Stream>>>& stream() { return ws_; }
  // The three steps go from Watched to the gathering layer to the byte stream, so a layer added or
  // removed must be matched here.
  Stream& byte_stream() { return ws_.next_layer().next_layer().next_layer(); }

  asio::awaitable<Frame> read() override {
    // Drops the previous message, which is why a frame's payload is valid only until the next
    // read.
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    Frame frame;
    // After a close frame the read ends with the end of the close handshake; a handshake the
    // connection cut short (the peer kept the socket open) ends it with an error instead.
    if (ec == websocket::error::closed || (ec && close_received_)) {
      frame.kind = Frame::Kind::Closed;
      const auto& reason = ws_.reason();
      // A close frame may come without a code, and then the reason holds `none`, which is 0.
      frame.close_frame = reason.code != websocket::close_code::none;
      frame.close_code = reason.code;
      frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
      co_return frame;
    }
    // The frame starts out as Failed, so only the error text has to be filled in.
    if (ec) {
      frame.error = ec.message();
      co_return frame;
    }
    auto data = buffer_.cdata();
    frame.kind = ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    // A view into the read buffer, not a copy; flat_buffer keeps the message in one contiguous
    // piece.
    frame.payload = {static_cast<const std::uint8_t*>(data.data()), n};
    co_return frame;
  }

  asio::awaitable<std::optional<std::string>> write_binary(std::span<const std::uint8_t> bytes, bool more) override {
    // Beast sends messages as text unless told otherwise.
    ws_.binary(true);
    auto& gathering = ws_.next_layer().next_layer();
    // The hold is set just before the write and cleared right after it, on success and failure
    // alike, so it cannot carry over to a later write such as a ping.
    if (more) gathering.hold_next_write();
    // The buffer only refers to the caller's bytes, which must stay alive until this coroutine
    // finishes.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    gathering.clear_hold();
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> ping() override {
    auto [ec] = co_await ws_.async_ping({}, use_tuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  void observe_control_frames(ControlObserver observer) override {
    // The control callback and the teardown hook both need the observer, so they share one copy of
    // it.
    auto shared = std::make_shared<ControlObserver>(std::move(observer));
    ws_.control_callback([this, shared](websocket::frame_type kind, beast::string_view payload) {
      std::string_view text(payload.data(), payload.size());
      if (kind == websocket::frame_type::ping) (*shared)(Control::Ping, text);
      if (kind == websocket::frame_type::pong) (*shared)(Control::Pong, text);
      if (kind == websocket::frame_type::close) {
        // Set before the observer runs, so close_code() called from inside it already looks at the
        // stream's reason. Until this callback is installed the flag stays false, and a close
        // handshake cut short is reported as Failed.
        close_received_ = true;
        (*shared)(Control::Close, text);
      }
    });
    ws_.next_layer().on_teardown([shared] { (*shared)(Control::Teardown, {}); });
  }

  std::uint64_t reads_begun() const override { return ws_.next_layer().reads(); }
  std::uint16_t close_code() const override { return close_received_ ? ws_.reason().code : 0; }

  // Goes straight to the TCP socket, without a WebSocket close frame or a TLS shutdown. Errors are
  // ignored because the socket may already be disconnected or closed.
  void abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Watched<GatheringStream<Stream>>> ws_;
  beast::flat_buffer buffer_;
  bool close_received_ = false;
};

template <class Stream>
void apply_settings(websocket::stream<Stream>& ws, const ConnectOptions& options) {
  // A message above this size ends the read with an error.
  ws.read_message_max(max_message_bytes);
  ws.write_buffer_bytes(write_buffer_bytes);
  // Messages larger than the write buffer are split into several frames: with 128 KiB, a 300 KiB
  // message goes out as 128, 128 and 44 KiB.
  ws.auto_fragment(true);
  // The stream keeps this function, so it holds its own copies of the headers and the subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers, subprotocol = options.subprotocol](websocket::request_type& req) {
        // `insert` keeps repeated names as separate fields, while `set` below replaces a
        // subprotocol header given among the caller's headers.
        for (const auto& [name, value] : headers) req.insert(name, value);
        req.set(http::field::sec_websocket_protocol, subprotocol);
      }));
}

// Runs the upgrade; on success hands back the open socket.
template <class Stream>
asio::awaitable<std::variant<std::unique_ptr<WebSocket>, Error>> upgrade(std::unique_ptr<WebSocketImpl<Stream>> impl,
                                                                         const ConnectOptions& options) {
  // `options` is a reference into the frame of `connect`, which awaits this coroutine and so keeps
  // it alive.
  auto& ws = impl->stream();
  apply_settings(ws, options);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, options.target.authority, options.target.resource, use_tuple);
  if (ec == beast::error::timeout) co_return Error::timed_out("the WebSocket upgrade");
  if (ec) {
    // Only a declined upgrade with a status from 400 to 599 carries the response. A redirect such
    // as 302 falls through to the plain WebSocket error.
    if (ec == websocket::error::upgrade_declined && res.result_int() >= 400 && res.result_int() <= 599) {
      std::string status = std::to_string(res.result_int()) + " " + std::string(http::obsolete_reason(res.result()));
      co_return Error::connection("status code: " + status, to_refused(res));
    }
    co_return Error::websocket(ec.message());
  }
  // The deadline set in `connect` is still armed on the TCP stream; left there, it would end later
  // reads and writes once it passed.
  beast::get_lowest_layer(ws).expires_never();  // the connection's own keepalive takes over
  co_return std::unique_ptr<WebSocket>(std::move(impl));
}

}  // namespace

std::variant<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return parsed.error().message();
  const auto& uri = *parsed;
  Target t;
  std::string scheme(uri.scheme());
  // Schemes are case-insensitive, so "WSS" counts as "wss". The cast is needed because tolower is
  // undefined for negative char values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.tls = scheme == "wss";
  t.host = std::string(uri.encoded_host());
  // The encoded host of an IPv6 literal is "[::1]"; the lookup and the certificate check need
  // "::1". The authority below keeps the brackets.
  if (uri.host_type() == boost::urls::host_type::ipv6) t.host = std::string(uri.host_ipv6_address().to_string());
  t.port = uri.has_port() ? std::string(uri.port()) : (t.tls ? "443" : "80");
  // Leaves out any user name and password, and has a port only if the URL gives one.
  t.authority = std::string(uri.encoded_host_and_port());
  t.resource = std::string(uri.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  // Path "/v1" with query "a=1" gives "/v1?a=1". A fragment is not sent.
  if (uri.has_query()) t.resource += "?" + std::string(uri.encoded_query());
  if (scheme != "ws" && scheme != "wss") return "URL scheme not supported: " + scheme;
  if (t.host.empty()) return "URL has no host";
  return t;
}

asio::awaitable<std::variant<std::unique_ptr<WebSocket>, Error>> connect(ConnectOptions options) {
  Executor ex = co_await asio::this_coro::executor;
  // The lookup has no deadline of its own: a timer cancels it. Both live as long as the later of
  // the lookup and the timer's handler.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // Tells a lookup cancelled by the timer from one that failed by itself, since both end with an
  // error.
  auto lookup_late = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> lookup_timer;
  if (options.deadline) {
    lookup_timer.emplace(ex, *options.deadline);
    lookup_timer->async_wait([resolver, lookup_late](beast::error_code ec) {
      // An error here means the timer was cancelled because the lookup had finished.
      if (ec) return;
      *lookup_late = true;
      resolver->cancel();
    });
  }
  auto [rec, endpoints] = co_await resolver->async_resolve(options.target.host, options.target.port, use_tuple);
  // If the timer has already fired, its handler may still run after this point, even after this
  // coroutine has ended; it then touches only the two shared objects.
  if (lookup_timer) lookup_timer->cancel();
  // Checked before the lookup's own error, which would otherwise report the cancellation instead
  // of the timeout.
  if (*lookup_late) co_return Error::timed_out("the address lookup");
  if (rec) co_return Error::websocket(rec.message());

  // From here the TCP stream's own deadline covers every step up to the end of the upgrade.
  beast::tcp_stream tcp_stream(ex);
  if (options.deadline) tcp_stream.expires_at(*options.deadline);
  // Tries the endpoints in turn until one accepts; the deadline covers all the attempts together.
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  if (cec == beast::error::timeout) co_return Error::timed_out("the TCP connection");
  if (cec) co_return Error::websocket(cec.message());
  // Turns off Nagle's algorithm, so a small message does not wait for earlier data to be
  // acknowledged.
  tcp_stream.socket().set_option(tcp::no_delay(true));
  tcp_stream.socket().set_option(asio::socket_base::receive_buffer_size(static_cast<int>(read_buffer_bytes)));

  if (!options.target.tls) {
    auto impl = std::make_unique<WebSocketImpl<beast::tcp_stream>>(std::move(tcp_stream));
    co_return co_await upgrade(std::move(impl), options);
  }

  auto context = options.tls_context ? options.tls_context : system_tls_context();
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto impl = std::make_unique<WebSocketImpl<TlsStream>>(std::move(tcp_stream), *context);
  // The TLS handshake runs directly on this lower layer and must finish before the upgrade sends
  // its request through the layers above.
  auto& tls = impl->byte_stream();
  // Server name indication, and a certificate that must name the host we asked for.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), options.target.host.c_str()))
    co_return Error::websocket("cannot set the TLS server name");
  // Set on this stream as well as in the default context, so a context passed in by the caller
  // cannot turn verification off. Both settings must precede the handshake, which is when the
  // certificate is checked.
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(options.target.host));
  auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tec == beast::error::timeout) co_return Error::timed_out("the TLS handshake");
  if (tec) co_return Error::websocket(tec.message());
  co_return co_await upgrade(std::move(impl), options);
}

}  // namespace quillet::transport
