// One WebSocket connection over TCP or TLS: connecting with the fixed connection settings,
// reading frames and writing binary messages. Everything Beast-specific lives behind this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "quillet/client_error.hpp"

namespace quillet::transport {

// The fixed settings of every connection.
inline constexpr std::size_t max_message_bytes = 128u << 20;
inline constexpr std::size_t max_frame_bytes = 32u << 20;
inline constexpr std::size_t read_buffer_bytes = 128u << 10;
inline constexpr std::size_t write_buffer_bytes = 128u << 10;

// Where to connect, taken from a parsed ws:// or wss:// URI.
struct Target {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the URI has none
  std::string authority;  // Host header value
  std::string resource;   // path and query, "/" at least
};

struct ConnectOptions {
  Target target;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string subprotocol;
  // Trust store for "wss"; null means the operating system's root certificates.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // The address lookup, the TCP connection, the TLS handshake and the upgrade must be done by
  // then; nothing: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Frame {
  enum class Kind { Text, Binary, Closed, Failed };
  Kind kind = Kind::Failed;
  std::span<const std::uint8_t> payload;  // valid until the next read
  bool close_frame = false;               // Closed: whether the peer sent a close frame with a code
  std::uint16_t close_code = 0;
  std::string close_reason;
  std::string error;  // Failed: the library's error text
};

// What the reading side sees besides messages: ping, pong and close frames (the payload is the
// close reason), and the start of the connection's teardown (empty payload), which follows a
// close frame or a failure on the reading side, such as a frame that breaks the protocol.
enum class Control { Ping, Pong, Close, Teardown };
using ControlObserver = std::function<void(Control, std::string_view payload)>;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One read at a time, one write at a time; a read and a write may be outstanding together.
  virtual boost::asio::awaitable<Frame> read() = 0;
  // Sends one binary message; returns the error text on failure. With `more`, the caller has
  // another message ready: this one may wait in memory and leave with the next write made
  // without `more`, both in one system call (and a failure to send it shows on that write).
  virtual boost::asio::awaitable<std::optional<std::string>> write_binary(std::span<const std::uint8_t> bytes,
                                                                          bool more) = 0;
  // Sends a ping; returns the error text on failure. One at a time.
  virtual boost::asio::awaitable<std::optional<std::string>> ping() = 0;
  virtual void observe_control_frames(ControlObserver observer) = 0;
  // How many reads from the network have begun. Each begins once the one before brought bytes,
  // so the count grows as long as the peer is sending anything at all.
  virtual std::uint64_t reads_begun() const = 0;
  // The code of the peer's close frame: 0 before one arrived, or when it carried none.
  virtual std::uint16_t close_code() const = 0;
  // Closes the socket at once; outstanding operations end with an error.
  virtual void abort() = 0;
};

// Parses a ws:// or wss:// URL; returns the parser's error text on failure.
std::variant<Target, std::string> parse_target(std::string_view url);

// Connects on the calling coroutine's executor, which must run its handlers one at a time (a
// strand, or a context made for one thread): the returned socket keeps using it. A refused
// upgrade (status 400 to 599) gives a ConnectionError carrying the response, a passed deadline a
// TimedOut error naming the step, every other failure a WebSocketError.
boost::asio::awaitable<std::variant<std::unique_ptr<WebSocket>, Error>> connect(ConnectOptions options);

}  // namespace quillet::transport
