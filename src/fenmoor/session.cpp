/*
 * Opens a session: builds the URL, connects, sends the GPU request, then reads the service's
 * opening messages. The fingerprint check and the wait for the session id read from one receiver,
 * so they must run in that order: the check consumes the first item, and the wait goes on from the
 * next. One absolute deadline, fixed before connecting, is shared by all steps, so time spent on
 * one is gone for the next. Expected failures come back as a BuildClientError value, and only a
 * session whose id has arrived becomes a SessionClient.
 */
#include "fenmoor/session.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "basics/percent.hpp"
#include "basics/uuid_text.hpp"
#include "fenmoor/fingerprint.hpp"
#include "tracing/log.hpp"

namespace fenmoor {
namespace {

using quillet::Result;
using Established = Result<SessionClient, BuildClientError>;

constexpr std::string_view protocol_error_text =
    "protocol error: the server should first send its version of the protocol. Something different was received";

// An absent value adds nothing, while a present but empty one still adds "key=". The separator
// depends on what the URL holds by then, so whichever parameter comes first gets '?' and later
// ones '&'. Only the value is encoded; the key is appended as it stands.
void append_query(std::string& url, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += key;
  url += '=';
  url += basics::percent_encode(*value);  // every byte but the unreserved characters of RFC 3986
}

using Events = quillet::Receiver<ServerEventOrRaw>;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct Late {};
// The next event (nothing once the connection has ended), or Late when the deadline passes first.
using Next = std::variant<std::optional<ServerEventOrRaw>, Late>;

// Index 0 means the receive finished first, even when what it delivered is the empty optional of
// an ended connection; the caller has to tell that apart from Late.
boost::asio::awaitable<Next> race(Events& events, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer is armed with a time point, not a duration, so calling this again for the next event
  // does not extend the total wait. A deadline already past expires at once.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await (events.async_receive(boost::asio::use_awaitable) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return Next(std::get<0>(std::move(first)));
  co_return Next(Late{});
}

// Without a deadline this is a plain receive, with no timer and no strand.
boost::asio::awaitable<Next> next_event(Events& events, Deadline deadline) {
  if (!deadline) co_return Next(co_await events.async_receive(boost::asio::use_awaitable));
  // The race cancels its loser from the winner's completion: both run on one strand.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // The race takes the receiver by reference; it stays valid because this coroutine is suspended
  // until the race has finished.
  co_return co_await boost::asio::co_spawn(strand, race(events, *deadline), boost::asio::use_awaitable);
}

// The service's first text must be its fingerprint, byte for byte.
boost::asio::awaitable<std::optional<BuildClientError>> check_fingerprint(Events& events, Deadline deadline,
                                                                          std::chrono::milliseconds limit) {
  // An empty result means the fingerprints agree, so callers treat a value as the failure.
  std::string own = protocol_fingerprint();
  auto next = co_await next_event(events, deadline);
  if (std::holds_alternative<Late>(next)) co_return BuildClientError::timed_out("the protocol fingerprint", limit);
  auto& first = std::get<0>(next);
  if (!first) co_return BuildClientError::closed();
  // Index 0 is a decoded event, index 1 raw text. An event in first place means the service
  // skipped its fingerprint, and that ends the attempt even if the event itself is well formed.
  if (first->index() == 0) co_return BuildClientError::critical(std::string(protocol_error_text));
  std::string& theirs = std::get<1>(*first);
  if (theirs != own) co_return BuildClientError::mismatch(std::move(own), theirs);
  co_return std::nullopt;
}

// Logs the service's progress lines until it reports the session id. The deadline holds until
// the first Log line.
boost::asio::awaitable<quillet::Result<quillet::Uuid, BuildClientError>> wait_for_resources(
    Events& events, Deadline deadline, std::chrono::milliseconds limit) {
  // Each pass takes one item. Raw text and Log lines loop again; a timeout, the end of the
  // connection or the session id leaves.
  for (;;) {
    auto step = co_await next_event(events, deadline);
    if (std::holds_alternative<Late>(step)) co_return BuildClientError::timed_out("the session id", limit);
    auto& next = std::get<0>(step);
    if (!next) co_return BuildClientError::closed();
    if (next->index() == 1) continue;  // raw text: ignored
    SSE& event = std::get<0>(*next);
    if (event.index() == 0) {
      tracing::emit(tracing::Level::Info, session_log_target, quillet::peer_text(std::get<0>(event)));
      // From here next_event takes its untimed path, so Late can no longer occur. With a 60 s
      // limit, a Log line at second 5 lets an id arriving two hours later still succeed; without
      // any Log line the id must come within the 60 s.
      deadline.reset();
      continue;
    }
    const quillet::Uuid& id = std::get<1>(event);
    tracing::emit(tracing::Level::Info, session_log_target, "Resource acquired: session id = " + basics::uuid_text(id));
    co_return id;
  }
}

}  // namespace

BuildClientError BuildClientError::mismatch(std::string client, std::string_view server) {
  BuildClientError out(Kind::ProtocolVersionMismatch);
  out.client_ = std::move(client);
  out.server_ = quillet::peer_text(server);
  return out;
}

// What text_ holds depends on the kind: the whole message for CriticalError, the parser's error
// for InvalidUri, and the name of the awaited step for TimedOut.
std::string BuildClientError::to_string() const {
  switch (kind_) {
    case Kind::WebSocketClientError:
      return transport_ ? transport_->to_string() : std::string();
    case Kind::ConnectionClosed:
      return "Connection closed while waiting for resources";
    case Kind::ProtocolVersionMismatch:
      return "Cannot establish connection: mismatch between the orvel client protocol (hash=" + client_ +
             ") and the orvl server (hash=" + server_ + "). The user might want to update its orvel client. ";
    case Kind::CriticalError:
      return text_;
    case Kind::InvalidUri:
      return "InvalidUri: " + text_;
    case Kind::TimedOut:
      return "Cannot establish connection: timed out after " + quillet::seconds_text(limit_) + " waiting for " + text_;
  }
  return text_;
}

// The address and path are joined as they are. With addr "host", no use_case and compute_pool
// "a&b", the result is "host/api/v1/recipe?compute_pool=a%26b".
std::string session_url(const std::string& addr, const std::optional<std::string>& use_case,
                        const std::optional<std::string>& compute_pool) {
  std::string url = addr + std::string(session_path);
  append_query(url, "use_case", use_case);
  append_query(url, "compute_pool", compute_pool);
  return url;
}

// The options are taken by value so that the coroutine frame owns them across every suspension.
boost::asio::awaitable<Established> get_client_with_auth(SessionOptions options) {
  auto limit = options.connect_timeout;
  Deadline deadline;
  // A zero or negative limit leaves the deadline empty, which means no limit in every later step.
  // With the default 60000 ms, a connection that takes 20 s leaves 40 s for the fingerprint and
  // the first Log line or the id.
  if (limit.count() > 0) deadline = Clock::now() + limit;

  quillet::ClientBuilder builder(session_url(options.addr, options.use_case, options.compute_pool),
                                 quillet::ContentType::Compact);
  for (auto& [name, value] : options.headers) builder.header(name, value);
  if (options.api_key) builder.with_auth_bearer(*options.api_key);
  builder.deadline(deadline).keepalive(options.keepalive).close_timeout(options.close_timeout);
  auto client = builder.build();
  if (!client) co_return BuildClientError::invalid_uri(client.error());

  auto connected = co_await quillet::connect_with_sse<FenmoorProtocol>(std::move(*client), options.tls_context);
  // A timeout inside the connect step is turned into the same TimedOut kind as the later waits, so
  // callers have one kind to test for; other transport errors are kept whole.
  if (!connected) {
    if (connected.error().kind() == quillet::Error::Kind::TimedOut)
      co_return BuildClientError::timed_out(connected.error().timed_out_step(), limit);
    co_return BuildClientError::transport(std::move(connected).error());
  }
  auto handle = std::move(connected->handle);
  auto events = std::move(connected->events);

  // Every failure below drops the handle, which closes the connection.
  if (handle.notify(CSE(JobRequest{options.num_gpus}))) co_return BuildClientError::closed();
  // This must precede the wait for resources, which ignores raw text and would silently swallow
  // the fingerprint.
  if (auto refused = co_await check_fingerprint(events, deadline, limit)) co_return std::move(*refused);
  auto session_id = co_await wait_for_resources(events, deadline, limit);
  if (!session_id) co_return std::move(session_id).error();
  co_return SessionClient(*session_id, std::move(handle));
}

}  // namespace fenmoor
