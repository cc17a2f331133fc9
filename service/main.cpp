// orvel-local: the local service. Serves sessions on a loopback port until SIGINT or SIGTERM.
//
//   orvel-local [--host 127.0.0.1] [--port N]
//
// The first line on stdout is "orvel-local listening on ws://HOST:PORT"; with --port 0 (the
// default) the system picks a free port, so a caller reads the address from that line.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "service/listener.hpp"

namespace {

constexpr std::string_view usage =
    "usage: orvel-local [--host ADDRESS (default 127.0.0.1)] [--port N (default 0: a free port)]\n";

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      auto port = parse_port(value);
      if (!port) return std::nullopt;
      options.port = *port;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }

  boost::asio::io_context context;
  std::shared_ptr<orvel_local::Listener> listener;
  try {
    listener = std::make_shared<orvel_local::Listener>(context.get_executor(), options->host, options->port);
  } catch (const std::exception& e) {
    std::cerr << "orvel-local: cannot listen on " << options->host << ":" << options->port << ": " << e.what() << "\n";
    return 1;
  }
  listener->start();

  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });

  std::cout << "orvel-local listening on " << listener->websocket_url() << std::endl;

  // Sessions are independent; a few threads let slow answers of one not hold up the others.
  unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : threads) thread.join();
  return 0;
}
