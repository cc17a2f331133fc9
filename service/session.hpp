// One WebSocket session of orvel-local: the upgrade, the opening (protocol fingerprint, Log
// lines, session id), then requests answered as they arrive.
//
// Everything that touches the socket runs on the connection's strand (an explicit one, or the
// implicit strand of a context only one thread runs); the handlers run on a strand of their own,
// so a slow answer never holds up reading. A quick request (is_quick) that arrives while nothing
// handed over is unanswered is answered on the connection's strand instead: the handlers are idle
// then, and two thread hand-overs would cost more than the answer. Outgoing frames go through one
// queue drained by one writer, so at most one write is in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fenmoor/protocol.hpp"
#include "quillet/gathering_stream.hpp"
#include "service/handlers.hpp"
#include "service/options.hpp"

namespace orvel_local {

// Misbehaviour a test can ask of one session (see parse_fault in listener.hpp).
enum class Fault {
  None,
  WrongFingerprint,       // a different 40-hex text instead of the fingerprint
  EventFirst,             // a JSON Log event as the first text frame
  CloseAfterFingerprint,  // close 1000 right after the fingerprint
  Refuse401,              // the upgrade is refused (handled by the listener)
  Refuse403,
  UnknownId,              // the first answer carries id 99
  RawText,                // a non-JSON text frame before every answer
  UnexpectedVariant,      // every answer is a Stats response
  Error,                  // every answer is the error text "injected service error"
  WorkerError,            // every answer is a unit result with two worker errors
  Shuffle,                // answers held back and released in reverse order, 8 at a time
  CloseAfterSession,      // close 1000 right after the session id
  IgnoreFirst,            // the first request is logged and never answered
  // Random ones, drawn per request from the session's fault seed (so a seed replays a run):
  RandomDrop,     // the connection is dropped (no close frame) at request 1..32
  RandomDelay,    // every answer waits 0..20 ms, so answers overtake each other
  RandomGarbage,  // one request in 16: an undecodable binary frame before its answer
  RandomError,    // one request in 4 answered with the error text
  RandomMix,      // all four: per request, drop 1/128, garbage 1/128, error 1/8, delay 1/2
};

// What a random fault does to one request (connection strand only).
struct Mishap {
  bool drop = false;
  bool garbage = false;
  bool error = false;
  std::chrono::milliseconds delay{0};
};

// The random faults' draws for one session.
class MishapSource {
 public:
  MishapSource(Fault fault, std::uint64_t seed);
  // Draws the next request's mishap: nothing at all for other faults.
  Mishap next();
  // 1..64 random bytes that no decoder takes for a server message (the first is no variant).
  std::vector<std::uint8_t> garbage();

 private:
  bool one_in(std::uint64_t n) { return random_() % n == 0; }
  std::chrono::milliseconds delay() { return std::chrono::milliseconds(random_() % 21); }

  Fault fault_;
  std::mt19937_64 random_;
  std::uint64_t requests_ = 0;
  std::uint64_t drop_at_ = 0;  // RandomDrop: the request the connection is dropped at
};

// The sessions open at once, at most `limit`. A slot is taken before an upgrade is accepted and
// given back when its session is destroyed.
class SessionSlots : public std::enable_shared_from_this<SessionSlots> {
 public:
  // Held by one session; gives its slot back when destroyed. An empty slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class SessionSlots;
    explicit Slot(std::shared_ptr<SessionSlots> slots) : slots_(std::move(slots)) {}
    std::shared_ptr<SessionSlots> slots_;
  };

  explicit SessionSlots(std::size_t limit) : limit_(limit) {}
  // A slot, or nullopt when `limit` sessions hold one already.
  std::optional<Slot> take();
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

  // `stream` runs on its own strand; the handlers run on a strand made from `work`.
  // `http_url` is the service's address ("http://127.0.0.1:PORT"). `fault_seed` seeds the
  // random faults. The session holds `slot` for as long as it lives.
  Session(boost::beast::tcp_stream stream, boost::asio::any_io_executor work, Fault fault, std::uint64_t fault_seed,
          std::string http_url, std::shared_ptr<const ServiceOptions> options, SessionSlots::Slot slot = {});
  // Frees the session's live models, saying so in one line.
  ~Session();

  // Accepts the upgrade `request` and serves the session until the connection ends.
  void start(UpgradeRequest request);

 private:
  struct Outgoing {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Binary;
    std::vector<std::uint8_t> payload;
    boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal;
  };
  using StreamItem = quillet::StreamItem<fenmoor::ResponseResult>;

