// orvel-local against a real WebSocket client: the opening of a session, the answers, the
// fault switch, refused upgrades, and a bad client that must not disturb the others.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fenmoor/fingerprint.hpp"
#include "fenmoor/protocol.hpp"
#include "service/listener.hpp"
#include "service/recorder.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using fenmoor::ClientMessage;
using fenmoor::Request;
using fenmoor::ResponseResult;
using fenmoor::ServerMessage;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Client::connect sends this value in Sec-WebSocket-Protocol and Client::open expects the service
// to echo it. An upgrade that leaves it out is declined with 400, which
// RefusedUpgradesCarryStatusAndBody checks.
constexpr std::string_view compact_subprotocol = "application/postcard";

// orvel-local on a free loopback port, set up as the executable sets it up: the sockets on a
// context only one thread runs, what the requests compute on two other threads.
class LocalService {
 public:
  // Port 0 makes the system pick a free port, so several services can run side by side in one
  // test; port() tells which one it was. The listener takes executors of both contexts, which
  // works because context_ and work_ are declared before listener_ and so are built first.
  explicit LocalService(std::shared_ptr<const orvel_local::ServiceOptions> options =
                            std::make_shared<orvel_local::ServiceOptions>())
      : listener_(std::make_shared<orvel_local::Listener>(context_.get_executor(), "127.0.0.1", 0, std::move(options),
                                                          work_.get_executor())) {
    // The listener is started before the threads exist, so this call runs with no handler active
    // beside it. What it queues on context_ waits until the thread created next calls run().
    listener_->start();
    threads_.emplace_back([this] { context_.run(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { work_.run(); });
  }
  // Stops as the executable does: the sockets at once, the work once what was queued is done.
  ~LocalService() {
    // The order matters. Without the guard resets, the two run() calls on work_ would not return
    // and the joins would hang. context_ is stopped outright and abandons its pending handlers,
    // while work_ is left to drain. The joins come last because destroying a joinable std::thread
    // ends the process, and because the threads use the members destroyed afterwards.
    listener_->stop();
    io_guard_.reset();
    work_guard_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  asio::io_context work_;  // outlives context_: the sessions left in context_ use strands of it
  asio::io_context context_{1};
  // A context's run() returns as soon as it has nothing to do. The guards count as outstanding
  // work, so the threads stay in run() while no request is queued, from construction until the
  // destructor resets them.
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_ = asio::make_work_guard(work_);
  asio::executor_work_guard<asio::io_context::executor_type> io_guard_ = asio::make_work_guard(context_);
  std::shared_ptr<orvel_local::Listener> listener_;
  std::vector<std::thread> threads_;
};

// One whole WebSocket message. The text flag tells the fingerprint and the raw texts, which come
// as text frames, from encoded server messages, which come as binary ones.
struct Frame {
  bool text = false;
  std::string payload;
};

// A blocking WebSocket client, one per session.
class Client {
 public:
  // Connects and upgrades, offering the compact subprotocol unless told otherwise. Returns the
  // handshake response; `error` is set when the upgrade was declined or failed.
  websocket::response_type connect(std::uint16_t port, const std::string& target, const Headers& headers,
                                   boost::system::error_code& error, bool offer_subprotocol = true) {
    // A failure to reach the port throws from here; the error argument reports the handshake
    // alone. A test that expects a refusal therefore still needs a listening service.
    asio::connect(ws_.next_layer(), tcp::resolver(io_).resolve("127.0.0.1", std::to_string(port)));
    // The stream keeps this function and calls it while building the upgrade request, so the
    // lambda captures copies of the headers and the flag. set() replaces a field of the same name,
    // so if a header is given twice the last value is the one sent.
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& request) {
      if (offer_subprotocol) request.set(http::field::sec_websocket_protocol, compact_subprotocol);
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    // This overload fills in the response even when the server answers with something other than
    // 101. That is how the refusal tests get at the status, the headers and the body after error
    // becomes upgrade_declined.
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
    return response;
  }

  // Connects and expects the upgrade to succeed.
  void open(std::uint16_t port, const std::string& target = "/api/v1/recipe", const Headers& headers = {}) {
    boost::system::error_code error;
    auto response = connect(port, target, headers, error);
    // ASSERT_FALSE returns from open() and not from the test that called it. After a failed
    // upgrade the caller goes on, and its next read on the unopened stream throws.
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(response[http::field::sec_websocket_protocol], compact_subprotocol);
  }

  // Blocks until a complete message has arrived, and throws when the connection fails or is
  // closed, which ends the test as failed. got_text() describes the message last read, so it has
  // to be asked after the read.
  Frame read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return {ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  // Expects a binary frame in the compact encoding. A text frame is noted as a failure but
  // decoding is still tried; bytes that do not decode throw, so a caller has a valid message
  // whenever this returns.
  ServerMessage read_message() {
    Frame frame = read();
    EXPECT_FALSE(frame.text) << frame.payload;
    auto message = fenmoor::decode_server_message(
        {reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()},
        fenmoor::ContentType::Compact);
    if (!message) throw std::runtime_error(message.error().to_string());
    return std::move(*message);
  }

  // Reads until the service closes the session; returns the close code.
  std::uint16_t read_close_code() {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    // Messages still on their way ahead of the close are read and dropped. The loop ends on
    // whatever error comes first, so the check after it is needed to tell a proper close from a
    // lost connection; reason() holds a code from the peer in the first case.
    while (!error) {
      ws_.read(buffer, error);
      buffer.clear();
    }
    EXPECT_EQ(error, websocket::error::closed) << error.message();
    return ws_.reason().code;
  }

  // Sends the bytes as one binary message without looking at them, so a test can also use it for a
  // frame that decodes to nothing. send() goes through here with properly encoded messages.
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void send(const ClientMessage& message) {
    // value() throws if the message cannot be encoded, so nothing is sent in that case.
    send_bytes(fenmoor::encode(message, fenmoor::ContentType::Compact).value());
  }
  // The caller picks the id and the service repeats it in its answer. Sent this way, a request
  // gets a single response; the streaming form, built with ClientMessage::stream_request, gets a
  // series of items and a final Finish instead.
  void request(std::uint64_t id, Request body) { send(ClientMessage::request(id, std::move(body))); }

  // The client's side of the opening: asks for GPUs once the fingerprint has arrived.
  void ask_resources(std::uint64_t num_gpus) {
    send(ClientMessage::event(fenmoor::CSE(fenmoor::JobRequest{num_gpus})));
  }

 private:
  // Declared before ws_, which is built from it and must be destroyed first. Destroying a Client
  // closes the TCP socket without a WebSocket close handshake, so to the service the peer simply
  // goes away.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// Opens a session and goes through the whole opening; returns the session id event.
ServerMessage open_session(Client& client, std::uint16_t port, const std::string& target = "/api/v1/recipe",
                           const Headers& headers = {}) {
  // The order of the steps is the protocol's: upgrade, fingerprint as text, the client's resource
  // request, then three events. On return nothing of the opening is left unread, so the next
  // message a test reads belongs to what it sends itself.
  client.open(port, target, headers);
  Frame fingerprint = client.read();
  EXPECT_TRUE(fingerprint.text);
  EXPECT_EQ(fingerprint.payload, fenmoor::protocol_fingerprint());
  client.ask_resources(1);
  // Each round overwrites the last one, so the two log events are dropped and the third, which
  // carries the session id, is returned. Index 2 is the event alternative of ServerMessage; 0 is a
  // response and 1 an item of a stream.
  ServerMessage last;
  for (int i = 0; i < 3; ++i) {
    last = client.read_message();
    EXPECT_EQ(last.index(), 2u) << "opening event " << i;
  }
  return last;
}

// The request is wrapped twice, first among the front requests that name no model and then as a
// FrontRequest. Leaving out use_case sends nullopt, which shows up as null in the JSON of the
// answer.
Request grader_config(std::string key, std::optional<std::string> use_case = std::nullopt) {
  return fenmoor::FrontRequest(
      fenmoor::FrontRequestWithoutTag(fenmoor::GetGraderConfigRequest{std::move(key), std::move(use_case)}));
}

Request spawned_models() {
  return fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::SpawnedModelsRequest{}));
}

// The result refers into the message passed in. Using it within one expression on a temporary, as
// in response_of(client.read_message()).body, is fine, but a reference kept beyond that statement
// needs the message in a named variable. Another kind of message throws, and its text goes into
// the test's failure.
const quillet::BodyWithId<ResponseResult>& response_of(const ServerMessage& message) {
  if (message.index() != 0) throw std::runtime_error("expected a Response, got " + fenmoor::debug_text(message));
  return std::get<0>(message);
}

// Like response_of, this hands back a reference into its argument and throws on the wrong
// alternative. Chained, the two unwrap a message down to its payload: response_of takes off the
// id, ok_of the result.
const fenmoor::Response& ok_of(const ResponseResult& result) {
  if (!result.is_ok()) throw std::runtime_error("expected Ok, got " + fenmoor::debug_text(result));
  return std::get<0>(result);
}

// GoogleTest makes a new fixture object for each test, so a test starts with its own service on
// its own port and sees no sessions, models or jobs of another. Tests that need other options
// build a LocalService themselves.
class ServiceTest : public ::testing::Test {
 protected:
  LocalService service;
};

TEST_F(ServiceTest, OpensWithFingerprintThenLogsThenSessionId) {
  Client client;
  client.open(service.port(), "/api/v1/recipe?use_case=default&compute_pool=default");
  Frame first = client.read();
  EXPECT_TRUE(first.text);
  EXPECT_EQ(first.payload, fenmoor::protocol_fingerprint());

  client.ask_resources(3);
  std::vector<ServerMessage> events;
  for (int i = 0; i < 3; ++i) events.push_back(client.read_message());
  // The 3 in this text is the number given to ask_resources above, so the comparison also shows
  // that the count reached the service. ASSERT is used because the later checks read the same
  // vector by position.
  ASSERT_EQ(events[0], ServerMessage::event(fenmoor::SSE(std::string("orvel-local: requested 3 GPUs"))));
  ASSERT_EQ(events[1], ServerMessage::event(fenmoor::SSE(std::string("orvel-local: resources ready"))));
  ASSERT_EQ(events[2].index(), 2u);
  // Alternative 2 of the message is the event and alternative 1 of the event is the session id,
  // where the two logs before it hold a string. The index is asserted first because std::get
  // throws on a mismatch.
  const auto& session_id = std::get<2>(events[2]);
  ASSERT_EQ(session_id.index(), 1u) << fenmoor::debug_text(events[2]);
  EXPECT_EQ(std::get<1>(session_id).version(), boost::uuids::uuid::version_random_number_based);
}

TEST_F(ServiceTest, SessionIdsDifferBetweenSessions) {
  // The client lives only for the call, so two separate connections are compared. The compiler may
  // run the two calls below in either order, which does not matter to an inequality.
  auto session_id = [&] {
    Client client;
    client.open(service.port());
    client.read();
    client.ask_resources(1);
    client.read_message();
    client.read_message();
    return client.read_message();
  };
  EXPECT_NE(session_id(), session_id());
}

TEST_F(ServiceTest, GraderConfigNamesTheKeyAndTheService) {
  Client client;
  open_session(client, service.port());
  // Requests 0 and 1 share a key and differ in use_case, while request 2 has another key. That
  // lets the checks below tell what the grader id depends on: 0 and 1 must agree, 0 and 2 must
  // not.
  client.request(0, grader_config("my-grader", "support"));
  client.request(1, grader_config("my-grader"));
  client.request(2, grader_config("other-grader"));

  // Answers are filed by id, so the test does not depend on the order they come in. A repeated id
  // would overwrite an entry and leave fewer than three, which the size check catches.
  std::map<std::uint64_t, fenmoor::GraderConfigResponse> configs;
  for (int i = 0; i < 3; ++i) {
    auto message = client.read_message();
    const auto& answer = response_of(message);
    const auto& response = ok_of(answer.body);
    // Index 16 is the alternative of Response that holds a GraderConfigResponse. It is checked
    // before std::get<16>, so a wrong answer is printed in readable form rather than ending in an
    // exception.
    ASSERT_EQ(response.index(), 16u) << fenmoor::debug_text(answer.body);
    configs[answer.id] = std::get<16>(response);
  }
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].key, "my-grader");
  EXPECT_EQ(configs[0].orvel_url, "http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_NE(configs[0].name.find("my-grader"), std::string::npos);
  auto config = nlohmann::json::parse(configs[0].grader_config_json);
  EXPECT_EQ(config["key"], "my-grader");
  EXPECT_EQ(config["use_case"], "support");
  EXPECT_TRUE(nlohmann::json::parse(configs[1].grader_config_json)["use_case"].is_null());
  // The id follows the key.
  EXPECT_EQ(configs[0].grader_id, configs[1].grader_id);
  EXPECT_NE(configs[0].grader_id, configs[2].grader_id);
  EXPECT_EQ(configs[2].key, "other-grader");
}

TEST_F(ServiceTest, SpawnedModelsStartsEmpty) {
  Client client;
  open_session(client, service.port());
  // Job reports are one-way: the session takes them and goes on.
  client.send(ClientMessage::event(fenmoor::CSE(fenmoor::InitMessage{{"u1", "a@b.c", "A"}})));
  client.request(7, spawned_models());
  // The first message after the opening has to be the answer to request 7. Had the service replied
  // to the job report sent before it, that reply would be read here and the comparison would fail.
  auto message = client.read_message();
  EXPECT_EQ(message, ServerMessage::response(7, ResponseResult::ok(fenmoor::ActiveModelsResponse{})));
}

TEST_F(ServiceTest, UnservedRequestsGetAnErrorNamingThem) {
  fenmoor::AdapterSpawn adapter;
  // No model is spawned in this session, so "m" names nothing live. The expected errors speak of
  // the kind of request and not of a missing tag, so that is the answer these requests must get
  // whether or not the tag exists.
  adapter.backbone_tag = "m";
  const std::vector<std::pair<Request, std::string>> cases = {
      {adapter, "AdapterSpawn"},
      {fenmoor::AdapterSave{"path", "m", false, 0, std::nullopt, std::nullopt}, "AdapterSave"},
      {fenmoor::EmbeddingRequest{"m", fenmoor::TokensOrString(std::string("hi")), std::nullopt}, "EmbeddingRequest"},
      {fenmoor::AdapterLoad{"path", "m", 0, std::nullopt}, "AdapterLoad"},
  };
  Client client;
  open_session(client, service.port());
  for (std::uint64_t id = 0; id < cases.size(); ++id) client.request(id, cases[id].first);
  std::map<std::uint64_t, ResponseResult> answers;
  // The bodies are copied into the map because the message they come from ends with the iteration.
  // Filing by id again keeps the check free of any order among the answers.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto message = client.read_message();
    answers[response_of(message).id] = response_of(message).body;
  }
  for (std::uint64_t id = 0; id < cases.size(); ++id) {
    EXPECT_EQ(answers[id], ResponseResult::err("orvel-local does not serve " + cases[id].second + " requests yet"))
        << fenmoor::debug_text(answers[id]);
  }
}

fenmoor::Spawn registry_spawn(std::string tag, std::string name) {
  fenmoor::Spawn spawn;
  spawn.model_tag = std::move(tag);
  spawn.model_path = "model_registry://" + std::move(name);
  return spawn;
}

TEST_F(ServiceTest, SpawnStreamsProgressThenResultThenFinish) {
  Client client;
  open_session(client, service.port());
  client.send(ClientMessage::stream_request(4, registry_spawn("m", "orvel-tiny")));
  std::vector<fenmoor::ProgressResponse> progress;
  // Reads items of stream 4 until one is not a progress report; that one must be the unit result.
  // A Finish, an error or a message of another kind fails an assertion or throws, so the loop
  // cannot go on past it.
  for (;;) {
    auto message = client.read_message();
    ASSERT_EQ(message.index(), 1u) << fenmoor::debug_text(message);
    const auto& item = std::get<1>(message);
    ASSERT_EQ(item.id, 4u);
    ASSERT_FALSE(item.body.is_finish()) << "finished before the result";
    const auto& response = ok_of(std::get<0>(item.body));
    if (const auto* step = std::get_if<fenmoor::ProgressResponse>(&response)) {
      progress.push_back(*step);
      continue;
    }
    EXPECT_EQ(response, fenmoor::Response(fenmoor::UnitResult::ok()));
    break;
  }
  ASSERT_GE(progress.size(), 1u);  // orvel-tiny is made in one step; a file reports each tensor
  // With a single progress report this loop does nothing. With more, each must be strictly ahead
  // of the one before, and the check after it requires the last to have reached its total.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].current, progress[i - 1].current);
  EXPECT_EQ(progress.back().current, progress.back().total);
  EXPECT_EQ(client.read_message(), ServerMessage::stream_response(4, quillet::StreamItem<ResponseResult>::finish()));

  // A failing spawn streams its error, then Finish.
  client.send(ClientMessage::stream_request(5, registry_spawn("m", "orvel-tiny")));
  EXPECT_EQ(client.read_message(),
            ServerMessage::stream_response(
                5, ResponseResult::err("a model with tag \"m\" is already live in this session")));
  EXPECT_EQ(client.read_message(), ServerMessage::stream_response(5, quillet::StreamItem<ResponseResult>::finish()));
}

TEST_F(ServiceTest, SpawnedModelGeneratesAndIsFreed) {
  // Both sessions below send this same request, so prompt, tag and token limit are equal between
  // them. The prompt "The garden" has 3 + 1 + 6 = 10 bytes, which is where the expected prompt
  // token count comes from.
  fenmoor::GenerateRequest generate;
  generate.prompt = "The garden";
  generate.model_tag = "m";
  generate.create_params.max_num_tokens = 30;
  auto completion_in_new_session = [&] {
    Client client;
    open_session(client, service.port());
    // Sent as a plain request, the spawn yields one response and no progress items, unlike in the
    // streaming test. The very next message can therefore be taken as its result.
    client.request(1, registry_spawn("m", "orvel-tiny"));
    EXPECT_TRUE(ok_of(response_of(client.read_message()).body) == fenmoor::Response(fenmoor::UnitResult::ok()));
    client.request(2, generate);
    auto created = std::get<fenmoor::GenerateResponse>(ok_of(response_of(client.read_message()).body));
    EXPECT_TRUE(created.usage.has_value() && created.timings.has_value());
    EXPECT_EQ(created.usage->prompt_tokens, 10u);  // one per byte: orvel-tiny of a catalogue without a cache reads bytes
    client.request(3, spawned_models());
    EXPECT_EQ(std::get<fenmoor::ActiveModelsResponse>(ok_of(response_of(client.read_message()).body)).spawned_models,
              std::vector<std::string>{"m"});
    // After this the tag is gone from the session, and the same generate request that worked as
    // number 2 must fail as number 5. The answer to the dealloc is read first so that the ids and
    // the reads stay in step.
    client.request(4, fenmoor::DeallocModelRequest{"m"});
    EXPECT_TRUE(ok_of(response_of(client.read_message()).body) == fenmoor::Response(fenmoor::UnitResult::ok()));
    client.request(5, generate);
    EXPECT_EQ(response_of(client.read_message()).body,
              ResponseResult::err("no model with tag \"m\" is live in this session"));
    return created.completion;
  };
  const std::string first = completion_in_new_session();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(completion_in_new_session(), first);  // a freshly spawned model draws the same text
}

// Quick requests (stats, model info, live tags) may be answered as they are read, but never
// before the requests sent ahead of them: each sees their effects, and the answers keep the order.
TEST_F(ServiceTest, QuickRequestsSeeTheEffectsOfEverythingSentBeforeThem) {
  // Wraps a payload that names a model tag, the counterpart of the untagged wrapping in
  // spawned_models(). The explicit return type turns the different payloads into one Request type.
  auto with_tag = [](auto payload) -> Request { return fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(payload)); };
  Client client;
  open_session(client, service.port());
  // All nine requests are written before anything is read, so the later ones can reach the service
  // while the first spawn is still under way. An answer given too early would report a model as
  // missing that request 1 is about to make.
  client.request(1, registry_spawn("m", "orvel-tiny"));
  client.request(2, with_tag(fenmoor::GetStatsRequest{"m"}));
  client.request(3, with_tag(fenmoor::GetModelInfoRequest{"m"}));
  client.request(4, spawned_models());
  client.request(5, fenmoor::DeallocModelRequest{"m"});
  client.request(6, spawned_models());
  client.request(7, with_tag(fenmoor::GetStatsRequest{"m"}));
  client.send(ClientMessage::stream_request(8, registry_spawn("s", "orvel-tiny")));
  client.request(9, spawned_models());

