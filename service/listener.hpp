// The accept loop of orvel-local: takes TCP connections, checks each HTTP upgrade request and
// hands accepted ones to a Session. A plain HTTP request for another path than the session's
// gets the monitoring page (monitor_page.hpp): GET / is the page, GET /api/state its data as
// JSON; HEAD works too, other methods get 405, other paths 404. One request per connection.
//
// With an API key in the options, every request without "Authorization: Bearer KEY" is refused
// with 401 before anything else is looked at. An upgrade beyond the options' max_sessions
// sessions at once is refused with 503.
//
// Fault injection: a test picks a misbehaviour per session with the HTTP header
// "x-orvel-local-fault: <name>" or the query key "orvel_fault=<name>" on the upgrade request
// (the header wins when both are given). Names: wrong-fingerprint, event-first,
// close-after-fingerprint, refuse-401, refuse-403, unknown-id, raw-text, unexpected-variant,
// error, worker-error, shuffle, close-after-session, ignore-first, and the random ones
// random-drop, random-delay, random-garbage, random-error, random-mix, whose draws are seeded by
// "x-orvel-local-fault-seed: N" or "orvel_fault_seed=N" (a decimal 64-bit number; 0 when not
// given). An unknown name or a bad seed is refused with 400.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "fenmoor/session.hpp"
#include "service/session.hpp"

namespace orvel_local {

using fenmoor::session_path;  // the upgrade path, shared with the client that asks for it
inline constexpr std::string_view fault_header = "x-orvel-local-fault";
inline constexpr std::string_view fault_query_key = "orvel_fault";
inline constexpr std::string_view fault_seed_header = "x-orvel-local-fault-seed";
inline constexpr std::string_view fault_seed_query_key = "orvel_fault_seed";
inline constexpr std::string_view monitor_page_path = "/";
inline constexpr std::string_view monitor_state_path = "/api/state";

// The fault of a name above; nullopt for an unknown name. The empty name is Fault::None.
std::optional<Fault> parse_fault(std::string_view name);
// A fault seed: decimal digits only, within 64 bits.
bool parse_fault_seed(std::string_view text, std::uint64_t& seed);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds `host`:`port` (port 0 picks a free one) on `executor`'s context; throws
  // boost::system::system_error when the address cannot be bound. Every session shares `options`.
  // The sockets run on `executor` (on itself when its context is made for one thread, else each
  // on a strand of its own); what the sessions' requests compute runs on `work`, by default
  // `executor` too.
  Listener(boost::asio::any_io_executor executor, const std::string& host, std::uint16_t port,
           std::shared_ptr<const ServiceOptions> options = std::make_shared<ServiceOptions>(),
           boost::asio::any_io_executor work = {});

  std::uint16_t port() const { return port_; }
  std::string websocket_url() const;  // "ws://127.0.0.1:PORT"
  std::string http_url() const;       // "http://127.0.0.1:PORT"

  // Starts accepting; stop() closes the listening socket (open sessions go on).
  void start();
  void stop();

 private:
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> serve_connection(std::shared_ptr<Listener> self,
                                                       boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_text_;  // as written in URLs (an IPv6 address in brackets)
  std::uint16_t port_ = 0;
  std::shared_ptr<const ServiceOptions> options_;
  std::shared_ptr<SessionSlots> slots_;
};

}  // namespace orvel_local