  static boost::asio::awaitable<void> run(std::shared_ptr<Session> self, UpgradeRequest request);
  static boost::asio::awaitable<void> drain(std::shared_ptr<Session> self);
  void configure();
  boost::asio::awaitable<void> read_loop();

  void on_frame(std::span<const std::uint8_t> bytes, bool text);
  void on_event(const fenmoor::CSE& event);
  // Keeps a job report (monitor_state.hpp), writes it to the --job-log file and logs a line.
  void on_job_message(const fenmoor::JobMessage& message);
  // Tells the monitor what the session's models are now; runs on the handlers' strand.
  void publish_models();
  // Writes the request to the --record file, if there is one.
  void record(std::uint64_t id, bool stream, const fenmoor::Request& request);
  void on_request(std::uint64_t id, fenmoor::Request request);
  void on_stream_request(std::uint64_t id, fenmoor::Request request);

  // A request on its way from the connection strand to the handlers' strand.
  struct Work {
    std::uint64_t id;
    fenmoor::Request request;
    bool stream;
    Mishap drawn;  // plain requests only
  };
  // Connection strand: queues the request; the handlers' strand is asked to serve only when it
  // was not asked already, so a burst costs one hand-over each way, not one per request.
  void hand_over(Work work);
  // Connection strand: answers a quick request there and then, when the handlers are idle;
  // false when it must be handed over.
  bool answered_at_once(std::uint64_t id, const fenmoor::Request& request, const Mishap& drawn);
  // Handlers' strand: serves what was handed over, in order; the plain answers of a run go back
  // to the connection strand together.
  void serve_handed_over();
  // Starts a completion whose answer comes from its model's batcher thread; false for any other
  // request, or when a fault is to answer it instead.
  bool started(const Work& work);
  void serve_stream(std::uint64_t id, const fenmoor::Request& request);

  // True for the request IgnoreFirst leaves unanswered, which it logs.
  bool ignored(std::uint64_t id);
  // Draws the random faults' mishap for request `id`; true when it dropped the connection.
  // A garbage frame it draws is queued at once.
  bool mishap(std::uint64_t id, Mishap& drawn);
  // Closes the socket with a reset, without a close frame: what a crashed peer looks like.
  void drop_connection(std::uint64_t id);
  // The answer to a plain request, or the injected error a random fault drew for it. Runs where
  // the handlers may be used.
  fenmoor::ResponseResult answer(const fenmoor::Request& request, const Mishap& drawn = {});

  void send_opening();
  void send_resources(std::uint64_t num_gpus);
  void send_answer(std::uint64_t id, fenmoor::ResponseResult result);
  void send_answer_after(std::chrono::milliseconds delay, std::uint64_t id, fenmoor::ResponseResult result);
  void send_stream_item(std::uint64_t id, StreamItem item);
  void hold(fenmoor::ServerMessage message);
  void release_held();

  void queue_message(const fenmoor::ServerMessage& message);
  void queue_text(std::string_view text);
  void queue_close(boost::beast::websocket::close_code code);
  void push(Outgoing outgoing);

  SessionSlots::Slot slot_;  // given back last, once everything else of the session is gone
  boost::beast::websocket::stream<quillet::GatheringStream<boost::beast::tcp_stream>> ws_;
  boost::asio::strand<boost::asio::any_io_executor> work_;
  boost::asio::steady_timer shuffle_timer_;
  const Fault fault_;
  std::string peer_;    // remote address, for log lines
  std::string session_id_;  // sent once resources are asked for; names the session in records
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<JobLog> job_log_;
  std::shared_ptr<MonitorState> monitor_;
  // Used by one strand at a time: work_, or the connection strand while unanswered_ is 0.
  Handlers handlers_;

  std::mutex handed_mutex_;
  std::vector<Work> handed_;     // guarded by handed_mutex_
  bool serving_asked_ = false;   // guarded by handed_mutex_

  // Connection strand only.
  // Requests handed over whose answer, or whose stream's end, has not come back yet. Each comes
  // back after the handlers' last use for it, so at 0 the handlers' strand has let them go.
  std::size_t unanswered_ = 0;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool closing_ = false;  // a close is under way: nothing more is sent or served
  bool resources_sent_ = false;
  bool unknown_id_sent_ = false;
  bool first_ignored_ = false;  // connection strand only
  bool dropped_ = false;        // drop_connection closed the socket
  MishapSource mishaps_;
  std::vector<fenmoor::ServerMessage> held_;
  std::uint64_t held_generation_ = 0;
};

}  // namespace orvel_local
