/*
 * Runs one WebSocket session: it accepts the upgrade, sends the opening text, decodes client
 * frames, has the handlers answer them and writes the results back, with optional injected faults
 * along the way. Reading, the outgoing queue and unanswered_ belong to the connection's executor.
 * Longer work is handed to the work_ strand, which posts its results back. Everything sent passes
 * through push, and one drain coroutine at a time writes the queue in order. Coroutines and posted
 * tasks hold a shared pointer to the session, so its destructor, which frees the models, runs
 * after the last of them.
 */
#include "service/session.hpp"

#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "fenmoor/fingerprint.hpp"
#include "quillet/debug.hpp"
#include "service/client_frame.hpp"
#include "service/log_line.hpp"

namespace orvel_local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using fenmoor::ResponseResult;
using fenmoor::ServerMessage;

namespace {

// Makes co_await return the error code in a tuple instead of throwing, so the loops below can
// treat a closed connection as an ordinary result.
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t largest_message = 128u << 20;
constexpr std::size_t write_buffer = 131072;
constexpr auto handshake_timeout = std::chrono::seconds(30);
constexpr std::size_t shuffle_batch = 8;
constexpr auto shuffle_wait = std::chrono::milliseconds(5);
constexpr std::uint64_t unknown_id = 99;
constexpr std::string_view raw_text = "raw text from orvel-local";
constexpr std::string_view injected_error_text = "injected service error";
constexpr std::uint64_t drop_within = 32;       // RandomDrop: the last request it may drop at
constexpr std::uint8_t garbage_first_byte = 0x7f;  // a variant index no server message has

// The fingerprint with every hex digit moved on by one: still 40 hex digits, never equal.
std::string other_fingerprint() {
  std::string text = fenmoor::protocol_fingerprint();
  for (char& c : text) {
    if (c >= '0' && c <= '8') c = static_cast<char>(c + 1);
    else if (c == '9') c = 'a';
    else if (c >= 'a' && c <= 'e') c = static_cast<char>(c + 1);
    else if (c == 'f') c = '0';
  }
  return text;
}

// Ends of a connection that are part of normal life, not worth a log line.
bool expected_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

fenmoor::WorkerError injected_worker_error() {
  return fenmoor::WorkerError{{"first worker failed", "second worker failed"}, {1, 2}, {0, 1}};
}

}  // namespace

// Draws the request to drop at once, from 1 to 32: a draw of 70 gives 1 + 70 % 32 = 7. A session
// that ends before that request is never dropped.
MishapSource::MishapSource(Fault fault, std::uint64_t seed) : fault_(fault), random_(seed) {
  if (fault_ == Fault::RandomDrop) drop_at_ = 1 + random_() % drop_within;
}

// Counts the request before comparing, so the first one is number 1, matching the range of
// drop_at_. The constructor and garbage() draw from the same random_, so an added or reordered
// draw changes what later requests get for a given seed.
Mishap MishapSource::next() {
  Mishap mishap;
  ++requests_;
  switch (fault_) {
    case Fault::RandomDrop:
      mishap.drop = requests_ == drop_at_;
      break;
    case Fault::RandomDelay:
      mishap.delay = delay();
      break;
    case Fault::RandomGarbage:
      mishap.garbage = one_in(16);
      break;
    case Fault::RandomError:
      mishap.error = one_in(4);
      break;
    case Fault::RandomMix:
      // The draws are independent, so one request can get several mishaps; Session::mishap lets a
      // drop win over the rest.
      mishap.drop = one_in(128);
      mishap.garbage = one_in(128);
      mishap.error = one_in(8);
      if (one_in(2)) mishap.delay = delay();
      break;
    default:
      break;
  }
  return mishap;
}

std::vector<std::uint8_t> MishapSource::garbage() {
  // Between 1 and 64 bytes, never none, so front() below is valid.
  std::vector<std::uint8_t> bytes(1 + random_() % 64);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random_());
  bytes.front() = garbage_first_byte;
  return bytes;
}

// The slot held so far moves into a temporary whose destructor gives its place back at the end of
// the block. Without that, overwriting slots_ would leave the place counted as taken for good.
SessionSlots::Slot& SessionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Slot released(std::move(*this));
    slots_ = std::move(other.slots_);
  }
  return *this;
}

