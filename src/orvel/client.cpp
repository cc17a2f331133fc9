// get_client and the OrvelClient class.
#include "orvel/client.hpp"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <openssl/ssl.h>

#include "fenmoor/session.hpp"
#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "orvel/builder.hpp"
#include "orvel/coroutine.hpp"
#include "orvel/errors.hpp"
#include "orvel/exchange.hpp"
#include "quillet/client.hpp"
#include "quillet/json.hpp"
#include "tracing/log.hpp"
#include "tracing/setup.hpp"
#include "tracing/text.hpp"

namespace nb = nanobind;
namespace asio = boost::asio;

namespace orvel {

namespace {

// ---- process-wide set-up ------------------------------------------------------------------------

// Logging and trace propagation, then the TLS library, on the first get_client of the process.
// A failure is reported to that first caller only; the step is not retried.
std::optional<std::string> initialise_process_once() {
  static std::once_flag once;
  std::optional<std::string> failure;
  // The lambda writes into the local of the one caller that runs it. Callers arriving meanwhile
  // block in call_once until it ends, then return an empty optional and carry on.
  std::call_once(once, [&] {
    if (!tracing::init_tracing_simple()) {
      failure = "unable to initialize tracing";
      // Returning here skips the TLS step as well, and the once_flag still counts as done.
      return;
    }
    if (OPENSSL_init_ssl(0, nullptr) != 1) failure = "unable to setup tls providers";
  });
  return failure;
}

// ---- get_client ---------------------------------------------------------------------------------

struct ClientArguments {
  std::string addr;
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key, use_case, compute_pool;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Argument, else the environment variable (when valid Unicode), else `fallback`.
std::optional<std::string> or_environment(std::optional<std::string> value, const char* variable,
                                          std::optional<std::string> fallback = std::nullopt) {
  // The test is for presence, not content: an empty string passed as the argument counts as given
  // and hides the environment variable.
  if (value) return value;
  if (auto from_environment = tracing::text::environment(variable)) return from_environment;
  return fallback;
}

// A number of seconds from an environment variable (0: none), else `fallback`; a value that is
// not a non-negative number is reported and ignored.
std::chrono::milliseconds seconds_from_environment(const char* variable, std::chrono::milliseconds fallback) {
  auto text = tracing::text::environment(variable);
  if (!text) return fallback;
  std::string_view trimmed = tracing::text::trim(*text);
  // from_chars leaves its output alone when nothing parses, so -1 stands for "no number" and fails
  // the range test below.
  double seconds = -1;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
  // The whole trimmed text must be used up, so "5s" is refused. Writing !(seconds >= 0) instead of
  // seconds < 0 also catches NaN, which from_chars accepts. The upper bound shuts out infinity and
  // keeps the milliseconds, at most 1e12, well inside an int64.
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() || !(seconds >= 0) ||
      seconds > 1e9) {
    tracing::emit(tracing::Level::Warn, "orvel::client",
                  std::string(variable) + "=" + quillet::peer_text(*text) +
                      " is not a number of seconds; using " + quillet::seconds_text(fallback));
    return fallback;
  }
  // The cast truncates, so adding 0.5 rounds to the nearest millisecond: "0.0016" gives 1.6 + 0.5
  // = 2.1, hence 2 ms. A value under 0.0005 ends as 0, which means none.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

fenmoor::SessionOptions session_options(ClientArguments args) {
  fenmoor::SessionOptions options;
  options.addr = std::move(args.addr);
  options.num_gpus = args.num_gpus;
  // The key has no fallback and may stay empty. The use case always ends up set because of its
  // "default", and take_result() relies on that when it dereferences the optional.
  options.api_key = or_environment(std::move(args.api_key), "TESSEL_API_KEY");
  options.use_case = or_environment(std::move(args.use_case), "TESSEL_USE_CASE", "default");
  options.compute_pool = or_environment(std::move(args.compute_pool), "TESSEL_COMPUTE_POOL", "default");
  options.headers = std::move(args.headers);
  options.connect_timeout = seconds_from_environment("TESSEL_CONNECT_TIMEOUT", fenmoor::default_connect_timeout);
  options.keepalive = seconds_from_environment("TESSEL_KEEPALIVE", quillet::default_keepalive);
  if (auto token = tracing::text::environment("CF_ACCESS_TOKEN")) {
    // The token from the environment wins over one passed in default_headers: entries with exactly
    // this name are removed first, so the list does not end up with two of them.
    std::erase_if(options.headers, [](const auto& header) { return header.first == "cf-access-token"; });
    options.headers.emplace_back("cf-access-token", *token);
  }
  return options;
}

using Established = quillet::Result<fenmoor::SessionClient, fenmoor::BuildClientError>;

// Opens the session on a runtime of its own, made when the awaitable first runs.
class GetClientOperation final : public Operation {
 public:
  // Only stores the arguments; process set-up, runtime and connection wait for start(), so a
  // coroutine that is never awaited costs none of them.
  explicit GetClientOperation(ClientArguments args) : args_(std::move(args)) {}
  // The strands go before the runtime they belong to: ours, and the one the cancellation handler
  // the coroutine installed in the signal keeps.
  ~GetClientOperation() override {
    strand_.reset();
    signal_.slot().clear();
    runtime_.reset();
  }