  std::vector<quillet::BodyWithId<ResponseResult>> answers;
  // Eight and not nine, because request 8 is a stream and its items are skipped below. Request 9
  // is the last plain one, so the loop ends with its answer.
  while (answers.size() < 8) {
    auto message = client.read_message();
    if (message.index() == 1) continue;  // the spawn stream's items and its end
    answers.push_back(response_of(message));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& answer : answers) ids.push_back(answer.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 9}));
  // The argument is a position in answers, not an id. Position 3 is id 4, after the spawn of "m";
  // position 5 is id 6, after it was freed; position 7 is id 9, because id 8 has no plain answer,
  // and it must already see "s".
  auto tags = [&](std::size_t at) {
    return std::get<fenmoor::ActiveModelsResponse>(ok_of(answers[at].body)).spawned_models;
  };
  EXPECT_EQ(ok_of(answers[1].body), fenmoor::Response(fenmoor::StatResponse{}));
  EXPECT_EQ(ok_of(answers[2].body), fenmoor::Response(fenmoor::ModelInfoResponse{false}));
  EXPECT_EQ(tags(3), std::vector<std::string>{"m"});
  EXPECT_EQ(tags(5), std::vector<std::string>{});
  EXPECT_EQ(answers[6].body, ResponseResult::err("no model with tag \"m\" is live in this session"));
  EXPECT_EQ(tags(7), std::vector<std::string>{"s"});
}