SessionSlots::Slot::~Slot() {
  // A moved-from slot has no slots_ and gives nothing back, so each place is returned once.
  if (slots_) slots_->taken_.fetch_sub(1, std::memory_order_acq_rel);
}

// Takes a place without a lock. A failed exchange reloads `taken`, and the limit is tested again:
// with a limit of 256 and 255 taken, two threads may both read 255, but the loser then sees 256
// and gets nullopt. The slot shares ownership of the counter, which therefore outlives it.
std::optional<SessionSlots::Slot> SessionSlots::take() {
  std::size_t taken = taken_.load(std::memory_order_acquire);
  do {
    if (taken >= limit_) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return Slot(shared_from_this());
}

// The last use of `options` moves it into handlers_, so the members that read from it must be
// declared, and thus initialised, before handlers_.
Session::Session(beast::tcp_stream stream, asio::any_io_executor work, Fault fault, std::uint64_t fault_seed,
                 std::string http_url, std::shared_ptr<const ServiceOptions> options, SessionSlots::Slot slot)
    : slot_(std::move(slot)),
      ws_(std::move(stream)),
      work_(asio::make_strand(std::move(work))),
      shuffle_timer_(ws_.get_executor()),
      fault_(fault),
      session_id_(boost::uuids::to_string(boost::uuids::random_generator()())),
      recorder_(options->recorder),
      job_log_(options->job_log),
      monitor_(options->monitor),
      handlers_(std::move(http_url), std::move(options)),
      mishaps_(fault, fault_seed) {
  if (monitor_) {
    // The callback owns copies of the monitor pointer and the session id rather than `this`, so it
    // does not depend on the session's lifetime.
    handlers_.observe_steps([monitor = monitor_, session = session_id_](const std::string& tag,
                                                                         const orvel_engine::StepMetrics& metrics) {
      monitor->step_taken(session, tag, metrics.step, metrics.loss, metrics.grad_norm);
    });
  }
  boost::system::error_code ec;
  // The client may already be gone here; the error code overload turns that into "unknown peer"
  // instead of an exception.
  auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  peer_ = ec ? std::string("unknown peer") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

// Runs for failed upgrades too; the monitor ignores the end of a session it never saw start. Only
// a session that still held models gets a log line.
Session::~Session() {
  auto freed = handlers_.release_models();
  if (monitor_) monitor_->session_ended(session_id_, SystemClock::now());
  if (freed.empty()) return;
  std::string tags;
  for (const auto& tag : freed) tags += (tags.empty() ? "" : ", ") + tag;
  log_line(peer_ + ": session " + session_id_ + " ended; freed " + std::to_string(freed.size()) + " model" +
           (freed.size() == 1 ? "" : "s") + ": " + tags);
}

void Session::start(UpgradeRequest request) {
  auto self = shared_from_this();
  std::string peer = peer_;
  // The completion handler has its own copy of the peer text, as it may run when the session no
  // longer exists.
  asio::co_spawn(ws_.get_executor(), run(std::move(self), std::move(request)),
                 [peer](std::exception_ptr failure) { log_task_failure(peer + ": session task", failure); });
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, UpgradeRequest request) {
  // The options have to be set before the accept, since the decorator and the handshake timeout
  // apply to it.
  self->configure();
  auto [ec] = co_await self->ws_.async_accept(request, nothrow_awaitable);
  if (ec) {
    log_line(self->peer_ + ": upgrade failed: " + ec.message());
    co_return;
  }
  if (self->monitor_) self->monitor_->session_started(self->session_id_, self->peer_, SystemClock::now());
  // Queued before the first read, so no answer can get ahead of the opening text.
  self->send_opening();
  co_await self->read_loop();
}

void Session::configure() {
  // Opening and closing handshakes get 30 seconds each. There is no idle timeout and no keep-alive
  // ping, so a client may stay silent for as long as its work takes.
  websocket::stream_base::timeout timeout{handshake_timeout, websocket::stream_base::none(), false};
  ws_.set_option(timeout);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "orvel-local");
    response.set(beast::http::field::sec_websocket_protocol,
                 quillet::content_type_text(quillet::ContentType::Compact));
  }));
  ws_.read_message_max(largest_message);
  ws_.write_buffer_bytes(write_buffer);
  boost::system::error_code ignored;
  // Sends small messages without waiting to fill a packet. A failure only costs latency, so it is
  // ignored.
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> Session::read_loop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws_.async_read(buffer, nothrow_awaitable);
    if (ec) {
      if (!expected_end(ec)) log_line(peer_ + ": read failed: " + ec.message());
      closing_ = true;
      co_return;
    }
    // Once closing_ is set, frames are still read but thrown away, until the read itself fails.
    if (!closing_) {
      auto data = buffer.cdata();
      on_frame({static_cast<const std::uint8_t*>(data.data()), data.size()}, ws_.got_text());
    }
    if (dropped_) co_return;
    // Consumed only after on_frame returns, because the span it was given points into this buffer.
    buffer.consume(size);
  }
}

