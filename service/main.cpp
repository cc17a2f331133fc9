// orvel-local: the local service. Serves sessions on a loopback port until SIGINT or SIGTERM.
//
//   orvel-local [--host 127.0.0.1] [--port N] [--home DIR] [--seed N] [--record FILE] [--job-log FILE]
//               [--api-key KEY] [--max-models N] [--max-sessions N] [--models DIR]...
//               [--default-model NAME] [--max-model-bytes N]
//
// The first line on stdout is "orvel-local listening on ws://HOST:PORT"; with --port 0 (the
// default) the system picks a free port, so a caller reads the address from that line. The
// second names the monitoring page: "orvel-local monitoring page on http://HOST:PORT/".
// --home is where saved models live (default: default_home() in options.hpp), --seed changes
// every fresh model's weights, --record appends each request received to FILE (recorder.hpp),
// --job-log appends each job report received to FILE (job_log.hpp). The same port serves the
// monitoring page over plain HTTP (listener.hpp).
//
// --api-key KEY, or else $ORVEL_LOCAL_API_KEY, makes every request carry "Authorization: Bearer
// KEY". On an address other than a loopback one a key is required: without one the service
// does not start (status 2). --max-models bounds the live models of a session, --max-sessions
// the sessions open at once.
//
// Models (catalog.hpp): the known models setup fetched into the cache directory, every GGUF file
// and model folder of each --models DIR, orvel-tiny, and the saves. --default-model NAME (or
// $ORVEL_LOCAL_DEFAULT_MODEL) serves every unknown name with NAME. --max-model-bytes refuses a
// model whose f32 weights are larger (default: a quarter of the machine's memory).
//
// SIGINT or SIGTERM stops the service within two seconds, whatever its models are doing.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "service/engine/model.hpp"
#include "service/listener.hpp"
#include "service/store.hpp"