TEST_F(ServiceTest, RequestsAreRecordedBeforeTheyAreAnswered) {
  // The random number in the name keeps runs that overlap on one machine from writing to the same
  // file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("orvel-local-record-" + std::to_string(std::random_device()()) + ".jsonl");
  auto options = std::make_shared<orvel_local::ServiceOptions>();
  options->recorder = std::make_shared<orvel_local::Recorder>(file);
  // This test talks to its own service with a recorder; the fixture's service also runs but is not
  // used. The session id is taken from the opening to be compared with the one in the recorded
  // lines.
  LocalService recording(options);
  Client client;
  auto session_event = open_session(client, recording.port());
  const auto session_id = boost::uuids::to_string(std::get<quillet::Uuid>(std::get<2>(session_event)));

  // The helper only supplies the tag here, since the path is overwritten below. The key is a
  // made-up value that must not reach the file: the first recorded line has to show "<redacted>"
  // in its place.
  fenmoor::Spawn spawn = registry_spawn("p", "x");
  spawn.model_path = "oai://gpt-4o";
  spawn.api_key = "sk-do-not-write";
  client.send(ClientMessage::stream_request(1, spawn));
  // The reading happens in the condition, so the body is empty. Whether the spawn works is of no
  // interest here; success or error, the stream ends with Finish, and then the next request can be
  // sent.
  while (!std::get<1>(client.read_message()).body.is_finish()) {
  }
  client.request(2, spawned_models());
  client.read_message();
  // Each line is on disk by the time its answer arrives.
  std::ifstream in(file);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // Removed before the assertions, so a failing one does not leave the file behind. The lines are
  // already parsed into memory by then.
  std::filesystem::remove(file);
  // Two requests, two lines. The resource request of the opening is an event and leaves no line,
  // and the streamed spawn counts once however many items answered it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["session"], session_id);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["stream"], true);
  EXPECT_EQ(lines[0]["request"]["Spawn"]["api_key"], "<redacted>");
  // The whole object is compared, so an additional field in the record would fail the test as
  // well. The request without parameters is written as an empty object under its name.
  EXPECT_EQ(lines[1], nlohmann::json({{"session", session_id},
                                      {"id", 2},
                                      {"stream", false},
                                      {"request", {{"FrontRequest", {{"GeneralReq", {{"SpawnedModels", nlohmann::json::object()}}}}}}}}));
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(ServiceTest, FaultsReplaceTheFirstTextFrame) {
  const std::string fingerprint = fenmoor::protocol_fingerprint();
  Client wrong;
  wrong.open(service.port(), "/api/v1/recipe", {{"x-orvel-local-fault", "wrong-fingerprint"}});
  Frame sent = wrong.read();
  EXPECT_TRUE(sent.text);
  EXPECT_NE(sent.payload, fingerprint);
  // The wrong fingerprint still has the form of a real one, 40 lowercase hex digits. A client that
  // looked only at length or alphabet would accept it; comparing the value is what exposes it.
  EXPECT_EQ(sent.payload.size(), 40u);
  EXPECT_TRUE(std::all_of(sent.payload.begin(), sent.payload.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << sent.payload;

  Client event_first;
  // The same switch as a query parameter instead of a header. Here it stands behind another
  // parameter, so the service has to look through the whole query and not just at its start.
  event_first.open(service.port(), "/api/v1/recipe?use_case=default&orvel_fault=event-first");
  sent = event_first.read();
  EXPECT_TRUE(sent.text);
  EXPECT_EQ(sent.payload, R"({"Event":{"Log":"x"}})");
  // The JSON text is a real server event, so a client takes it for one rather than for raw text.
  EXPECT_EQ(fenmoor::server_message_from_text(sent.payload).index(), 2u);
}

TEST_F(ServiceTest, FaultsCloseTheSessionEarly) {
  Client after_fingerprint;
  after_fingerprint.open(service.port(), "/api/v1/recipe?orvel_fault=close-after-fingerprint");
  // The client sends nothing after the upgrade. The close must come from the service alone,
  // without waiting for the resource request that normally follows the fingerprint.
  EXPECT_EQ(after_fingerprint.read().payload, fenmoor::protocol_fingerprint());
  EXPECT_EQ(after_fingerprint.read_close_code(), websocket::close_code::normal);

  Client after_session;
  after_session.open(service.port(), "/api/v1/recipe", {{"x-orvel-local-fault", "close-after-session"}});
  after_session.read();
  after_session.ask_resources(2);
  // The full opening has to arrive before the close, so the three events are counted out first. If
  // the service closed sooner, read_message would throw here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after_session.read_message().index(), 2u);
  EXPECT_EQ(after_session.read_close_code(), websocket::close_code::normal);
}

TEST_F(ServiceTest, FaultsReplaceEveryAnswer) {
  // The three bodies fail a client at different depths: an error result, an Ok holding a response
  // neither request asked for, and an Ok whose unit result is itself a worker error. A client that
  // checks only the outer Ok misses the last two.
  const std::vector<std::pair<std::string, ResponseResult>> cases = {
      {"error", ResponseResult::err("injected service error")},
      {"unexpected-variant", ResponseResult::ok(fenmoor::StatResponse{})},
      {"worker-error", ResponseResult::ok(fenmoor::UnitResult(fenmoor::WorkerError{
                           {"first worker failed", "second worker failed"}, {1, 2}, {0, 1}}))},
  };
  for (const auto& [fault, expected] : cases) {
    SCOPED_TRACE(fault);
    Client client;
    open_session(client, service.port(), "/api/v1/recipe?orvel_fault=" + fault);
    client.request(0, grader_config("k"));
    client.request(1, spawned_models());
    // The fault replaces the body but must keep the id, or a client could not match the answer to
    // its request. Two different kinds of request are sent, and both must get the same body.
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
      auto message = client.read_message();
      EXPECT_EQ(response_of(message).body, expected) << fenmoor::debug_text(message);
      ids.insert(response_of(message).id);
    }
    EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1}));
  }
}