// ---- incoming -------------------------------------------------------------------------------

void Session::on_frame(std::span<const std::uint8_t> bytes, bool text) {
  auto decoded = decode_client_frame(bytes, text);
  if (!decoded) {
    log_line(peer_ + ": cannot decode a client frame (" + decoded.error().to_string() + "); closing the session");
    // The close joins the queue behind messages already waiting, so those are still written first.
    queue_close(websocket::close_code::policy_error);
    return;
  }
  auto& message = quillet::as_variant(*decoded);
  // The cases follow the order of the message's alternatives: a request, a stream request, an
  // event. Changing that order means changing these indices.
  switch (message.index()) {
    case 0: {
      auto& request = std::get<0>(message);
      on_request(request.id, std::move(request.body));
      break;
    }
    case 1: {
      auto& request = std::get<1>(message);
      on_stream_request(request.id, std::move(request.body));
      break;
    }
    default:
      on_event(std::get<2>(message));
  }
}

void Session::on_event(const fenmoor::CSE& event) {
  if (auto* job = std::get_if<fenmoor::JobRequest>(&quillet::as_variant(event))) {
    send_resources(job->num_gpus);
    return;
  }
  if (auto* report = std::get_if<fenmoor::JobMessage>(&quillet::as_variant(event))) {
    on_job_message(*report);
    return;
  }
  log_line(peer_ + ": event " + quillet::debug::to_string(event));
}

void Session::on_job_message(const fenmoor::JobMessage& message) {
  if (auto problem = job_report_problem(message)) {
    log_line(peer_ + ": job report dropped: " + *problem + ": " + printable(quillet::debug::to_string(message), 300));
    return;
  }
  // Kept before it is written: whoever reads it in the job log finds it on the page too.
  auto received = SystemClock::now();
  if (monitor_) monitor_->add_job_event({session_id_, received, message});
  if (job_log_) {
    // A failed write to the job log is logged and goes no further; the session continues and the
    // page keeps the report.
    try {
      job_log_->append(message, session_id_, received);
    } catch (const std::exception& e) {
      log_line(peer_ + ": " + e.what());
    }
  }
  log_line(peer_ + ": " + job_summary(message));
}

// Called on the work_ strand, and before the matching answer is posted, so a client that has its
// answer finds the models up to date on the page.
void Session::publish_models() {
  if (monitor_) monitor_->update_models(session_id_, handlers_.models());
}

void Session::record(std::uint64_t id, bool stream, const fenmoor::Request& request) {
  if (!recorder_) return;
  try {
    recorder_->record(session_id_, id, stream, request);
  } catch (const std::exception& e) {
    log_line(peer_ + ": cannot record request " + std::to_string(id) + ": " + e.what());
  }
}

void Session::on_request(std::uint64_t id, fenmoor::Request request) {
  record(id, false, request);
  Mishap drawn;
  // The order of these tests matters: mishap fills `drawn` before answered_at_once reads it.
  // Recording came earlier, so requests that are ignored or dropped appear in the record as well.
  if (ignored(id) || mishap(id, drawn) || answered_at_once(id, request, drawn)) return;
  hand_over({id, std::move(request), false, drawn});
}

// Random faults leave streams alone but for drops and garbage.
void Session::on_stream_request(std::uint64_t id, fenmoor::Request request) {
  record(id, true, request);
  Mishap drawn;
  if (ignored(id) || mishap(id, drawn)) return;
  hand_over({id, std::move(request), true, Mishap{}});
}