  void start() override {
    // Failures in start() are stored and completed like a result instead of thrown, so the
    // awaiting task gets them from take_result() by way of the loop.
    if (auto failure = initialise_process_once()) {
      fatal_ = *failure;
      complete();
      return;
    }
    // Moves the arguments out, so start() can run only once per operation. The options stay in a
    // member because take_result() reads the use case from them after the connection is made.
    options_ = session_options(std::move(args_));
    try {
      runtime_ = Runtime::create();
    } catch (const std::exception& e) {
      fatal_ = std::string("unable to create the runtime: ") + e.what();
      complete();
      return;
    }
    // A cancellation_signal is not thread-safe. The connecting coroutine and the emit posted by
    // cancel() both go through this strand, so they never touch the signal at the same time.
    strand_.emplace(quillet::serial_executor(runtime_->executor()));
    // The completion handler owns the operation, so the signal, the options and the result outlive
    // a Python coroutine that is dropped while the connection is being made.
    auto self = std::static_pointer_cast<GetClientOperation>(shared_from_this());
    // The handler gets either an exception that escaped the coroutine or a Result holding a client
    // or a build error. It stores the outcome before complete(), because the loop thread may read
    // it as soon as the operation counts as completed.
    asio::co_spawn(*strand_, fenmoor::get_client_with_auth(options_),
                   asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr lost, Established result) {
                     if (lost)
                       self->fatal_ = "unrecoverable join error";
                     else
                       self->result_ = std::move(result);
                     self->complete();
                   }));
  }