TEST_F(ServiceTest, UnknownIdFaultAnswersTheFirstRequestAs99) {
  Client client;
  open_session(client, service.port(), "/api/v1/recipe?use_case=default&orvel_fault=unknown-id&compute_pool=x");
  // The requests go one at a time, so it is certain which answer belongs to which. The first
  // carries an id that was not sent, and the second carries its own again, so the fault acts once
  // in a session.
  client.request(0, spawned_models());
  EXPECT_EQ(response_of(client.read_message()).id, 99u);
  client.request(1, spawned_models());
  EXPECT_EQ(response_of(client.read_message()).id, 1u);
}

TEST_F(ServiceTest, RawTextFaultPrecedesEachAnswer) {
  Client client;
  open_session(client, service.port(), "/api/v1/recipe", {{"x-orvel-local-fault", "raw-text"}});
  for (std::uint64_t id = 0; id < 2; ++id) {
    client.request(id, spawned_models());
    // read() is used because the extra frame is text, which read_message would report as a
    // failure. One raw text and one answer are expected for each request, in that order; the text
    // is not JSON, so it decodes to a raw message and not to an event.
    Frame raw = client.read();
    EXPECT_TRUE(raw.text);
    EXPECT_EQ(raw.payload, "raw text from orvel-local");
    EXPECT_EQ(fenmoor::server_message_from_text(raw.payload), ServerMessage::raw(raw.payload));
    EXPECT_EQ(response_of(client.read_message()).id, id);
  }
}

