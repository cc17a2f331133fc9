// Opening a session with the service: URL and headers, connecting, asking for GPUs, checking
// that both sides speak the same protocol, and waiting until the service assigns a session id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fenmoor/session_client.hpp"
#include "quillet/client.hpp"
#include "quillet/client_error.hpp"

namespace fenmoor {

inline constexpr std::string_view session_log_target = "fenmoor_shared::client";
// The path of the session's WebSocket upgrade, for the client that asks and the service that answers.
inline constexpr std::string_view session_path = "/api/v1/recipe";
inline constexpr std::chrono::milliseconds default_connect_timeout{60000};

// Why a session could not be established.
class BuildClientError {
 public:
  enum class Kind { WebSocketClientError, ConnectionClosed, ProtocolVersionMismatch, CriticalError, InvalidUri, TimedOut };

  static BuildClientError transport(quillet::Error e) {
    BuildClientError out(Kind::WebSocketClientError);
    out.transport_ = std::move(e);
    return out;
  }
  static BuildClientError closed() { return BuildClientError(Kind::ConnectionClosed); }
  // `server` is what the service sent: kept as an error may quote it (quillet::peer_text).
  static BuildClientError mismatch(std::string client, std::string_view server);
  // The connection deadline passed while waiting for `step` ("the protocol fingerprint").
  static BuildClientError timed_out(std::string step, std::chrono::milliseconds limit) {
    BuildClientError out(Kind::TimedOut);
    out.text_ = std::move(step);
    out.limit_ = limit;
    return out;
  }
  static BuildClientError critical(std::string text) {
    BuildClientError out(Kind::CriticalError);
    out.text_ = std::move(text);
    return out;
  }
  static BuildClientError invalid_uri(std::string parser_error) {
    BuildClientError out(Kind::InvalidUri);
    out.text_ = std::move(parser_error);
    return out;
  }

  Kind kind() const { return kind_; }
  // The transport error, for WebSocketClientError (a refused upgrade keeps its HTTP response).
  const std::optional<quillet::Error>& transport_error() const { return transport_; }
  std::string to_string() const;

 private:
  explicit BuildClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<quillet::Error> transport_;
  std::string client_, server_, text_;
  std::chrono::milliseconds limit_{0};
};

// "addr/api/v1/recipe" with "use_case=" and "compute_pool=" appended when given; the values
// are percent-encoded so that they can never change the URL's structure.
std::string session_url(const std::string& addr, const std::optional<std::string>& use_case,
                        const std::optional<std::string>& compute_pool);

struct SessionOptions {
  std::string addr;
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> use_case;
  std::optional<std::string> compute_pool;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, before Authorization
  std::shared_ptr<boost::asio::ssl::context> tls_context;    // null: the system's root certificates
  // Connecting, the upgrade, the fingerprint and the session id must all arrive within this (zero:
  // no limit). Waiting for resources is exempt once the service has sent its first Log line: a
  // busy cluster may queue a recipe for hours.
  std::chrono::milliseconds connect_timeout = default_connect_timeout;
  std::chrono::milliseconds keepalive = quillet::default_keepalive;  // zero: no pings
  std::chrono::milliseconds close_timeout = quillet::default_close_timeout;
};

// Runs on the calling coroutine's executor (the client's runtime).
boost::asio::awaitable<quillet::Result<SessionClient, BuildClientError>> get_client_with_auth(SessionOptions options);

}  // namespace fenmoor