bool Session::answered_at_once(std::uint64_t id, const fenmoor::Request& request, const Mishap& drawn) {
  // Answering here uses the handlers on the connection's executor, which is allowed only while no
  // handed-over work is outstanding. Otherwise the strand could be using them at the same time,
  // and this answer could overtake earlier ones.
  if (unanswered_ != 0 || !is_quick(request)) return false;
  send_answer_after(drawn.delay, id, answer(request, drawn));
  return true;
}

// Queues the work and posts to the strand only if no run is already pending. Three requests that
// arrive before the strand gets its turn cause one post and are served as one batch.
void Session::hand_over(Work work) {
  ++unanswered_;
  {
    std::lock_guard lock(handed_mutex_);
    handed_.push_back(std::move(work));
    if (serving_asked_) return;
    serving_asked_ = true;
  }
  asio::post(work_, [self = shared_from_this()] { self->serve_handed_over(); });
}

void Session::serve_handed_over() {
  std::vector<Work> batch;
  {
    std::lock_guard lock(handed_mutex_);
    // Taking the batch and clearing the flag happen under one lock. A request pushed afterwards
    // sees the flag cleared and posts again; with two separate locks it could land in between and
    // wait unserved.
    batch.swap(handed_);
    serving_asked_ = false;
  }
  struct Answer {
    std::uint64_t id;
    std::chrono::milliseconds delay;
    ResponseResult result;
  };
  std::vector<Answer> answers;
  auto send_answers = [&] {
    if (answers.empty()) return;
    publish_models();
    // The exchange leaves `answers` empty for the next group. unanswered_ is lowered inside the
    // posted task because it belongs to the connection's executor.
    asio::post(ws_.get_executor(), [self = shared_from_this(), answers = std::exchange(answers, {})]() mutable {
      self->unanswered_ -= answers.size();
      for (auto& a : answers) self->send_answer_after(a.delay, a.id, std::move(a.result));
    });
  };
  for (auto& work : batch) {
    if (work.stream) {
      send_answers();  // the answers to earlier requests go first
      serve_stream(work.id, work.request);
      continue;
    }
    // The handlers took this request and will answer through the reply given to them, so it adds
    // nothing to the batch and may be answered after later requests.
    if (started(work)) continue;
    answers.push_back({work.id, work.drawn.delay, answer(work.request, work.drawn)});
  }
  send_answers();
}

// The reply holds the session weakly: a session that ended is not kept alive by its models'
// work, and its last reference is never dropped on a batcher thread.
bool Session::started(const Work& work) {
  // Injected faults are applied in answer(), so a session with a fault, or a request drawn for an
  // error, must take that path.
  if (fault_ != Fault::None || work.drawn.error) return false;
  // The answer goes by the handlers' strand, which shows the model's new counts on the monitoring
  // page first, then to the connection.
  std::weak_ptr<Session> weak = weak_from_this();
  auto reply = [weak, strand = work_, id = work.id, delay = work.drawn.delay](ResponseResult result) {
    asio::post(strand, [weak, id, delay, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->publish_models();
      asio::post(self->ws_.get_executor(), [self, id, delay, result = std::move(result)]() mutable {
        --self->unanswered_;
        self->send_answer_after(delay, id, std::move(result));
      });
    });
  };
  return handlers_.start(work.request, std::move(reply));
}

void Session::serve_stream(std::uint64_t id, const fenmoor::Request& request) {
  auto self = shared_from_this();
  auto connection = ws_.get_executor();
  // Captures locals by reference, so it may be called only until serve_stream returns; the tasks
  // it posts own what they need.
  auto emit = [&](ResponseResult item) {
    asio::post(connection, [self, id, item = std::move(item)]() mutable {
      self->send_stream_item(id, StreamItem(std::move(item)));
    });
  };
  switch (fault_) {
    case Fault::UnexpectedVariant:
    case Fault::Error:
    case Fault::WorkerError:
      // These faults replace the whole stream with one faulty item; the finish below still
      // follows.
      emit(answer(request));
      break;
    default:
      handlers_.answer_stream(request, emit);
  }
  publish_models();
  // Posted after the items, so the finish is queued behind them. The stream counts as unanswered
  // until then, which keeps quick requests off the handlers.
  asio::post(connection, [self, id] {
    --self->unanswered_;
    self->send_stream_item(id, StreamItem::finish());
  });
}