TEST_F(ServiceTest, ShuffleFaultStillAnswersEveryRequestOnce) {
  Client client;
  open_session(client, service.port(), "/api/v1/recipe?orvel_fault=shuffle");
  constexpr std::uint64_t count = 19;  // two full batches and a partial one
  // The key is made from the id, for example "k7" for request 7. The answer repeats the key, so
  // the loop below can tell that shuffling moved whole answers about and did not put one request's
  // body under another's id.
  for (std::uint64_t id = 0; id < count; ++id) client.request(id, grader_config("k" + std::to_string(id)));
  // There are exactly as many reads as requests, so an id answered twice would take the place of
  // one left out. The multiset keeps both copies and then differs from the expected one.
  std::multiset<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto message = client.read_message();
    const auto& answer = response_of(message);
    EXPECT_EQ(std::get<16>(ok_of(answer.body)).key, "k" + std::to_string(answer.id));
    ids.insert(answer.id);
  }
  std::multiset<std::uint64_t> expected;
  for (std::uint64_t id = 0; id < count; ++id) expected.insert(id);
  EXPECT_EQ(ids, expected);
}

// ---- refused upgrades -----------------------------------------------------------------------

TEST_F(ServiceTest, RefusedUpgradesCarryStatusAndBody) {
  // One refused upgrade and the response it must get. fault_reason says whether
  // x-orvel-local-reason must be "fault", which lets a client tell an injected refusal from a real
  // one; a field that is absent reads as an empty string, the expectation in the other cases.
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    bool offer_subprotocol;
    http::status status;
    std::string body;
    bool fault_reason;
  };
  const std::vector<Case> cases = {
      {"refuse-403 by header", "/api/v1/recipe", {{"x-orvel-local-fault", "refuse-403"}}, true,
       http::status::forbidden, "refused by fault injection", true},
      {"refuse-401 by query", "/api/v1/recipe?orvel_fault=refuse-401", {}, true, http::status::unauthorized,
       "refused by fault injection", true},
      {"wrong path", "/api/v2/recipe", {}, true, http::status::not_found, "not found: /api/v2/recipe\n", false},
      {"unknown fault", "/api/v1/recipe?orvel_fault=explode", {}, true, http::status::bad_request,
       "unknown fault: explode\n", false},
      {"no compact subprotocol", "/api/v1/recipe", {}, false, http::status::bad_request,
       "the upgrade must offer the subprotocol application/postcard\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, because a refused stream is not an open WebSocket and the
    // cases must not affect one another.
    Client client;
    boost::system::error_code error;
    auto response = client.connect(service.port(), c.target, c.headers, error, c.offer_subprotocol);
    EXPECT_EQ(error, websocket::error::upgrade_declined) << error.message();
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response["x-orvel-local-reason"], c.fault_reason ? "fault" : "");
  }
}