namespace {

constexpr std::string_view usage =
    "usage: orvel-local [--host ADDRESS (default 127.0.0.1)] [--port N (default 0: a free port)]\n"
    "                   [--home DIR (saved models; default ~/.local/share/orvel-local)]\n"
    "                   [--seed N (fresh weights; default 0)] [--record FILE (append each request)]\n"
    "                   [--job-log FILE (append each job report)]\n"
    "                   [--api-key KEY (required of every request; default $ORVEL_LOCAL_API_KEY)]\n"
    "                   [--max-models N (live models per session; default 64)]\n"
    "                   [--max-sessions N (sessions at once; default 256)]\n"
    "                   [--models DIR (GGUF files and model folders; repeatable)]\n"
    "                   [--default-model NAME (serves unknown model names; default $ORVEL_LOCAL_DEFAULT_MODEL)]\n"
    "                   [--max-model-bytes N (largest f32 weights; default a quarter of the memory)]\n"
    "A --host other than a loopback address needs an API key.\n";

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path home = orvel_local::default_home();
  std::uint64_t seed = 0;
  std::optional<std::filesystem::path> record;
  std::optional<std::filesystem::path> job_log;
  std::optional<std::string> api_key;
  std::size_t max_models = orvel_local::default_max_models;
  std::size_t max_sessions = orvel_local::default_max_sessions;
  std::vector<std::filesystem::path> model_dirs;
  std::optional<std::string> default_model;
  std::uint64_t max_model_bytes = orvel_local::default_max_model_bytes();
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
    } else if (arg == "--api-key") {
      options.api_key = value;
    } else if (arg == "--max-models") {
      if (!read_number(value, options.max_models) || options.max_models == 0) return std::nullopt;
    } else if (arg == "--max-sessions") {
      if (!read_number(value, options.max_sessions) || options.max_sessions == 0) return std::nullopt;
    } else if (arg == "--models") {
      options.model_dirs.emplace_back(value);
    } else if (arg == "--default-model") {
      options.default_model = value;
    } else if (arg == "--max-model-bytes") {
      if (!read_number(value, options.max_model_bytes) || options.max_model_bytes == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Whether `host` is a loopback address (127.0.0.0/8, ::1, or 127.x as an IPv4-mapped IPv6
// address); nullopt when it is no address at all.
std::optional<bool> is_loopback(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }

  if (!options->api_key) {
    const char* key = std::getenv("ORVEL_LOCAL_API_KEY");
    if (key != nullptr && *key != '\0') options->api_key = key;
  }
  if (options->api_key) {
    if (auto problem = orvel_local::api_key_problem(*options->api_key)) {
      std::cerr << "orvel-local: " << *problem << "\n";
      return 2;
    }
  }
  // A host that is no address at all fails below, where it cannot be listened on.
  if (is_loopback(options->host) == false && !options->api_key) {
    std::cerr << "orvel-local: refusing to listen on " << options->host
              << " without an API key: anyone who can reach that address could use the service; give one with "
                 "--api-key KEY or $ORVEL_LOCAL_API_KEY, or listen on 127.0.0.1\n";
    return 2;
  }

  if (!options->default_model) {
    const char* name = std::getenv("ORVEL_LOCAL_DEFAULT_MODEL");
    if (name != nullptr && *name != '\0') options->default_model = name;
  }

  orvel_engine::set_compute_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
#if defined(__GLIBC__)
  // glibc serves a block from mmap only above a threshold that it raises, up to 32 MiB, each time
  // such a block is freed. Training frees and allocates activation and gradient tensors of a few
  // MiB every step; once the threshold has risen they come from the heap, whose freed pages stay
  // resident: fine-tuning the 135M model on 512-token threads grew from 3.5 GiB after one step to
  // 6.1 GiB after three. Fixing the threshold at glibc's starting value (128 KiB) stops the
  // raising: the same run holds at 3.5 GiB.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  auto service_options = std::make_shared<orvel_local::ServiceOptions>();
  service_options->catalog = std::make_shared<orvel_local::Catalog>(orvel_local::CatalogSettings{
      options->home, orvel_local::default_model_cache(), options->model_dirs, options->default_model,
      options->max_model_bytes, options->seed});
  if (std::size_t removed = orvel_local::Store(options->home).remove_leftovers())
    std::cerr << "orvel-local: removed " << removed << " leftovers of interrupted saves\n";
  service_options->home = options->home;
  service_options->seed = options->seed;
  service_options->api_key = options->api_key;
  service_options->max_models = options->max_models;
  service_options->max_sessions = options->max_sessions;
  try {
    if (options->record) service_options->recorder = std::make_shared<orvel_local::Recorder>(*options->record);
    if (options->job_log) service_options->job_log = std::make_shared<orvel_local::JobLog>(*options->job_log);
  } catch (const std::exception& e) {
    std::cerr << "orvel-local: " << e.what() << "\n";
    return 1;
  }

  // The sockets of every session run on this thread, on a context made for one thread, so they
  // need no strands and no thread hand-offs. What requests compute runs on a few others, so a
  // slow answer holds up neither reading nor the other sessions. The sessions left when `context`
  // goes hold strands of `work`, so `work` is made first and goes last.
  boost::asio::io_context work;
  auto work_guard = boost::asio::make_work_guard(work);
  boost::asio::io_context context(1);
  std::shared_ptr<orvel_local::Listener> listener;
  try {
    listener = std::make_shared<orvel_local::Listener>(context.get_executor(), options->host, options->port,
                                                       service_options, work.get_executor());
  } catch (const std::exception& e) {
    std::cerr << "orvel-local: cannot listen on " << options->host << ":" << options->port << ": " << e.what() << "\n";
    return 1;
  }
  listener->start();

  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });

  std::cout << "orvel-local listening on " << listener->websocket_url() << std::endl;
  std::cout << "orvel-local monitoring page on " << listener->http_url() << "/" << std::endl;

  // Sessions are independent; a few threads let the slow answers of one not hold up the others.
  unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < thread_count; ++i) threads.emplace_back([&] { work.run(); });
  context.run();
  // What was handed over before the stop is served (its answers go nowhere); nothing is left
  // queued on `work` whose destruction would need `context`. A model busy for longer (a long
  // generation or training step) does not hold the process: it ends after two seconds.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::cerr << "orvel-local: stopped with model work still running" << std::endl;
    std::_Exit(0);
  }).detach();
  work_guard.reset();
  for (auto& thread : threads) thread.join();
  return 0;
}
