// The connection engine: one WebSocket connection carrying numbered requests, streamed answers
// and one-way events, usable from any thread.
//
// connect_with_sse() opens the connection and starts three parts on one strand of the caller's
// executor (see serial_executor): the write task (takes queue entries, registers where each
// answer must go, gives the request the next id, encodes and sends it), the read task (decodes
// every frame and routes each answer by id, each event to the single event consumer), and the
// supervisor (the first of: the read task ending, the write task ending, the owner cancelling,
// the keepalive giving up; then everything is released, so waiting callers see their channels
// close and new requests are refused at once, and the socket is closed).
//
// Keepalive: one timer per connection pings the peer every keepalive period; when nothing at all
// has arrived by the next tick, the peer is gone and the connection ends. A close frame from the
// peer, or a failure on the reading side, releases every caller at once; the close handshake that
// follows gets close_timeout before the socket is dropped (the same timer bounds it).
//
// P names the protocol's six roles: Req, Resp, StreamReq, StreamResp, ClientEvent, ServerEvent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "quillet/channels.hpp"
#include "quillet/client_error.hpp"
#include "quillet/codec.hpp"
#include "quillet/envelope.hpp"
#include "quillet/result.hpp"
#include "quillet/serial_executor.hpp"
#include "quillet/transport.hpp"
#include "tracing/log.hpp"

namespace quillet {

inline constexpr std::string_view log_target = "quillet::client";

// Hex dump of control-frame payloads in the ping and pong log lines.
std::string debug_bytes(std::string_view payload);

// ---- before connecting ---------------------------------------------------------------------

// Connection defaults: a ping every 20 s (a connection hearing nothing for 20 s after one ends),
// and 3 s for the close handshake once the peer sent its close frame.
inline constexpr std::chrono::milliseconds default_keepalive{20000};
inline constexpr std::chrono::milliseconds default_close_timeout{3000};

// "60 s", "0.2 s": a duration as the connection's messages write it.
std::string seconds_text(std::chrono::milliseconds duration);

// Why a request header may not be sent as it is: a name that is not an HTTP token, or a value
// holding CR, LF or NUL (which would let it add header lines of its own). Nothing when it may.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

class Client {
 public:
  const std::string& url() const { return url_; }
  const transport::Target& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  ContentType content_type() const { return content_type_; }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }
  std::chrono::milliseconds keepalive() const { return keepalive_; }
  std::chrono::milliseconds close_timeout() const { return close_timeout_; }

 private:
  friend class ClientBuilder;
  std::string url_;
  transport::Target target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  ContentType content_type_ = ContentType::Compact;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds keepalive_ = default_keepalive;
  std::chrono::milliseconds close_timeout_ = default_close_timeout;
};

class ClientBuilder {
 public:
  ClientBuilder(std::string url, ContentType content_type) : url_(std::move(url)), content_type_(content_type) {}

  ClientBuilder& header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ClientBuilder& with_auth_bearer(const std::string& token) { return header("Authorization", "Bearer " + token); }
  // The address lookup, TCP connection, TLS handshake and upgrade must be done by then.
  ClientBuilder& deadline(std::optional<std::chrono::steady_clock::time_point> when) {
    deadline_ = when;
    return *this;
  }
  // The ping period; zero sends no pings and never gives up on a silent peer.
  ClientBuilder& keepalive(std::chrono::milliseconds period) {
    keepalive_ = period;
    return *this;
  }
  // How long the close handshake may take once the peer sent its close frame.
  ClientBuilder& close_timeout(std::chrono::milliseconds limit) {
    close_timeout_ = limit;
    return *this;
  }

  // Parses the URL and checks the headers; on failure returns the error text.
  Result<Client, std::string> build() const;

 private:
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  ContentType content_type_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds keepalive_ = default_keepalive;
  std::chrono::milliseconds close_timeout_ = default_close_timeout;
};

// ---- the open connection -------------------------------------------------------------------