bool Session::ignored(std::uint64_t id) {
  if (fault_ != Fault::IgnoreFirst || first_ignored_) return false;
  first_ignored_ = true;
  log_line(peer_ + ": request " + std::to_string(id) + " left unanswered");
  return true;
}

bool Session::mishap(std::uint64_t id, Mishap& drawn) {
  drawn = mishaps_.next();
  // A request drawn for both a drop and garbage is only dropped. Garbage alone goes out ahead of
  // the answer, and the request is served as usual.
  if (drawn.drop) {
    drop_connection(id);
    return true;
  }
  if (drawn.garbage) push(Outgoing{Outgoing::Kind::Binary, mishaps_.garbage()});
  return false;
}

void Session::drop_connection(std::uint64_t id) {
  log_line(peer_ + ": connection dropped at request " + std::to_string(id) + " (fault injection)");
  // dropped_ ends the read loop and silences the write error this causes; closing_ makes push
  // discard answers still on their way.
  dropped_ = true;
  closing_ = true;
  outgoing_.clear();
  auto& socket = beast::get_lowest_layer(ws_).socket();
  boost::system::error_code ignored;
  // With a linger time of zero, closing resets the TCP connection instead of ending it in an
  // orderly way, so the client sees an abrupt loss.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

ResponseResult Session::answer(const fenmoor::Request& request, const Mishap& drawn) {
  if (drawn.error) return ResponseResult::err(std::string(injected_error_text));
  switch (fault_) {
    case Fault::UnexpectedVariant:
      return ResponseResult::ok(fenmoor::Response(fenmoor::StatResponse{}));
    case Fault::Error:
      return ResponseResult::err(std::string(injected_error_text));
    case Fault::WorkerError:
      return ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult(injected_worker_error())));
    default:
      return handlers_.answer(request);
  }
}

// ---- outgoing -------------------------------------------------------------------------------

void Session::send_opening() {
  switch (fault_) {
    case Fault::WrongFingerprint:
      queue_text(other_fingerprint());
      break;
    case Fault::EventFirst:
      queue_text(R"({"Event":{"Log":"x"}})");
      break;
    default:
      queue_text(fenmoor::protocol_fingerprint());
  }
  // The fingerprint itself was queued by the default case above, so the close follows it.
  if (fault_ == Fault::CloseAfterFingerprint) queue_close(websocket::close_code::normal);
}

void Session::send_resources(std::uint64_t num_gpus) {
  // Resources are announced once per session: two text events, then the session id parsed back
  // from its text form.
  if (resources_sent_) {
    log_line(peer_ + ": a second JobRequest is ignored");
    return;
  }
  resources_sent_ = true;
  auto id = boost::uuids::string_generator()(session_id_);
  log_line(peer_ + ": session " + session_id_ + ", " + std::to_string(num_gpus) + " GPUs requested");
  queue_message(ServerMessage::event(fenmoor::SSE("orvel-local: requested " + std::to_string(num_gpus) + " GPUs")));
  queue_message(ServerMessage::event(fenmoor::SSE(std::string("orvel-local: resources ready"))));
  queue_message(ServerMessage::event(fenmoor::SSE(id)));
  if (fault_ == Fault::CloseAfterSession) queue_close(websocket::close_code::normal);
}

void Session::send_answer(std::uint64_t id, ResponseResult result) {
  // Just the first answer gets the wrong id; later ones keep their own.
  if (fault_ == Fault::UnknownId && !unknown_id_sent_) {
    unknown_id_sent_ = true;
    id = unknown_id;
  }
  auto message = ServerMessage::response(id, std::move(result));
  if (fault_ == Fault::Shuffle) {
    hold(std::move(message));
    return;
  }
  if (fault_ == Fault::RawText) queue_text(raw_text);
  queue_message(message);
}

// Each delayed answer has its own timer, so answers can overtake one another: one delayed by 20 ms
// leaves after a later one with no delay. The handler holds the timer, which would otherwise be
// destroyed, and its wait cancelled, on return.
void Session::send_answer_after(std::chrono::milliseconds delay, std::uint64_t id, ResponseResult result) {
  if (delay.count() == 0) {
    send_answer(id, std::move(result));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), delay);
  timer->async_wait([self = shared_from_this(), timer, id, result = std::move(result)](boost::system::error_code) mutable {
    self->send_answer(id, std::move(result));
  });
}