TEST_F(ServiceTest, PlainHttpOnAWrongPathIsNotFound) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
  // 11 is how Beast writes HTTP/1.1. The request has no upgrade headers, so this checks that an
  // ordinary request gets the same 404 text as a WebSocket upgrade on an unknown path.
  http::request<http::empty_body> request{http::verb::get, "/health", 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result(), http::status::not_found);
  EXPECT_EQ(response.body(), "not found: /health\n");
}

// ---- the monitoring page over plain HTTP -------------------------------------------------------

// One plain HTTP request; the service answers it and closes the connection.
http::response<http::string_body> http_exchange(std::uint16_t port, http::verb verb, const std::string& target,
                                                const Headers& headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  http::write(stream, request);
  beast::flat_buffer buffer;
  // A parser instead of a plain response, because skip() exists only on the parser and has to be
  // set before the header is read. Without it, reading the answer to a HEAD would wait for the
  // announced body and fail once the connection closed.
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);  // a HEAD answer announces a body it does not send
  http::read(stream, buffer, parser);
  return parser.release();
}

TEST_F(ServiceTest, MonitorIsReadOnlyAndKnowsTwoPaths) {
  // One request and what must come back. body_part is searched for within the body, so an empty
  // string matches whatever is there; the HEAD case relies on that and has its emptiness checked
  // separately.
  struct Case {
    http::verb verb;
    std::string target;
    http::status status;
    std::string content_type;
    std::string body_part;
  };
  const std::string text = "text/plain; charset=utf-8";
  // The path is judged before the method: PUT on the unknown /health gives 404, while POST on /
  // gives 405. A query after the path is ignored, but a trailing slash makes it another path, so
  // /api/state/ is not found.
  const std::vector<Case> cases = {
      {http::verb::get, "/", http::status::ok, "text/html; charset=utf-8", "<p class=\"empty\">No sessions yet.</p>"},
      {http::verb::get, "/?from=bookmark", http::status::ok, "text/html; charset=utf-8", "No sessions yet."},
      {http::verb::get, "/api/state", http::status::ok, "application/json", R"({"sessions":[],"jobs":[]})"},
      {http::verb::head, "/", http::status::ok, "text/html; charset=utf-8", ""},
      {http::verb::post, "/", http::status::method_not_allowed, text, "POST is not allowed"},
      {http::verb::delete_, "/api/state", http::status::method_not_allowed, text, "DELETE is not allowed"},
      {http::verb::put, "/health", http::status::not_found, text, "not found: /health\n"},
      {http::verb::get, "/api/state/", http::status::not_found, text, "not found: /api/state/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.verb)) + " " + c.target);
    auto response = http_exchange(service.port(), c.verb, c.target);
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response[http::field::content_type], c.content_type);
    EXPECT_NE(response.body().find(c.body_part), std::string::npos) << response.body();
    // An Allow field belongs to the 405 answers alone; elsewhere it must be absent, which reads as
    // an empty string.
    EXPECT_EQ(response[http::field::allow], c.status == http::status::method_not_allowed ? "GET, HEAD" : "");
    if (c.verb == http::verb::head) {
      EXPECT_TRUE(response.body().empty());
      EXPECT_NE(response[http::field::content_length], "0");
    }
  }
}