// A request whose caller takes the answer itself, on the connection's thread, instead of through
// a one-shot channel: no channel, no waiting task. The request stays with the caller, in whatever
// form it likes: the connection borrows it to encode it when it leaves and gives it straight back,
// so the caller can still describe it later.
template <class Req, class Resp>
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The connection's thread, when the request leaves: the request, to encode; it comes back
  // through give_back at once. Also called once for a request that was never queued.
  virtual Req lend_request() = 0;
  virtual void give_back(Req&& request) = 0;
  // The connection's thread, exactly once for a queued exchange: the answer, or nothing when the
  // connection ended before it came. Returns false when the caller no longer wants it.
  virtual bool answered(std::optional<Resp> answer) = 0;
};

namespace detail {

// Where one answer goes: a one-shot channel or an exchange. Dropped unanswered, it tells the
// caller that no answer will come.
template <class Req, class Resp>
class AnswerRoute {
 public:
  AnswerRoute() = default;
  explicit AnswerRoute(OneShotSender<Resp> reply) : reply_(std::move(reply)) {}
  explicit AnswerRoute(std::shared_ptr<Exchange<Req, Resp>> exchange) : exchange_(std::move(exchange)) {}
  AnswerRoute(AnswerRoute&&) noexcept = default;
  AnswerRoute& operator=(AnswerRoute&& other) noexcept {
    if (this != &other) {
      drop();
      reply_ = std::move(other.reply_);
      exchange_ = std::move(other.exchange_);
    }
    return *this;
  }
  ~AnswerRoute() { drop(); }

  // The exchange; nullptr for a channel.
  Exchange<Req, Resp>* exchange() const { return exchange_.get(); }
  // Gives the exchange back untouched (it was never queued).
  std::shared_ptr<Exchange<Req, Resp>> take_exchange() { return std::move(exchange_); }

  // True when the caller had gone.
  bool send(Resp answer) && {
    if (auto exchange = std::move(exchange_)) return !exchange->answered(std::move(answer));
    return std::move(reply_).send(std::move(answer)).has_value();
  }

 private:
  void drop() {
    if (auto exchange = std::move(exchange_)) exchange->answered(std::nullopt);
  }

  OneShotSender<Resp> reply_;
  std::shared_ptr<Exchange<Req, Resp>> exchange_;
};

template <class P>
class Connection : public std::enable_shared_from_this<Connection<P>> {
 public:
  using Req = typename P::Req;
  using Resp = typename P::Resp;
  using StreamReq = typename P::StreamReq;
  using StreamResp = typename P::StreamResp;
  using ClientEvent = typename P::ClientEvent;
  using ServerEvent = typename P::ServerEvent;
  using Outgoing = ClientMessage<Req, StreamReq, ClientEvent>;
  using Incoming = ServerMessage<Resp, StreamResp, ServerEvent>;
  using Event = MessageOrRaw<ServerEvent>;

  // A queue entry is a few words: bodies are boxed, since a burst queues thousands of entries
  // and a body can be hundreds of bytes.
  using Route = AnswerRoute<Req, Resp>;
  struct Ask {
    std::unique_ptr<Req> body;
    Route reply;
  };
  // The request lives in the exchange the route holds.
  struct AskExchange {
    Route reply;
  };
  struct AskStream {
    std::unique_ptr<StreamReq> body;
    MailboxSender<StreamResp> items;
  };
  struct Notify {
    std::unique_ptr<ClientEvent> event;
  };
  using Msg = std::variant<Ask, AskExchange, AskStream, Notify>;

  Connection(boost::asio::any_io_executor strand, std::unique_ptr<transport::WebSocket> ws,
             ContentType content_type, MailboxSender<Event> events, std::chrono::milliseconds keepalive,
             std::chrono::milliseconds close_timeout)
      : strand_(std::move(strand)),
        ws_(std::move(ws)),
        content_type_(content_type),
        events_(std::move(events)),
        timer_(strand_),
        keepalive_(keepalive),
        close_timeout_(close_timeout) {
    auto [tx, rx] = make_mailbox<Msg>();
    queue_ = std::move(tx);
    queue_rx_ = std::move(rx);
  }

