// orvel-local: the local service. Serves sessions on a loopback port until SIGINT or SIGTERM.
//
//   orvel-local [--host 127.0.0.1] [--port N] [--home DIR] [--seed N] [--record FILE] [--job-log FILE]
//
// The first line on stdout is "orvel-local listening on ws://HOST:PORT"; with --port 0 (the
// default) the system picks a free port, so a caller reads the address from that line.
// --home is where saved models live (default: default_home() in options.hpp), --seed changes
// every fresh model's weights, --record appends each request received to FILE (recorder.hpp),
// --job-log appends each job report received to FILE (job_log.hpp). The same port serves the
// monitoring page over plain HTTP (listener.hpp).
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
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
    "usage: orvel-local [--host ADDRESS (default 127.0.0.1)] [--port N (default 0: a free port)]\n"
    "                   [--home DIR (saved models; default ~/.local/share/orvel-local)]\n"
    "                   [--seed N (fresh weights; default 0)] [--record FILE (append each request)]\n"
    "                   [--job-log FILE (append each job report)]\n";

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path home = orvel_local::default_home();
  std::uint64_t seed = 0;
  std::optional<std::filesystem::path> record;
  std::optional<std::filesystem::path> job_log;
};

// Whether all of `text` is a number that fits `out`, which then holds it.
template <class Number>
bool read_number(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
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
      if (!read_number(value, options.port)) return std::nullopt;
    } else if (arg == "--home") {
      options.home = value;
    } else if (arg == "--seed") {
      if (!read_number(value, options.seed)) return std::nullopt;
    } else if (arg == "--record") {
      options.record = value;
    } else if (arg == "--job-log") {
      options.job_log = value;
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

  auto service_options = std::make_shared<orvel_local::ServiceOptions>();
  service_options->home = options->home;
  service_options->seed = options->seed;
  try {
    if (options->record) service_options->recorder = std::make_shared<orvel_local::Recorder>(*options->record);
    if (options->job_log) service_options->job_log = std::make_shared<orvel_local::JobLog>(*options->job_log);
  } catch (const std::exception& e) {
    std::cerr << "orvel-local: " << e.what() << "\n";
    return 1;
  }

  boost::asio::io_context context;
  std::shared_ptr<orvel_local::Listener> listener;
  try {
    listener = std::make_shared<orvel_local::Listener>(context.get_executor(), options->host, options->port,
                                                       service_options);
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
