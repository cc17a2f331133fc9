// An in-process WebSocket server on a loopback port for the transport tests. Each accepted
// connection is upgraded (selecting the offered subprotocol) and handed to the test's script.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "loopback_server.hpp"

namespace test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using ServerSocket = websocket::stream<beast::tcp_stream>;
using Upgrade = http::request<http::string_body>;
// Runs once per accepted connection, after the upgrade. The request is the client's upgrade request.
using Script = std::function<asio::awaitable<void>(ServerSocket&, const http::request<http::string_body>&)>;

// An HTTP answer given in place of the upgrade, for testing how a client handles a rejected
// handshake.
struct Refusal {
  http::status status;
  std::string body;
};

class WsTestServer {
 public:
  // When a refusal is given, every connection gets it and the script never runs.
  explicit WsTestServer(Script script, std::optional<Refusal> refusal = std::nullopt)
      : script_(std::move(script)), refusal_(std::move(refusal)) {}

  std::string url(const std::string& path = "/api/v1/recipe") const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // Upgrade requests seen so far.
  std::vector<http::request<http::string_body>> requests() {
    // Copies the list under the lock, since serve may be appending to it for another connection.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::tcp_stream stream(std::move(socket));
    // as_tuple returns errors as values, so a client that hangs up early just ends this connection
    // without an exception.
    auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      // Recorded before the outcome is decided, so refused upgrades are listed too. The inner
      // scope frees the lock before the next co_await.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    if (refusal_) {
      http::response<http::string_body> res{refusal_->status, req.version()};
      res.set("x-test", "refused");
      res.body() = refusal_->body;
      // Sets Content-Length from the body, so the body must already be in place.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    ServerSocket ws(std::move(stream));
    std::string protocol(req[http::field::sec_websocket_protocol]);
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    // Is given req because the upgrade request has already been read off the stream.
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Both arguments live in this coroutine's frame, so they stay valid until the script finishes.
    co_await script_(ws, req);
  }

  Script script_;
  std::optional<Refusal> refusal_;
  std::mutex mutex_;
  std::vector<http::request<http::string_body>> requests_;
  // Declared last so that it is constructed after the members serve uses and destroyed before
  // them.
  LoopbackServer server_{[this](tcp::socket socket) { return serve(std::move(socket)); }};
};

}  // namespace test