  void start() {
    // The observer lives in the socket the connection owns: it holds the connection weakly.
    std::weak_ptr<Connection> weak = this->shared_from_this();
    ws_->observe_control_frames([weak](transport::Control kind, std::string_view payload) {
      if (kind == transport::Control::Close || kind == transport::Control::Teardown) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<std::string> close_line;
        if (kind == transport::Control::Close) close_line = close_received_line(self->ws_->close_code(), payload);
        // Called from inside the socket's read: the release runs after it, on the strand.
        boost::asio::post(self->strand_, [self, close_line = std::move(close_line)] { self->begin_closing(close_line); });
        return;
      }
      const char* what = kind == transport::Control::Ping ? "ping received with value " : "pong received with value ";
      if (tracing::enabled(tracing::Level::Trace, log_target))
        tracing::emit(tracing::Level::Trace, log_target, what + debug_bytes(payload));
    });
    auto self = this->shared_from_this();
    if (keepalive_.count() > 0) arm_keepalive();
    auto on_end = [self](Ending ending) {
      return boost::asio::bind_executor(self->strand_, [self, ending](std::exception_ptr e, std::optional<Error> r) {
        self->finish(ending, e ? std::nullopt : std::move(r), e != nullptr);
      });
    };
    boost::asio::co_spawn(strand_, write_task(self), on_end(Ending::Write));
    boost::asio::co_spawn(strand_, read_task(self), on_end(Ending::Read));
  }

