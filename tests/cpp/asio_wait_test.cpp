// Waiting for an io_context from outside, as an event loop does: the loop watches the reactor's
// descriptor and polls the ready work on its own thread. After each poll the context must be
// left as a thread blocked in run() would leave it: idle descriptor, a post from any thread
// making it readable, and the context still runnable the ordinary way.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "orvel/asio_wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool readable(int fd, int timeout_ms = 0) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
}

struct Context {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  int fd = orvel::reactor_descriptor(io);

  Context() { orvel::wait_outside(io); }

  // The context still works for a thread that runs it: the reactor's entry is in its queue.
  void expect_runnable() {
    asio::steady_timer timer(io, 1ms);
    bool fired = false;
    timer.async_wait([&](boost::system::error_code) { fired = true; });
    for (int i = 0; i < 100 && !fired; ++i) io.run_one_for(50ms);
    EXPECT_TRUE(fired);
  }
};

TEST(AsioWait, AChainOfHandlersPostedFromEachOtherRunsInOnePoll) {
  Context c;
  int ran = 0;
  std::function<void()> step = [&] {
    if (++ran < 1000) asio::post(c.io, step);
  };
  asio::post(c.io, step);
  EXPECT_TRUE(readable(c.fd));
  orvel::poll_then_wait_outside(c.io);
  EXPECT_EQ(ran, 1000);
  EXPECT_FALSE(readable(c.fd));
  c.expect_runnable();
}

TEST(AsioWait, APostFromAnotherThreadAfterAPollMakesTheDescriptorReadable) {
  Context c;
  orvel::poll_then_wait_outside(c.io);
  EXPECT_FALSE(readable(c.fd));
  bool ran = false;
  std::thread([&] { asio::post(c.io, [&] { ran = true; }); }).join();
  EXPECT_TRUE(readable(c.fd, 1000));
  orvel::poll_then_wait_outside(c.io);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(readable(c.fd));
}

TEST(AsioWait, SocketWorkAndTheHandlersItPostsRunOnThePollingThread) {
  Context c;
  asio::ip::tcp::acceptor acceptor(c.io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(c.io), server(c.io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::string received(5, '\0');
  bool followed_up = false;
  asio::async_read(server, asio::buffer(received), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    asio::post(c.io, [&] { followed_up = true; });
  });
  orvel::poll_then_wait_outside(c.io);
  EXPECT_FALSE(readable(c.fd));
  asio::write(client, asio::buffer(std::string("hello")));
  EXPECT_TRUE(readable(c.fd, 1000));
  orvel::poll_then_wait_outside(c.io);
  EXPECT_EQ(received, "hello");
  EXPECT_TRUE(followed_up);
  c.expect_runnable();
}

TEST(AsioWait, AHandlerThatThrowsLeavesTheContextWhole) {
  Context c;
  asio::post(c.io, [] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(orvel::poll_then_wait_outside(c.io), std::runtime_error);
  c.expect_runnable();
}

}  // namespace