TEST_F(ServiceTest, MonitorShowsSessionsModelsAndJobReports) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("orvel-local-jobs-" + std::to_string(std::random_device()()) + ".jsonl");
  auto options = std::make_shared<orvel_local::ServiceOptions>();
  options->job_log = std::make_shared<orvel_local::JobLog>(file);
  LocalService logging(options);
  Client client;
  auto session_event = open_session(client, logging.port());
  const auto session_id = boost::uuids::to_string(std::get<quillet::Uuid>(std::get<2>(session_event)));

  // Job reports go out as events, which get no answer, so their arrival cannot be confirmed one by
  // one. The spawn request after them serves as the marker: once it is answered, the reports have
  // been handled.
  auto report = [&](fenmoor::JobMessage message) { client.send(ClientMessage::event(fenmoor::CSE(std::move(message)))); };
  report(fenmoor::RegisterJobStages{"j1", {{"prep", std::nullopt, 0}, {"train", "prep", 1}}});
  // The stage has 100 samples in total and 10 processed. The same pair is looked for in the state
  // as tot_num_samples and processed_num_samples, and on the page as "10 / 100".
  report(fenmoor::StageUpdate{"j1", "train", fenmoor::TrainingJobStage{std::nullopt, 100, 10, {}}});
  report(fenmoor::ErrorReport{"", "no job: dropped"});
  client.request(1, registry_spawn("m", "orvel-tiny"));
  client.read_message();  // reports are taken in order, before the request after them is answered

  auto state = nlohmann::json::parse(http_exchange(logging.port(), http::verb::get, "/api/state").body());
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["id"], session_id);
  EXPECT_TRUE(state["sessions"][0]["ended"].is_null());
  ASSERT_EQ(state["sessions"][0]["models"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["models"][0]["tag"], "m");
  EXPECT_EQ(state["sessions"][0]["models"][0]["path"], "model_registry://orvel-tiny");
  EXPECT_EQ(state["sessions"][0]["models"][0]["live"], true);
  ASSERT_EQ(state["jobs"].size(), 1u);  // the report without a job id is not kept
  // A copy and not a reference, because state is assigned anew after the dealloc while job is
  // still needed at the end for its last_report.
  const nlohmann::json job = state["jobs"][0];
  EXPECT_EQ(job["job_id"], "j1");
  EXPECT_EQ(job["sessions"], nlohmann::json::array({session_id}));
  EXPECT_EQ(job["stages"][1]["processed_num_samples"], 10);
  EXPECT_EQ(job["stages"][1]["tot_num_samples"], 100);

  client.request(2, fenmoor::DeallocModelRequest{"m"});
  client.read_message();
  // A freed model stays in the session's list with live set to false. The tag is not removed, so
  // the index 0 used before still finds it.
  state = nlohmann::json::parse(http_exchange(logging.port(), http::verb::get, "/api/state").body());
  EXPECT_EQ(state["sessions"][0]["models"][0]["live"], false);
  auto page = http_exchange(logging.port(), http::verb::get, "/").body();
  EXPECT_NE(page.find("<span class=\"count\">10 / 100</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge freed\">freed</span>"), std::string::npos);

  std::ifstream in(file);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["JobUpdate"]["stage_key"], "train");
  EXPECT_EQ(lines[1]["session"], session_id);
  EXPECT_EQ(lines[1]["received"], job["last_report"]);
}

// ---- who may use the service, and how much ---------------------------------------------------

std::shared_ptr<orvel_local::ServiceOptions> options_with(auto change) {
  // The change is applied before the function returns, so a lambda passed in may capture locals by
  // reference. The options become const when LocalService takes them, which is why they are
  // altered here first.
  auto options = std::make_shared<orvel_local::ServiceOptions>();
  change(*options);
  return options;
}

TEST(ServiceAccess, BearerHeaderMatchesOnlyTheWholeKey) {
  const std::string key = "k3y-Of-16-bytes!";
  // The scheme matches in any letter case and may be followed by several spaces, but at least one
  // is needed. From there on the key must match byte for byte, with nothing missing and nothing
  // added.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Bearer k3y-Of-16-bytes!", true},
      {"bearer k3y-Of-16-bytes!", true},
      {"BEARER   k3y-Of-16-bytes!", true},
      {"Bearer k3y-Of-16-bytes", false},     // a prefix of the key
      {"Bearer k3y-Of-16-bytes!!", false},   // the key and more
      {"Bearer k3y-Of-16-bytes?", false},    // the last byte differs
      {"Bearer K3y-Of-16-bytes!", false},    // the key is case-sensitive
      {"Bearer ", false},
      {"Bearer", false},
      {"Basic k3y-Of-16-bytes!", false},
      {"Bearerk3y-Of-16-bytes!", false},
      {"k3y-Of-16-bytes!", false},
      {"", false},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(orvel_local::authorizes(header, key), expected) << header;
  // An empty key must not be matched by an empty credential, or a service configured with "" would
  // let everyone in.
  EXPECT_FALSE(orvel_local::authorizes("Bearer ", ""));

  EXPECT_EQ(orvel_local::api_key_problem(key), std::nullopt);
  // Keys that could not be sent intact in a header are turned down: empty ones and those with
  // spaces, tabs, line ends or a NUL. The length 4 is passed explicitly because a string made from
  // the bare literal would stop before the NUL.
  for (const std::string& bad : std::vector<std::string>{"", "two words", "tab\there", std::string("nul\0", 4), "line\n"})
    EXPECT_NE(orvel_local::api_key_problem(bad), std::nullopt) << bad;
}

TEST(ServiceAccess, ApiKeyIsRequiredOfUpgradesAndPages) {
  const std::string key = "correct-horse";
  LocalService guarded(options_with([&](orvel_local::ServiceOptions& o) { o.api_key = key; }));
  struct Case {
    std::string name;
    Headers headers;
    bool served;
    std::string refusal;  // the body of the 401
  };
  const std::string missing = "orvel-local needs its API key: send Authorization: Bearer KEY\n";
  const std::string wrong = "orvel-local refused the API key sent\n";
  // A missing header and a header that does not fit get different texts. The bare key without its
  // scheme counts as a wrong key, not as a missing one.
  const std::vector<Case> cases = {
      {"no header", {}, false, missing},
      {"wrong key", {{"Authorization", "Bearer correct-horsf"}}, false, wrong},
      {"key without scheme", {{"Authorization", key}}, false, wrong},
      {"right key", {{"Authorization", "Bearer " + key}}, true, ""},
      // The key comes before any fault the request asks for.
      {"fault without key", {{"x-orvel-local-fault", "refuse-403"}}, false, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    boost::system::error_code error;
    // The same headers go to both entrances, the WebSocket upgrade and the plain page, so neither
    // can be left unguarded without failing a case.
    auto upgrade = client.connect(guarded.port(), "/api/v1/recipe", c.headers, error);
    auto page = http_exchange(guarded.port(), http::verb::get, "/api/state", c.headers);
    if (c.served) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(client.read().payload, fenmoor::protocol_fingerprint());
      EXPECT_EQ(page.result(), http::status::ok);
      continue;
    }
    EXPECT_EQ(error, websocket::error::upgrade_declined) << error.message();
    // Both responses have the type http::response with a string body, which is what lets their
    // addresses share one braced list. A 401 has to name the accepted scheme in WWW-Authenticate.
    for (const auto* response : {&upgrade, &page}) {
      EXPECT_EQ(response->result(), http::status::unauthorized);
      EXPECT_EQ(response->body(), c.refusal);
      EXPECT_EQ((*response)[http::field::www_authenticate], "Bearer");
    }
  }
}