  void cancel() override {
    // Without a strand nothing was spawned: start() has not run, or it failed before reaching the
    // connection.
    if (!strand_) return;
    auto self = std::static_pointer_cast<GetClientOperation>(shared_from_this());
    // Posted, not emitted directly, since the caller is on the Python side and the signal belongs
    // to the strand. The captured pointer keeps the signal alive until the emit has run.
    asio::post(*strand_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  nb::object take_result(nb::handle) override {
    // The order matters: when fatal_ is set, result_ was never filled, so it may be dereferenced
    // only after this check.
    if (fatal_) raise_fatal(*fatal_);
    if (!*result_) raise(RecipeError::build_client(std::move(*result_).error()));
    // Ownership of the runtime passes to the shared client state here. From now on the runtime
    // lasts as long as the last OrvelClient, builder or other holder of that state.
    auto shared = std::make_shared<ClientAndRT>(*options_.use_case, std::move(**result_), std::move(runtime_));
    // The exit callback is handed to the runtime, which the client state itself owns. A shared_ptr
    // in it would close a cycle and neither would ever be destroyed.
    std::weak_ptr<ClientAndRT> weak = shared;
    shared->runtime->on_exit([weak] {
      if (auto client = weak.lock()) client->client.close();
    });
    return nb::cast(OrvelClient{std::move(shared)});
  }

 private:
  ClientArguments args_;
  fenmoor::SessionOptions options_;
  std::shared_ptr<Runtime> runtime_;
  std::optional<asio::any_io_executor> strand_;  // serial_executor of the runtime's executor
  asio::cancellation_signal signal_;            // strand only
  std::optional<std::string> fatal_;
  std::optional<Established> result_;
};

// A header that could add lines of its own to the upgrade request is refused before connecting.
void refuse_bad_header(const std::string& name, const std::string& value, const char* argument) {
  // The message names the Python argument the text came from, so a bad key is reported under
  // "api_key" and not under the header built from it.
  if (auto problem = quillet::header_problem(name, value))
    throw nb::value_error(("argument '" + std::string(argument) + "': " + *problem).c_str());
}

std::vector<std::pair<std::string, std::string>> header_list(nb::handle headers) {
  std::vector<std::pair<std::string, std::string>> out;
  // None means no extra headers; an empty dict gives the same empty list.
  if (headers.is_none()) return out;
  if (!nb::isinstance<nb::dict>(headers))
    throw nb::type_error("argument 'default_headers': expected a dict of str to str");
  for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
    if (!nb::isinstance<nb::str>(name) || !nb::isinstance<nb::str>(value))
      throw nb::type_error("argument 'default_headers': expected a dict of str to str");
    // Each pair is checked as soon as it is converted, so the first bad entry raises and no
    // partial list gets out.
    out.emplace_back(text_argument(name, "default_headers"), text_argument(value, "default_headers"));
    refuse_bad_header(out.back().first, out.back().second, "default_headers");
  }
  return out;
}

nb::object get_client(std::string addr, std::uint64_t num_gpus, std::optional<std::string> api_key,
                      std::optional<std::string> use_case, std::optional<std::string> compute_pool,
                      nb::handle default_headers) {
  // Argument checks run in this plain function, before a coroutine exists, so a bad key or header
  // raises at the get_client(...) call itself and not at the await. The key is tested in the form
  // "Bearer <key>".
  if (api_key) refuse_bad_header("Authorization", "Bearer " + *api_key, "api_key");
  ClientArguments args{std::move(addr), num_gpus, std::move(api_key), std::move(use_case), std::move(compute_pool),
                       header_list(default_headers)};
  return make_coroutine(std::make_shared<GetClientOperation>(std::move(args)), "get_client", "get_client");
}

// ---- OrvelClient --------------------------------------------------------------------------------

std::string session_id_text(const OrvelClient& self) { return boost::uuids::to_string(self.shared->client.session_id()); }

nb::object get_grader_config(const OrvelClient& self, std::string grader_key) {
  // The client's use case is sent along with the grader key. The answer comes back to Python as a
  // str of JSON text, which the caller has to parse; building it from pointer and length avoids a
  // scan for a terminating zero.
  return exchange_awaitable(
      "get_grader_config", "OrvelClient.get_grader_config", self.shared,
      fenmoor::GetGraderConfigRequest{std::move(grader_key), self.shared->use_case},
      [](fenmoor::GraderConfigResponse&& answer, nb::handle) {
        std::string text = quillet::json::to_string(answer);
        return nb::str(text.data(), text.size());
      });
}

// Ends the session; what the client's calls left free in the allocator goes back to the system.
void close_client(OrvelClient& self) {
  // Closes the session for everyone who shares this state, including builders made from the
  // client. The runtime is not torn down here; that happens when the last holder lets go.
  self.shared->client.close();
  trim_allocator_soon();
}

}  // namespace

void bind_client(nb::module_& m) {
  // __enter__ returns the same object by reference, so `with` binds the client itself and not a
  // copy. __exit__ returns None, which lets an exception from the block propagate, and its
  // arguments accept None because a normal exit passes three of them.
  nb::class_<OrvelClient>(m, "OrvelClient")
      .def("close", &close_client)
      .def("__enter__", [](OrvelClient& self) -> OrvelClient& { return self; }, nb::rv_policy::reference)
      .def("__exit__", [](OrvelClient& self, nb::handle, nb::handle, nb::handle) { close_client(self); },
           nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_traceback").none())
      .def("session_id", &session_id_text)
      .def("get_grader_config", &get_grader_config, nb::arg("grader_key"))
      .def("model",
           [](const OrvelClient& self, std::string path, std::uint32_t kv_cache_len, std::uint32_t tokens_to_generate) {
             // The builder receives the shared state, not the OrvelClient, so the session's state
             // stays alive even after the Python client object is gone.
             return new_model_builder(self.shared, path, kv_cache_len, tokens_to_generate);
           },
           nb::arg("path"), nb::arg("kv_cache_len") = 131072, nb::arg("tokens_to_generate") = 2048)
      .def("__repr__", [](const OrvelClient& self) {
        return "OrvelClient(uri=" + self.shared->client.uri() + ", session_id=" + session_id_text(self) + ")";
      });
}

void bind_get_client(nb::module_& m) {
  // Only addr and num_gpus are required. For the others, passing None equals leaving them out: the
  // environment or the defaults in session_options() then apply.
  m.def("get_client", &get_client, nb::arg("addr"), nb::arg("num_gpus"), nb::arg("api_key").none() = nb::none(),
        nb::arg("use_case").none() = nb::none(), nb::arg("compute_pool").none() = nb::none(),
        nb::arg("default_headers").none() = nb::none());
}

}  // namespace orvel