void Session::send_stream_item(std::uint64_t id, StreamItem item) {
  if (fault_ == Fault::RawText && !item.is_finish()) queue_text(raw_text);
  queue_message(ServerMessage::stream_response(id, std::move(item)));
}

// Shuffle: answers wait until eight are held, or until a short pause, and then leave in
// reverse order.
void Session::hold(ServerMessage message) {
  held_.push_back(std::move(message));
  if (held_.size() >= shuffle_batch) {
    release_held();
    return;
  }
  // Only the first held message starts the timer, so the pause runs from it and later arrivals do
  // not extend it. If A, B and C are held when it expires, they leave as C, B, A.
  if (held_.size() > 1) return;
  shuffle_timer_.expires_after(shuffle_wait);
  shuffle_timer_.async_wait([self = shared_from_this(), generation = held_generation_](boost::system::error_code ec) {
    if (!ec && generation == self->held_generation_) self->release_held();
  });
}

void Session::release_held() {
  // Cancelling cannot recall a timer handler that is already queued with success. The new
  // generation makes such a handler do nothing instead of releasing the next group early.
  ++held_generation_;
  shuffle_timer_.cancel();
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) queue_message(*it);
  held_.clear();
}

void Session::queue_message(const ServerMessage& message) {
  auto bytes = fenmoor::encode(message, fenmoor::ContentType::Compact);
  if (!bytes) {
    log_line(peer_ + ": cannot encode " + fenmoor::debug_text(message) + ": " + bytes.error().to_string());
    // The client would wait forever for a message that cannot be encoded, so the session is closed
    // instead.
    queue_close(websocket::close_code::internal_error);
    return;
  }
  push(Outgoing{Outgoing::Kind::Binary, std::move(*bytes)});
}

void Session::queue_text(std::string_view text) {
  push(Outgoing{Outgoing::Kind::Text, std::vector<std::uint8_t>(text.begin(), text.end())});
}

void Session::queue_close(websocket::close_code code) {
  push(Outgoing{Outgoing::Kind::Close, {}, code});
}

void Session::push(Outgoing outgoing) {
  // Nothing is queued after a close, and anything pushed later is silently discarded.
  if (closing_) return;
  if (outgoing.kind == Outgoing::Kind::Close) closing_ = true;
  outgoing_.push_back(std::move(outgoing));
  // A running drain picks up the new entry itself. Starting a second one would put two writes on
  // the stream at once, which Beast does not allow.
  if (writing_) return;
  writing_ = true;
  std::string peer = peer_;
  asio::co_spawn(ws_.get_executor(), drain(shared_from_this()),
                 [peer](std::exception_ptr failure) { log_task_failure(peer + ": session task", failure); });
}

asio::awaitable<void> Session::drain(std::shared_ptr<Session> self) {
  while (!self->outgoing_.empty()) {
    // Moved out of the queue because the payload must live until the write completes, while
    // drop_connection may clear the queue in the meantime.
    Outgoing next = std::move(self->outgoing_.front());
    self->outgoing_.pop_front();
    boost::system::error_code ec;
    if (next.kind == Outgoing::Kind::Close) {
      std::tie(ec) = co_await self->ws_.async_close(next.code, nothrow_awaitable);
    } else {
      // Answers ready together leave together, in one system call.
      auto& gathering = self->ws_.next_layer();
      // The write is held back only when another data message follows; the last one, or one before
      // a close, goes out at once.
      if (!self->outgoing_.empty() && self->outgoing_.front().kind != Outgoing::Kind::Close) gathering.hold_next_write();
      self->ws_.text(next.kind == Outgoing::Kind::Text);
      std::tie(ec, std::ignore) = co_await self->ws_.async_write(asio::buffer(next.payload), nothrow_awaitable);
      // Cleared after a failed write too, so no hold is left over for a later one.
      gathering.clear_hold();
    }
    if (ec) {
      if (!expected_end(ec) && !self->dropped_) log_line(self->peer_ + ": write failed: " + ec.message());
      self->outgoing_.clear();
      self->closing_ = true;
      break;
    }
  }
  // There is no suspension between finding the queue empty and this line, so no push can add an
  // entry in between and leave it unwritten.
  self->writing_ = false;
}

}  // namespace orvel_local