  // Any thread: ends the connection as the owner's cancellation.
  void cancel() {
    if (cancelled_.exchange(true)) return;
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->finish(Ending::Cancelled, std::nullopt, false); });
  }

  // Returns the entry back when the queue is closed.
  std::optional<Msg> enqueue(Msg msg) { return queue_.send(std::move(msg)); }

 private:
  enum class Ending { Read, Write, Cancelled, Silent };

  static boost::asio::awaitable<std::optional<Error>> write_task(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> bytes;
    // The entry after the one being written, when it was already queued: a message with another
    // right behind it is gathered with it, so a burst leaves in one system call.
    std::optional<Msg> next;
    for (;;) {
      std::optional<Msg> msg = next ? std::exchange(next, std::nullopt)
                                    : co_await self->queue_rx_.async_receive(boost::asio::use_awaitable);
      // An entry taken just before the callers were released must not be registered in tables
      // nobody clears any more: dropping it closes its caller's channel.
      if (!msg || self->released_) co_return std::nullopt;
      next = self->queue_rx_.try_receive();
      // An exchange lends its request to the message for encoding; it is given back at once (the
      // table holds the exchange, and its answer is routed on this strand, so not before).
      Exchange<Req, Resp>* lender = nullptr;
      if (auto* exchange = std::get_if<AskExchange>(&*msg)) lender = exchange->reply.exchange();
      auto outgoing = self->register_entry(std::move(*msg), lender);
      if (!outgoing) co_return std::move(outgoing).error();
      bytes.clear();
      auto encoded = encode_into(bytes, *outgoing, self->content_type_);
      if (lender) lender->give_back(std::move(std::get<0>(*outgoing).body));
      if (!encoded) co_return Error::encoding(encoded.error());
      if (auto failed = co_await self->ws_->write_binary(bytes, next.has_value())) co_return Error::websocket(*failed);
    }
  }

  // Records where the answer must go, under the next id, before the request leaves.
  Result<Outgoing, Error> register_entry(Msg msg, Exchange<Req, Resp>* lender) {
    if (auto* ask = std::get_if<Ask>(&msg)) {
      std::lock_guard lock(asks_mutex_);
      if (auto failed = register_under(asks_, std::move(ask->reply))) return std::move(*failed);
      return Outgoing::request(next_id_++, std::move(*ask->body));
    }
    if (auto* exchange = std::get_if<AskExchange>(&msg)) {
      std::lock_guard lock(asks_mutex_);
      if (auto failed = register_under(asks_, std::move(exchange->reply))) return std::move(*failed);
      return Outgoing::request(next_id_++, lender->lend_request());
    }
    if (auto* stream = std::get_if<AskStream>(&msg)) {
      std::unique_lock lock(streams_mutex_);
      if (auto failed = register_under(streams_, std::move(stream->items))) return std::move(*failed);
      return Outgoing::stream_request(next_id_++, std::move(*stream->body));
    }
    return Outgoing::event(std::move(*std::get<Notify>(msg).event));
  }

  // A second registration under one id drops the displaced entry and ends the write task.
  template <class Table, class Sender>
  std::optional<Error> register_under(Table& table, Sender sender) {
    auto [it, inserted] = table.try_emplace(next_id_, std::move(sender));
    if (inserted) return std::nullopt;
    table.erase(it);
    return Error::double_registration(next_id_);
  }

  static boost::asio::awaitable<std::optional<Error>> read_task(std::shared_ptr<Connection> self) {
    using transport::Frame;
    for (;;) {
      Frame frame = co_await self->ws_->read();
      switch (frame.kind) {
        case Frame::Kind::Text: {
          std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
          auto msg = from_text_frame<Resp, StreamResp, ServerEvent>(text);
          if (auto failed = self->route(std::move(msg))) co_return failed;
          break;
        }
        case Frame::Kind::Binary: {
          auto msg = from_bytes<Incoming>(frame.payload, self->content_type_);
          if (!msg) co_return Error::encoding(msg.error());
          if (auto failed = self->route(std::move(*msg))) co_return failed;
          break;
        }
        case Frame::Kind::Closed:
          if (!self->close_logged_)
            tracing::emit(tracing::Level::Info, log_target,
                          close_received_line(frame.close_frame ? frame.close_code : 0, frame.close_reason));
          co_return std::nullopt;
        case Frame::Kind::Failed:
          co_return Error::websocket(frame.error);
      }
    }
  }

  static void caller_gone(std::uint64_t id) {
    if (tracing::enabled(tracing::Level::Trace, log_target))
      tracing::emit(tracing::Level::Trace, log_target,
                    "Unable to send back response to the caller for id=" + std::to_string(id) + ". Channel dropped");
  }

  std::optional<Error> route(Incoming msg) {
    switch (msg.index()) {
      case 0: {
        auto& [id, result] = std::get<0>(msg);
        Route reply;
        {
          std::lock_guard lock(asks_mutex_);
          auto it = asks_.find(id);
          if (it == asks_.end()) return Error::missing_receiver(id);
          reply = std::move(it->second);
          asks_.erase(it);
          // A burst's table is let go once it has drained, not kept for the connection's life.
          if (asks_.empty() && asks_.bucket_count() > drained_table_limit) asks_ = {};
        }
        if (std::move(reply).send(std::move(result))) caller_gone(id);
        return std::nullopt;
      }
      case 1: {
        auto& [id, item] = std::get<1>(msg);
        if (item.is_finish()) {
          std::unique_lock lock(streams_mutex_);
          if (streams_.erase(id) == 0) return Error::missing_receiver(id);
          return std::nullopt;
        }
        std::shared_lock lock(streams_mutex_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return Error::missing_receiver(id);
        if (it->second.send(std::move(std::get<0>(item)))) caller_gone(id);
        return std::nullopt;
      }
      case 2:
        events_.send(Event::message(std::move(std::get<2>(msg))));
        return std::nullopt;
      default:
        events_.send(Event::raw(std::move(std::get<3>(msg))));
        return std::nullopt;
    }
  }

  // Every keepalive period: a ping, unless nothing at all arrived since the last one, in which
  // case the peer is gone.
  void arm_keepalive() {
    timer_.expires_after(keepalive_);
    timer_.async_wait(boost::asio::bind_executor(strand_, [self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->keepalive_tick();
    }));
  }

  void keepalive_tick() {
    if (finished_ || closing_) return;
    std::uint64_t reads = ws_->reads_begun();
    if (ping_unanswered_ && reads == reads_at_ping_) {
      finish(Ending::Silent, std::nullopt, false);
      return;
    }
    reads_at_ping_ = reads;
    ping_unanswered_ = true;
    if (!pinging_) {
      pinging_ = true;
      boost::asio::co_spawn(strand_, send_ping(this->shared_from_this()), boost::asio::detached);
    }
    arm_keepalive();
  }

  static boost::asio::awaitable<void> send_ping(std::shared_ptr<Connection> self) {
    if (tracing::enabled(tracing::Level::Trace, log_target)) tracing::emit(tracing::Level::Trace, log_target, "sending ping");
    co_await self->ws_->ping();  // a failed ping is the reading side's to notice
    self->pinging_ = false;
  }

  static std::string close_received_line(std::uint16_t code, std::string_view reason) {
    if (code == 0) return "somehow sent close message without CloseFrame. Dropping connection";
    return "close received with code " + std::to_string(code) + " and reason `" + peer_text(reason) +
           "`. Dropping connection";
  }

  // The peer sent a close frame (`close_line` says so), or the reading side failed: the callers
  // are released now; the close handshake goes on, bounded by close_timeout, and the read task's
  // end finishes it.
  void begin_closing(const std::optional<std::string>& close_line) {
    if (finished_) return;
    if (close_line && !close_logged_) {
      close_logged_ = true;
      tracing::emit(tracing::Level::Info, log_target, *close_line);
    }
    if (closing_) return;
    closing_ = true;
    release();
    timer_.expires_after(close_timeout_);
    timer_.async_wait(boost::asio::bind_executor(strand_, [self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      tracing::emit(tracing::Level::Info, log_target,
                    "close handshake not finished after " + seconds_text(self->close_timeout_) + ". Dropping connection");
      self->ws_->abort();
    }));
  }

  // The supervisor: the first ending is logged and closes everything; later ones are ignored.
  void finish(Ending ending, std::optional<Error> error, bool crashed) {
    // During the close handshake the write task stops once its queue is closed; the read task
    // ends the connection when the handshake is over.
    if (closing_ && ending == Ending::Write && !error && !crashed) return;
    if (finished_) return;
    finished_ = true;
    if (!crashed) {
      if (ending == Ending::Read && error)
        tracing::emit(tracing::Level::Error, log_target, "read task ended with error `" + error->to_string() + "`");
      if (ending == Ending::Write && error)
        tracing::emit(tracing::Level::Error, log_target, "write task ended with error `" + error->to_string() + "`");
      if (ending == Ending::Cancelled) tracing::emit(tracing::Level::Info, log_target, "Closing connection");
      if (ending == Ending::Silent)
        tracing::emit(tracing::Level::Error, log_target,
                      "nothing received for " + seconds_text(keepalive_) + " after a keepalive ping. Dropping connection");
    }
    timer_.cancel();
    release();
    ws_->abort();
  }

  // Closes the queue and the callers' channels; nothing is registered afterwards.
  void release() {
    if (released_) return;
    released_ = true;
    queue_.close_and_discard();  // queued entries are dropped unsent: their callers see closed channels
    decltype(asks_) asks;
    decltype(streams_) streams;
    {
      std::lock_guard lock(asks_mutex_);
      asks.swap(asks_);
    }
    {
      std::unique_lock lock(streams_mutex_);
      streams.swap(streams_);
    }
    events_ = MailboxSender<Event>();  // the consumer sees the end of its stream after what was sent
  }

  boost::asio::any_io_executor strand_;  // a strand (serial_executor)
  std::unique_ptr<transport::WebSocket> ws_;
  ContentType content_type_;
  MailboxSender<Event> events_;
  MailboxSender<Msg> queue_;
  Receiver<Msg> queue_rx_;

  // Open addressing: no allocation per request.
  static constexpr std::size_t drained_table_limit = 16384;
  std::mutex asks_mutex_;
  boost::unordered_flat_map<std::uint64_t, Route> asks_;
  std::shared_mutex streams_mutex_;
  std::unordered_map<std::uint64_t, MailboxSender<StreamResp>> streams_;

  // Strand only: the keepalive, then the close handshake's limit.
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds keepalive_;
  std::chrono::milliseconds close_timeout_;
  std::uint64_t reads_at_ping_ = 0;
  bool ping_unanswered_ = false;
  bool pinging_ = false;

  std::uint64_t next_id_ = 0;  // write task only
  bool finished_ = false;      // strand only: the socket is closed
  bool released_ = false;      // strand only: the callers' channels are closed
  bool closing_ = false;       // strand only: the close handshake is under way
  bool close_logged_ = false;  // strand only
  std::atomic<bool> cancelled_{false};
};

}  // namespace detail

