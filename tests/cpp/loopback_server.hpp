// A TCP server on 127.0.0.1 with a port of its own choosing, running on its own thread. Each
// accepted connection is handed to the owner's `serve` coroutine. The test servers (WebSocket,
// HTTP, HTTPS) are built on it: declare it as the owner's last member, so that it starts after
// and stops before everything `serve` uses.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace test {

class LoopbackServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve_(std::move(socket)), boost::asio::detached);
    }
  }

  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

}  // namespace test
