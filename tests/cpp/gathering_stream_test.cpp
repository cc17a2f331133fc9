// The gathering layer under the WebSocket, over a real loopback TCP connection: a write told it
// may wait is kept, and leaves in order with the next write that may not; a write that would
// make what is kept too large leaves at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillet/gathering_stream.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  quillet::GatheringStream<tcp::socket> client{io};
  tcp::socket server{io};

  Pair() {
    client.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Writes through the layer and runs the context until the write reports its end.
  std::size_t write(const std::string& bytes, bool more) {
    if (more) client.hold_next_write();
    std::size_t written = 0;
    boost::system::error_code failure;
    asio::async_write(client, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t n) {
      failure = ec;
      written = n;
    });
    io.restart();
    io.run();
    client.clear_hold();
    EXPECT_FALSE(failure) << failure.message();
    return written;
  }

  std::string read(std::size_t size) {
    std::string bytes(size, '\0');
    asio::read(server, asio::buffer(bytes));
    return bytes;
  }
};

TEST(GatheringStream, HeldWritesLeaveInOrderWithTheNextWriteThatMayNotWait) {
  Pair pair;
  EXPECT_EQ(pair.write("one,", true), 4u);
  EXPECT_EQ(pair.write("two,", true), 4u);
  EXPECT_EQ(pair.server.available(), 0u) << "held writes must not leave yet";
  EXPECT_EQ(pair.write("three", false), 5u);
  EXPECT_EQ(pair.read(13), "one,two,three");

  // Nothing is kept any more: the next write goes straight through.
  EXPECT_EQ(pair.write("four", false), 4u);
  EXPECT_EQ(pair.read(4), "four");
}

TEST(GatheringStream, AWriteThatWouldKeepTooMuchLeavesAtOnceWithWhatWasKept) {
  using Stream = quillet::GatheringStream<tcp::socket>;
  Pair pair;
  std::string small(100, 'a');
  std::string large(Stream::max_held_bytes, 'b');
  pair.write(small, true);
  pair.write(large, true);  // kept would pass the limit: both leave now
  EXPECT_EQ(pair.read(small.size() + large.size()), small + large);
}

}  // namespace