// What the owner of an open connection holds. Not copyable: dropping it closes the connection.
template <class P>
class ClientHandle {
  using Conn = detail::Connection<P>;

 public:
  using Req = typename P::Req;
  using Resp = typename P::Resp;
  using StreamReq = typename P::StreamReq;
  using StreamResp = typename P::StreamResp;
  using ClientEvent = typename P::ClientEvent;

  ClientHandle(std::string uri, std::shared_ptr<Conn> connection)
      : uri_(std::move(uri)), connection_(std::move(connection)) {}
  ClientHandle(ClientHandle&&) noexcept = default;
  ClientHandle& operator=(ClientHandle&&) noexcept = default;
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;
  ~ClientHandle() { cancel(); }

  const std::string& uri() const { return uri_; }

  // Queues a request; returns the receiver of its one answer, or the request back when the
  // connection has ended. Never waits.
  Result<Receiver<Resp>, Req> ask(Req request) {
    auto [reply, answer] = make_oneshot<Resp>();
    auto back = connection_->enqueue(
        typename Conn::Msg(typename Conn::Ask{std::make_unique<Req>(std::move(request)), typename Conn::Route(std::move(reply))}));
    if (back) return std::move(*std::get<typename Conn::Ask>(*back).body);
    return std::move(answer);
  }