TEST(ServiceAccess, SpawnsBeyondTheModelCapAreRefusedWithAnError) {
  LocalService capped(options_with([](orvel_local::ServiceOptions& o) { o.max_models = 2; }));
  Client client;
  open_session(client, capped.port());
  // Sends a request and waits for its answer, so the number of live models is settled before the
  // next step. The lambda returns the body by value, since the message it is taken from is gone
  // once the call ends.
  auto answer = [&](std::uint64_t id, Request request) {
    client.request(id, std::move(request));
    return response_of(client.read_message()).body;
  };
  const ResponseResult ok = ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok()));
  // With a cap of 2, "a" and "b" fill the session and "c" is refused. Freeing "a" leaves one
  // model, so the same "c" then succeeds and the live tags are "b" and "c".
  EXPECT_EQ(answer(1, registry_spawn("a", "orvel-tiny")), ok);
  EXPECT_EQ(answer(2, registry_spawn("b", "orvel-tiny")), ok);
  EXPECT_EQ(answer(3, registry_spawn("c", "orvel-tiny")),
            ResponseResult::err("cannot spawn \"c\": this session already has 2 live models, the most orvel-local "
                                "allows (--max-models 2); free one first"));
  // The session goes on, and a freed model makes room.
  EXPECT_EQ(answer(4, fenmoor::DeallocModelRequest{"a"}), ok);
  EXPECT_EQ(answer(5, registry_spawn("c", "orvel-tiny")), ok);
  EXPECT_EQ(std::get<fenmoor::ActiveModelsResponse>(ok_of(answer(6, spawned_models()))).spawned_models,
            (std::vector<std::string>{"b", "c"}));
  // Another session has a cap of its own.
  Client other;
  open_session(other, capped.port());
  // This would be a third live model for the service as a whole, so its success shows that the cap
  // is counted per session. The tag "a" is likewise free to use here.
  other.request(1, registry_spawn("a", "orvel-tiny"));
  EXPECT_EQ(response_of(other.read_message()).body, ok);
}

TEST(ServiceAccess, SessionsBeyondTheCapAreRefusedWith503) {
  LocalService capped(options_with([](orvel_local::ServiceOptions& o) { o.max_sessions = 2; }));
  // The client is destroyed when the call returns, so no refused connection stays open between
  // attempts.
  auto refused = [&] {
    Client client;
    boost::system::error_code error;
    auto response = client.connect(capped.port(), "/api/v1/recipe", {}, error);
    EXPECT_EQ(error, websocket::error::upgrade_declined) << error.message();
    return response;
  };
  // Held by pointer so that the test can end this session halfway through with reset(), while
  // second stays open to the end of the test.
  auto first = std::make_unique<Client>();
  Client second;
  open_session(*first, capped.port());
  open_session(second, capped.port());
  for (int i = 0; i < 3; ++i) {  // a refusal holds no slot
    auto response = refused();
    EXPECT_EQ(response.result(), http::status::service_unavailable);
    EXPECT_EQ(response.body(), "orvel-local serves at most 2 sessions at once (--max-sessions)\n");
  }
  // The page still answers, and the open sessions still work.
  EXPECT_EQ(http_exchange(capped.port(), http::verb::get, "/api/state").result(), http::status::ok);
  second.request(0, grader_config("busy"));
  EXPECT_EQ(std::get<16>(ok_of(response_of(second.read_message()).body)).key, "busy");

  // A session that ends gives its slot back once the service has let go of it.
  first.reset();
  std::unique_ptr<Client> third;
  // Starts as declined so that the loop is entered. The service notices the lost connection in its
  // own time, so the attempt is repeated while the upgrade is declined, at most 1000 times with 10
  // ms between them, about ten seconds of waiting in all.
  boost::system::error_code error = websocket::error::upgrade_declined;
  for (int attempt = 0; error == websocket::error::upgrade_declined && attempt < 1000; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    third = std::make_unique<Client>();
    auto response = third->connect(capped.port(), "/api/v1/recipe", {}, error);
    // The retry is meant for one reason alone, the cap still being full. Another error or another
    // status ends the test at once instead of being tried over until the attempts run out.
    if (error) {
      ASSERT_EQ(error, websocket::error::upgrade_declined) << error.message();
      ASSERT_EQ(response.result(), http::status::service_unavailable);
    }
  }
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(third->read().payload, fenmoor::protocol_fingerprint());
}

// ---- bad clients and many sessions ----------------------------------------------------------

TEST_F(ServiceTest, UndecodableFrameClosesOnlyItsSession) {
  Client bad;
  Client good;
  open_session(bad, service.port());
  open_session(good, service.port());

  bad.send_bytes({0x05, 0x01});  // ClientMessage has no variant 5
  // The service must answer the bad frame with a proper close carrying the policy code, 1008, and
  // not just drop the connection; read_close_code would report the latter as a failure.
  EXPECT_EQ(bad.read_close_code(), websocket::close_code::policy_error);

  good.request(0, grader_config("still-here"));
  EXPECT_EQ(std::get<16>(ok_of(response_of(good.read_message()).body)).key, "still-here");

  // A session opened after the incident must work too, which shows that the listener still accepts
  // and the shared threads still run.
  Client after;
  open_session(after, service.port());
  after.request(0, spawned_models());
  EXPECT_EQ(response_of(after.read_message()).id, 0u);
}

TEST_F(ServiceTest, ManySessionsAtOnce) {
  constexpr int count = 12;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->open(service.port());
    ASSERT_EQ(clients.back()->read().payload, fenmoor::protocol_fingerprint());
  }
  // Every session is open before any asks for resources; they are then served interleaved.
  for (auto& client : clients) client->ask_resources(1);
  // One test thread reads the clients in turn. What the service sends to the others meanwhile
  // waits in their sockets, so a slow reader must not hold up the sessions behind it.
  for (auto& client : clients)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client->read_message().index(), 2u);
  for (int i = 0; i < count; ++i) clients[i]->request(0, grader_config("g" + std::to_string(i)));
  // Answers are collected from the last session to the first, the reverse of the sending order.
  // Client i must find the key "g" followed by i, so an answer delivered to the wrong session
  // would show.
  for (int i = count - 1; i >= 0; --i)
    EXPECT_EQ(std::get<16>(ok_of(response_of(clients[i]->read_message()).body)).key, "g" + std::to_string(i));
}

}  // namespace