  // Queues an exchange: its answered() is called once, on the connection's thread. Returns the
  // exchange back, never called, when the connection has ended. Never waits.
  std::shared_ptr<Exchange<Req, Resp>> exchange(std::shared_ptr<Exchange<Req, Resp>> exchange) {
    auto back = connection_->enqueue(typename Conn::Msg(typename Conn::AskExchange{typename Conn::Route(std::move(exchange))}));
    if (back) return std::get<typename Conn::AskExchange>(*back).reply.take_exchange();
    return nullptr;
  }

  // Queues a streamed request; its items arrive on the receiver, which ends after Finish.
  Result<Receiver<StreamResp>, StreamReq> stream_request(StreamReq request) {
    auto [items, rx] = make_mailbox<StreamResp>();
    auto back = connection_->enqueue(typename Conn::Msg(typename Conn::AskStream{std::make_unique<StreamReq>(std::move(request)), std::move(items)}));
    if (back) return body_from_ask_stream(std::move(*back));
    return std::move(rx);
  }

  // Queues a one-way event; returns it back when the connection has ended.
  std::optional<ClientEvent> notify(ClientEvent event) {
    auto back = connection_->enqueue(typename Conn::Msg(typename Conn::Notify{std::make_unique<ClientEvent>(std::move(event))}));
    if (back) return std::move(*std::get<typename Conn::Notify>(*back).event);
    return std::nullopt;
  }

  // Ends the connection; idempotent, any thread.
  void cancel() {
    if (connection_) connection_->cancel();
  }

 private:
  static StreamReq body_from_ask_stream(typename Conn::Msg msg) {
    return std::move(*std::get<typename Conn::AskStream>(msg).body);
  }

  std::string uri_;
  std::shared_ptr<Conn> connection_;
};

template <class P>
struct Connected {
  ClientHandle<P> handle;
  Receiver<MessageOrRaw<typename P::ServerEvent>> events;
};

// Opens the connection and starts its tasks on serial_executor() of the calling coroutine's
// executor.
template <class P>
boost::asio::awaitable<Result<Connected<P>, Error>> connect_with_sse(
    Client client, std::shared_ptr<boost::asio::ssl::context> tls_context = nullptr) {
  tracing::emit(tracing::Level::Info, log_target, "Client trying to connect to " + client.url());
  auto strand = serial_executor(co_await boost::asio::this_coro::executor);
  transport::ConnectOptions options{client.target(), client.headers(),
                                    std::string(content_type_text(client.content_type())), std::move(tls_context),
                                    client.deadline()};
  auto connected = co_await boost::asio::co_spawn(strand, transport::connect(std::move(options)),
                                                  boost::asio::use_awaitable);
  if (auto* failed = std::get_if<Error>(&connected)) co_return std::move(*failed);
  tracing::emit(tracing::Level::Info, log_target, "Client connected to " + client.url());

  auto [events_tx, events_rx] = make_mailbox<MessageOrRaw<typename P::ServerEvent>>();
  auto connection = std::make_shared<detail::Connection<P>>(
      strand, std::move(std::get<0>(connected)), client.content_type(), std::move(events_tx), client.keepalive(),
      client.close_timeout());
  connection->start();
  co_return Connected<P>{ClientHandle<P>(client.url(), std::move(connection)), std::move(events_rx)};
}

}  // namespace quillet
