// orvel-local's models without sockets: text and threads in a model's tokens, the forward pass,
// completions, saves and the catalogue, the tools, request recording, and the handlers that put
// them together, on orvel-tiny.
//
// orvel-tiny runs over the SmolLM2 tokenizer when setup fetched it, else over byte-level tokens;
// the tests that hold for either take their expectations from the served model's own tokenizer.
// Those that need to know every token id use a model over byte-level tokens made here, which is
// what orvel-tiny is without the fetched file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fenmoor/protocol.hpp"
#include "service/catalog.hpp"
#include "service/completion.hpp"
#include "service/handlers.hpp"
#include "service/recorder.hpp"
#include "service/engine/durable_file.hpp"
#include "service/store.hpp"
#include "service/thread_tokens.hpp"
#include "service/tools.hpp"

namespace {

namespace fs = std::filesystem;
using fenmoor::ResponseResult;
using fenmoor::TurnWeightEnum;
using orvel_local::ServedModel;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  // Two random draws go into the name because create_directories accepts a directory that already
  // exists: without them, two test runs at once could share a folder and remove each other's
  // files.
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("orvel-local-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  // Removal goes through the error_code overload, which reports a failure instead of throwing. A
  // throw from a destructor would end the whole test program, whereas a folder left in the
  // temporary directory costs little.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and whichever object died first would remove the directory
  // while the other still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Pixels are interleaved by channel and run row by row, so callers pass width * height * channels
// bytes: 16 for a 2x2 picture of 4 channels. Nothing is checked here.
fenmoor::Image picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                       std::vector<std::uint8_t> pixels) {
  return fenmoor::Image(fenmoor::Picture{width, height, channels, std::move(pixels)});
}

// Byte-level token ids of `text`: its bytes.
std::vector<std::uint32_t> byte_ids(std::string_view text) {
  std::vector<std::uint32_t> ids;
  // The loop variable must be unsigned: where char is signed, the byte 0xc3 would be negative and
  // widen to a huge id instead of 195.
  for (unsigned char byte : text) ids.push_back(byte);
  return ids;
}

// Joins token lists in argument order with a fold over the comma operator, which guarantees left
// to right. An empty part adds nothing, and join(a, patches, b) gives a's tokens, then the
// patches, then b's.
template <class... Parts>
std::vector<std::uint32_t> join(const Parts&... parts) {
  std::vector<std::uint32_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// ---- models to serve ------------------------------------------------------------------------------

std::shared_ptr<orvel_local::Catalog> catalog_over(const fs::path& home, std::uint64_t seed = 0) {
  // Only the home and the seed vary between tests. The shifted 1 is a 64-bit value, since shifting
  // a plain int by 40 bits would be undefined.
  return std::make_shared<orvel_local::Catalog>(orvel_local::CatalogSettings{
      home, orvel_local::default_model_cache(), {}, std::nullopt, std::uint64_t(1) << 40, seed});
}

// One home for this file's saves and one catalogue over it, so orvel-tiny's tokenizer is read once.
struct SharedHome {
  // This member must stay ahead of the catalogue, whose initialiser reads home.path(). Destruction
  // runs the other way, so the struct lets go of its catalogue before the directory is removed.
  TempDir home;
  std::shared_ptr<orvel_local::Catalog> catalog = catalog_over(home.path());
};
SharedHome& shared_home() {
  // Built on the first call and kept until the program exits, so the save that speller() writes
  // here is still on disk for each later test that spawns it.
  static SharedHome shared;
  return shared;
}

// Each call returns a new options object, so a test may replace its home or catalogue without
// touching other tests. The directory and catalogue it starts with are the shared ones. A test
// that moves the home also sets a catalogue over the new one, since both carry the path.
std::shared_ptr<orvel_local::ServiceOptions> service_options() {
  auto options = std::make_shared<orvel_local::ServiceOptions>();
  options->home = shared_home().home.path();
  options->catalog = shared_home().catalog;
  return options;
}

// A served model over `tokenizer` and the chat template `chat_template`, with orvel-tiny's weights.
std::shared_ptr<const ServedModel> served_over(orvel_engine::Tokenizer tokenizer, const std::string& chat_template = "") {
  auto served = std::make_shared<ServedModel>();
  // The tokenizer moves into shared ownership because the tiny model and the chat format are both
  // built over it, and must agree on every token id.
  auto shared = std::make_shared<const orvel_engine::Tokenizer>(std::move(tokenizer));
  served->loaded = orvel_engine::make_tiny_model(1, shared);
  served->loaded.chat_template = chat_template;
  // The format is built from the same string stored as the model's chat template, so the two
  // cannot disagree. An empty string gives the ChatML turns that the tests of bytes_model()
  // expect.
  served->chat = orvel_engine::ChatFormat::from_template(chat_template, shared);
  served->description = "a test model";
  return served;
}

// Byte-level tokens: ids 0-255 are the bytes, then <|endoftext|> (the image token), <|im_start|>
// and <|im_end|>; ChatML turns.
const ServedModel& bytes_model() {
  // The static pointer keeps the model alive to the end of the program, which is what makes the
  // returned reference valid in any test.
  static const auto served = served_over(orvel_engine::Tokenizer::byte_level());
  return *served;
}

// Looks a token up by its exact text. A missing token throws with that text, so a test stops at
// the cause instead of comparing against a made-up id.
std::uint32_t special(const ServedModel& model, std::string_view text) {
  auto id = model.loaded.tokenizer->find(text);
  if (!id) throw std::runtime_error("no token " + std::string(text));
  return *id;
}

// Tokens and weights of a thread written as pieces: a piece that is a special token's text is
// that token, any other piece is its text's tokens; each piece's tokens carry its weight.
std::pair<std::vector<std::uint32_t>, std::vector<float>> pieces(const ServedModel& model,
                                                                 const std::vector<std::pair<std::string, float>>& parts) {
  std::pair<std::vector<std::uint32_t>, std::vector<float>> out;
  for (const auto& [text, weight] : parts) {
    auto id = model.loaded.tokenizer->find(text);
    // Both checks are needed: find() also succeeds for ordinary tokens such as "s", and only a
    // special token may bypass tokenize(). Over byte-level tokens, {"ab", 2} gives ids 97 and 98,
    // each with weight 2.
    std::vector<std::uint32_t> tokens =
        id && model.loaded.tokenizer->is_special(*id) ? std::vector<std::uint32_t>{*id} : orvel_local::tokenize(model, text);
    // Tokens and weights are pushed in pairs, so the two lists keep equal length and index i means
    // the same token in both.
    for (std::uint32_t token : tokens) {
      out.first.push_back(token);
      out.second.push_back(weight);
    }
  }
  return out;
}

// ---- requests and answers -------------------------------------------------------------------------

template <class Payload>
fenmoor::Request model_req(Payload payload) {
  // Wraps a payload in the group of requests that name a model tag. Payloads such as Forward, Save
  // or GenerateRequest convert to a Request directly and do without this helper.
  return fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(std::move(payload)));
}
template <class Payload>
fenmoor::Request general_req(Payload payload) {
  // The counterpart of model_req for requests outside the tagged group, such as listing spawned
  // models or running a thread with tools.
  return fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(std::move(payload)));
}

constexpr const char* tiny_path = "model_registry://orvel-tiny";

// With the tag alone this spawns orvel-tiny without a scalar head and not trainable. Fields not
// set here keep the protocol's defaults, and tests add a key or capacity limits to the returned
// value.
fenmoor::Spawn spawn_of(std::string tag, std::string path = tiny_path, bool scalar_head = false, bool trainable = false) {
  fenmoor::Spawn spawn;
  spawn.model_tag = std::move(tag);
  spawn.model_path = std::move(path);
  spawn.override_with_scalar_head = scalar_head;
  spawn.is_trainable = trainable;
  return spawn;
}

// The reference points into `result`. When `result` is a temporary, as in answer_as<T>(ask(...)),
// the answer must be copied or used within the same expression; keeping the reference would leave
// it dangling.
template <class Answer>
const Answer& answer_as(const ResponseResult& result) {
  // Checked before reading alternative 0, so a refused request fails with the service's own error
  // text and not with a bare variant exception.
  if (!result.is_ok()) throw std::runtime_error("expected Ok, got " + fenmoor::debug_text(result));
  const auto* answer = std::get_if<Answer>(&std::get<0>(result));
  if (answer == nullptr) throw std::runtime_error("unexpected answer " + fenmoor::debug_text(result));
  return *answer;
}

// An Ok result is returned as text beginning "Ok: " instead of throwing. A comparison with an
// expected error then fails and shows what was answered.
std::string error_of(const ResponseResult& result) {
  if (result.is_ok()) return "Ok: " + fenmoor::debug_text(result);
  return std::get<1>(result);
}

// The answer of a successful spawn, training request, optimiser step or free. Comparing whole
// results with it checks success and the kind of answer at once.
const ResponseResult unit_ok = ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok()));

// Temperature 0 makes the model take the most likely token, so texts repeat however often the
// model has been asked. Without max_tokens the cap is left to the service, which
// DefaultCapEndsARunaway measures.
fenmoor::GenerateParameters greedy(std::optional<std::uint32_t> max_tokens = std::nullopt,
                                   std::vector<std::string> stops = {}) {
  fenmoor::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.max_num_tokens = max_tokens;
  parameters.stop_sequences = std::move(stops);
  return parameters;
}

// Builds a one-question chat capped at 40 tokens. Temperature and top_p stay at the protocol's
// defaults, so tests that need a fixed text pass greedy() to the other overload.
fenmoor::RecipeChatRequest chat_of(std::string tag, std::string question, std::vector<std::string> tools = {}) {
  fenmoor::RecipeChatRequest chat;
  chat.model_tag = std::move(tag);
  chat.turns = {fenmoor::Turn::user(std::move(question))};
  chat.create_params.tool_uris = std::move(tools);
  chat.create_params.max_num_tokens = 40;
  return chat;
}

fenmoor::RecipeChatRequest chat_of(std::string tag, std::string question, fenmoor::GenerateParameters parameters) {
  auto chat = chat_of(std::move(tag), std::move(question));
  // The whole parameter set is replaced, including the 40-token cap and the tool list set by the
  // first overload. A chat made this way offers no tools unless `parameters` names them.
  chat.create_params = std::move(parameters);
  return chat;
}

// One session's handlers.
class Session {
 public:
  // Each Session owns its handlers, so two sessions can both have a tag "m" without meeting, even
  // when they share one options object and therefore one catalogue and home.
  explicit Session(std::shared_ptr<const orvel_local::ServiceOptions> options = service_options())
      : handlers("http://127.0.0.1:1", std::move(options)) {}

  ResponseResult ask(const fenmoor::Request& request) { return handlers.answer(request); }
  // ASSERT_EQ returns from this helper only, not from the caller. Code that cannot go on after a
  // failed spawn must look at HasFatalFailure() itself, as speller() does.
  void spawn(std::string tag, std::string path = tiny_path, bool scalar_head = false, bool trainable = false) {
    ASSERT_EQ(ask(spawn_of(std::move(tag), std::move(path), scalar_head, trainable)), unit_ok);
  }
  // The reference belongs to the live model, so it is good while the tag is live. An unknown tag
  // makes at() throw.
  const ServedModel& served(const std::string& tag) const { return *handlers.models().at(tag).served; }

  fenmoor::GenerateResponse chat(const fenmoor::RecipeChatRequest& request) {
    return answer_as<fenmoor::GenerateResponse>(ask(model_req(request)));
  }
  // Sends tokens with no images and throws if the pass is refused. What comes back depends on
  // `post`: one value fewer than the tokens for Logprobs, one per token for Score, and a
  // vocabulary-sized row per token for Logits.
  std::vector<float> forward(const std::string& tag, std::vector<std::uint32_t> tokens, fenmoor::PostProcessor post) {
    return answer_as<std::vector<float>>(ask(fenmoor::Forward{tag, std::move(tokens), {}, post, std::nullopt}));
  }
  std::vector<std::uint32_t> tokenize(const std::string& tag, std::string text) {
    return answer_as<std::vector<std::uint32_t>>(ask(model_req(fenmoor::TokenizeRequest{tag, std::move(text)})));
  }

  // Public because some tests go past ask(): they call start() and answer_stream(), or read the
  // live models directly.
  orvel_local::Handlers handlers;
};

// ---- the speller: orvel-tiny taught two answers --------------------------------------------------

constexpr std::string_view speller_reply = "help!";

// orvel-tiny trained until it answers the chat "Hi" with "help!" and ends its turn, and continues
// the plain prompt "Once" with " upon" and <|endoftext|> (the format's other stop token); saved
// once as "speller" in the shared home. Generations then end where the tests want them to.
const std::string& speller() {
  // The lambda runs once, on the first call, so the training cost is paid once per test program.
  // If it throws, the static stays uninitialised and the next call trains again.
  static const std::string name = [] {
    Session session;
    session.spawn("t", tiny_path, false, true);
    // A failed ASSERT inside spawn() only returned from spawn(), and going on would look up a tag
    // that is not live.
    if (::testing::Test::HasFatalFailure()) throw std::runtime_error("cannot spawn the speller");
    const ServedModel& served = session.served("t");
    // Turns one weighted token sequence into a training request on model "t". Tokens and weights
    // must have equal length and not be empty, since the weights are read from their second
    // element on.
    auto training = [&](const std::vector<std::uint32_t>& tokens, const std::vector<float>& weights) {
      fenmoor::TrainRequest request;
      request.model_tag = "t";
      request.tokens = tokens;
      // The bounds of the sequences within `tokens`: a single one here, from 0 to the token count.
      request.cum_lens = {0, static_cast<std::uint32_t>(tokens.size())};
      // Position i predicts token i + 1, so the first weight is dropped and the rest move down
      // one: weights 0, 0, 1 over three tokens give the targets 0, 1.
      request.loss_target.assign(weights.begin() + 1, weights.end());  // weights of the predicted tokens
      request.loss_qualifier = "tessel.loss/cross_entropy_loss";
      return fenmoor::Request(std::move(request));
    };
    // The question weighs 0 and the answer 1 per token, end token included. Training therefore
    // teaches both the words "help!" and stopping after them, without teaching the model to write
    // the question.
    auto thread = answer_as<fenmoor::SerializedThread>(session.ask(model_req(fenmoor::SerializeStringThreadRequest{
        "t",
        {{fenmoor::Turn::user("Hi"), {TurnWeightEnum::PerToken, 0}},
         {fenmoor::Turn::assistant(std::string(speller_reply)), {TurnWeightEnum::PerToken, 1}}}})));
    // "Once" weighs nothing as it is the prompt. The pieces are tokenized separately, so " upon"
    // has the same tokens that the completion tests count for it.
    auto plain = pieces(served, {{"Once", 0}, {" upon", 1}, {"<|endoftext|>", 1}});
    // A GenerateRequest puts the format's opening tokens ahead of its prompt, so training must see
    // them too or the learned continuation would follow a different context. The weights get as
    // many zeros, keeping both lists equally long.
    plain.first.insert(plain.first.begin(), served.chat.begin().begin(), served.chat.begin().end());
    plain.second.insert(plain.second.begin(), served.chat.begin().size(), 0.0f);
    const auto chat_request = training(thread.tokens, thread.weights);
    const auto plain_request = training(plain.first, plain.second);
    // Each round sends both examples before its single optimiser step, so each step learns from
    // the two together. Steps count from 1, and 400 bounds the training if the loss falls slowly.
    for (std::uint64_t step = 1; step <= 400; ++step) {
      if (session.ask(chat_request) != unit_ok || session.ask(plain_request) != unit_ok)
        throw std::runtime_error("the speller's training was refused");
      if (session.ask(fenmoor::OptimStep{0.01f, 0, 1.0f, step, "t", std::nullopt, std::nullopt}) != unit_ok)
        throw std::runtime_error("the speller's step was refused");
      // The loss is read back from the model's logs after each step, and training stops as soon as
      // it falls below 0.01.
      auto logs = nlohmann::json::parse(
          answer_as<std::string>(session.ask(fenmoor::SerializedPythonRequest{R"({"type":"GetLogs"})"})));
      if (logs.at("loss").get<double>() < 0.01) break;
    }
    if (!session.ask(fenmoor::Save{"speller", "t", true, std::nullopt, std::nullopt}).is_ok())
      throw std::runtime_error("cannot save the speller");
    return std::string("speller");
  }();
  return name;
}

// The smallest number of `tokens` whose text ends with `sequence`.
std::size_t tokens_until(const ServedModel& model, const std::vector<std::uint32_t>& tokens, std::string_view sequence) {
  // Decodes ever longer prefixes and returns the first that ends with the sequence. With one token
  // per byte, "help!" and "lp" give 4. A token running past the sequence's end would not match,
  // and no match at all throws.
  for (std::size_t k = 1; k <= tokens.size(); ++k)
    if (model.loaded.tokenizer->decode(tokens.data(), k).ends_with(sequence)) return k;
  throw std::runtime_error("the tokens never end with " + std::string(sequence));
}

// ---- text and tokens ------------------------------------------------------------------------------

TEST(Tokens, TextRoundTripsThroughTheModelsTokenizer) {
  // The texts cover nothing at all, ASCII, characters of two, three and four bytes, control
  // characters, and runs of spaces beside digits.
  const std::vector<std::string> texts = {"", "hello", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x99\x82",
                                          "a\nb\tc", "  two  spaces, 123 digits"};
  // Byte-level: one token per byte, its id the byte; a NUL byte too.
  const ServedModel& bytes = bytes_model();
  // The last text is built with an explicit length because a plain literal would end at its NUL
  // byte.
  for (std::string text : {texts[0], texts[1], texts[2], texts[3], std::string("a\0b", 3)}) {
    SCOPED_TRACE(text);
    auto tokens = orvel_local::tokenize(bytes, text);
    EXPECT_EQ(tokens, byte_ids(text));
    EXPECT_EQ(orvel_local::detokenize(bytes, tokens), text);
  }
  // orvel-tiny as served, whichever tokenizer it has.
  Session session;
  session.spawn("m");
  const ServedModel& tiny = session.served("m");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto tokens = orvel_local::tokenize(tiny, text);
    // Merges can only join bytes into longer tokens, so these texts never need more tokens than
    // they have bytes. Byte-level tokens reach the limit exactly.
    EXPECT_LE(tokens.size(), text.size());
    EXPECT_EQ(orvel_local::detokenize(tiny, tokens), text);
  }
}

TEST(Tokens, InvalidUtf8BecomesReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xef\xbf\xbd";
  // One replacement stands for the longest run that could still have begun a valid character. The
  // bytes e2 82 could have, so they share one; a0 cannot follow ed, so ed, a0 and 80 get one each.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},                            // cut after the lead byte
      {"\xe2\x82z", fffd + "z"},                        // a 3-byte character cut short: one replacement
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},             // surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"ok\x80ok", "ok" + fffd + "ok"},                 // a stray continuation byte
  };
  const ServedModel& bytes = bytes_model();
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(orvel_local::detokenize(bytes, byte_ids(text)), expected);
  }
  // A character split over tokens is whole again once they are joined; a token between its
  // pieces leaves each piece invalid.
  const std::uint32_t im_end = special(bytes, "<|im_end|>");
  EXPECT_EQ(orvel_local::detokenize(bytes, std::vector<std::uint32_t>{0xe2, 0x82, 0xac}), "\xe2\x82\xac");
  // Cut off by the special token, e2 is an unfinished character and gives one replacement, while
  // 82 and ac are stray continuation bytes and give one each.
  EXPECT_EQ(orvel_local::detokenize(bytes, std::vector<std::uint32_t>{0xe2, im_end, 0x82, 0xac}),
            fffd + "<|im_end|>" + fffd + fffd);
}

TEST(Tokens, SpecialTokensDetokenizeAsTheirText) {
  const ServedModel& bytes = bytes_model();
  const std::uint32_t image = orvel_local::image_token(bytes);
  EXPECT_EQ(image, special(bytes, "<|endoftext|>"));
  // Four copies of the image token, as many as a picture takes up in a sequence.
  const std::vector<std::uint32_t> patches(orvel_local::patches_per_image, image);
  auto text = [&](std::string_view s) { return orvel_local::tokenize(bytes, s); };
  // Image tokens come back as their text, once for each patch, and are not collapsed into one or
  // dropped. No tokens give an empty text.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
      {join(std::vector<std::uint32_t>{special(bytes, "<|im_start|>")}, text("user\nhi"),
            std::vector<std::uint32_t>{special(bytes, "<|im_end|>")}),
       "<|im_start|>user\nhi<|im_end|>"},
      {join(text("a"), patches, text("b")), "a<|endoftext|><|endoftext|><|endoftext|><|endoftext|>b"},
      {{}, ""},
  };
  for (const auto& [tokens, expected] : cases) EXPECT_EQ(orvel_local::detokenize(bytes, tokens), expected);

  // Ids run from 0 to vocab_size - 1, so the size itself is the first id outside.
  const std::uint32_t vocabulary = bytes.loaded.config.vocab_size;
  try {
    // A valid token comes first, so the error has to report position 1 and cannot pass by always
    // naming position 0.
    orvel_local::detokenize(bytes, std::vector<std::uint32_t>{'a', vocabulary});
    ADD_FAILURE() << "an id outside the vocabulary was detokenized";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "token " + std::to_string(vocabulary) + " at position 1 is outside the vocabulary of " +
                                         std::to_string(vocabulary) + " tokens");
  }
}

TEST(Tokens, ImagePatchesAreCellMeans) {
  // 2x2 RGBA: one pixel per cell.
  auto four = orvel_local::image_patches(picture(2, 2, 4, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 51, 51, 51, 0}));
  const std::vector<std::vector<float>> expected = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.2f, 0.2f, 0.2f, 0}};
  ASSERT_EQ(four.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t c = 0; c < orvel_local::patch_dim; ++c) EXPECT_NEAR(four[i][c], expected[i][c], 1e-6) << i << "," << c;

  // 4x2 RGB: each cell averages two pixels; alpha reads as 1.
  std::vector<std::uint8_t> pixels;
  // Red varies by column (0, 100, 200, 250) and blue by row (0, then 255), so a mix-up of rows and
  // columns would show in the means. Each of the four cells is two pixels wide and one high.
  for (int y = 0; y < 2; ++y)
    for (std::uint8_t red : {0, 100, 200, 250}) pixels.insert(pixels.end(), {red, 0, std::uint8_t(y * 255)});
  auto wide = orvel_local::image_patches(picture(4, 2, 3, pixels));
  // The top left cell averages red 0 and 100 to 50, and the top right one 200 and 250 to 225.
  // Cells 2 and 3 lie in the bottom row, where blue is 255.
  EXPECT_NEAR(wide[0][0], 50 / 255.0, 1e-6);
  EXPECT_NEAR(wide[1][0], 225 / 255.0, 1e-6);
  EXPECT_NEAR(wide[0][2], 0, 1e-6);
  EXPECT_NEAR(wide[2][2], 1, 1e-6);
  EXPECT_NEAR(wide[3][3], 1, 1e-6);

  // One pixel fills every cell; no pixels at all give zero patches.
  auto one = orvel_local::image_patches(picture(1, 1, 3, {255, 255, 0}));
  // The cells outnumber the picture's pixels here, yet none is left empty: each repeats the single
  // yellow pixel with alpha 1.
  for (const auto& patch : one) EXPECT_EQ(patch, (std::vector<float>{1, 1, 0, 1}));
  for (const auto& patch : orvel_local::image_patches(picture(0, 0, 3, {})))
    EXPECT_EQ(patch, std::vector<float>(orvel_local::patch_dim, 0.0f));
}

TEST(Tokens, TurnWithTextAndPicture) {
  Session session;
  session.spawn("m");
  const ServedModel& tiny = session.served("m");
  fenmoor::Turn turn{"user", {std::string("ab"), picture(1, 1, 3, {0, 0, 0}), std::string("c")}};
  auto tokenized = orvel_local::tokenize_turn(tiny, turn);
  const auto ab = orvel_local::tokenize(tiny, "ab");
  EXPECT_EQ(tokenized.role, "user");
  const std::vector<std::uint32_t> patches(orvel_local::patches_per_image, orvel_local::image_token(tiny));
  // The texts on either side of the picture are tokenized separately, with the four image tokens
  // between them, so no merge can reach across the picture.
  EXPECT_EQ(tokenized.content, join(ab, patches, orvel_local::tokenize(tiny, "c")));
  std::vector<std::uint32_t> positions(orvel_local::patches_per_image);
  // The patches begin right after the tokens of "ab". If those are two tokens, the positions are
  // 2, 3, 4 and 5, counted within the turn and not yet within a thread.
  std::iota(positions.begin(), positions.end(), static_cast<std::uint32_t>(ab.size()));
  EXPECT_EQ(tokenized.patch_indices, positions);
  ASSERT_EQ(tokenized.patches.size(), orvel_local::patches_per_image);
  EXPECT_EQ(tokenized.patches[0], (std::vector<float>{0, 0, 0, 1}));
}

// ---- serialized threads and their weights ---------------------------------------------------------

TEST(Serialize, WeightsFollowEachTurnsFlavor) {
  const ServedModel& bytes = bytes_model();
  // Worked weights: Normalized 1 over "xyz" and its end token gives 1 / 4 = 0.25 each; LastToken 3
  // gives "q" nothing and its end token 3; PerToken 2 gives both bytes of "ab" and the end token 2
  // each.
  std::vector<orvel_local::WeightedTurn> turns = {
      {{"system", orvel_local::tokenize(bytes, "s"), {}, {}}, {TurnWeightEnum::PerToken, 0}},
      {{"user", orvel_local::tokenize(bytes, "ab"), {}, {}}, {TurnWeightEnum::PerToken, 2}},
      {{"assistant", orvel_local::tokenize(bytes, "xyz"), {}, {}}, {TurnWeightEnum::Normalized, 1}},
      {{"tool", orvel_local::tokenize(bytes, "q"), {}, {}}, {TurnWeightEnum::LastToken, 3}},
      {{"critic", orvel_local::tokenize(bytes, "k"), {}, {}}, {TurnWeightEnum::PerToken, 1}},
      {{"assistant", {}, {}, {}}, {TurnWeightEnum::Normalized, 2}},  // only its end token to weigh
  };
  auto thread = orvel_local::serialize(bytes, turns);
  // Markers weigh nothing: the opening <|im_start|>role\n and the newline after <|im_end|>.
  const auto [tokens, weights] = pieces(bytes, {
      {"<|im_start|>", 0}, {"system\n", 0}, {"s", 0}, {"<|im_end|>", 0}, {"\n", 0},
      {"<|im_start|>", 0}, {"user\n", 0}, {"ab", 2}, {"<|im_end|>", 2}, {"\n", 0},
      {"<|im_start|>", 0}, {"assistant\n", 0}, {"xyz", 0.25f}, {"<|im_end|>", 0.25f}, {"\n", 0},
      {"<|im_start|>", 0}, {"tool\n", 0}, {"q", 0}, {"<|im_end|>", 3}, {"\n", 0},
      {"<|im_start|>", 0}, {"critic\n", 0}, {"k", 1}, {"<|im_end|>", 1}, {"\n", 0},
      {"<|im_start|>", 0}, {"assistant\n", 0}, {"<|im_end|>", 2}, {"\n", 0},
  });
  EXPECT_EQ(thread.tokens, tokens);
  ASSERT_EQ(thread.weights.size(), weights.size());
  // Weights are compared one at a time with a float tolerance, so a mismatch reports its index and
  // rounding in the normalised shares does not fail the test.
  for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_FLOAT_EQ(thread.weights[i], weights[i]) << "weight " << i;
  EXPECT_TRUE(thread.patch_indices.empty());
  // An empty thread gives no tokens, not even a marker.
  EXPECT_TRUE(orvel_local::serialize(bytes, std::vector<orvel_local::WeightedTurn>{}).tokens.empty());
}

// Whatever the tokenizer, Normalized spreads `mult` over the content and end tokens, PerToken gives
// each of them `mult`, and the thread reads back as ChatML.
TEST(Serialize, FlavorTotalsHoldForOrvelTinysTokenizer) {
  Session session;
  session.spawn("m");
  const ServedModel& tiny = session.served("m");
  const std::string reply = "A longer reply, of several tokens.";
  // The extra one is the turn's end token, which shares in the weight.
  const std::size_t weighed = orvel_local::tokenize(tiny, reply).size() + 1;
  struct Case {
    fenmoor::TurnWeight weight;
    double total;
  };
  // With N weighed tokens, Normalized 3 sums to 3 whatever N is, PerToken 0.5 sums to 0.5 * N, and
  // LastToken 2 sums to 2 because a single token carries it.
  for (const Case& c : {Case{{TurnWeightEnum::Normalized, 3}, 3.0}, Case{{TurnWeightEnum::PerToken, 0.5f}, 0.5 * weighed},
                        Case{{TurnWeightEnum::LastToken, 2}, 2.0}}) {
    // The user turn weighs 0, so the sum and the count of positive weights below belong to the
    // reply alone.
    std::vector<orvel_local::WeightedTurn> turns = {
        {orvel_local::tokenize_turn(tiny, fenmoor::Turn::user("Hello there")), {TurnWeightEnum::PerToken, 0}},
        {orvel_local::tokenize_turn(tiny, fenmoor::Turn::assistant(reply)), c.weight}};
    auto thread = orvel_local::serialize(tiny, turns);
    EXPECT_EQ(orvel_local::detokenize(tiny, thread.tokens),
              "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n" + reply + "<|im_end|>\n");
    EXPECT_NEAR(std::accumulate(thread.weights.begin(), thread.weights.end(), 0.0), c.total, 1e-5);
    EXPECT_EQ(std::count_if(thread.weights.begin(), thread.weights.end(), [](float w) { return w > 0; }),
              c.weight.flavor == TurnWeightEnum::LastToken ? 1 : std::ptrdiff_t(weighed));
  }
}

// A template that puts a system turn first when the thread has none (as SmolLM2's does) gets it,
// unweighted, in serialized threads and prompts alike.
TEST(Serialize, AnInsertedSystemTurnComesFirstUnweighted) {
  // The \n in these C++ literals become real line breaks inside the template's quoted strings. The
  // system text is emitted on the first pass of the loop, and only when the first message is not a
  // system turn.
  const std::string chat_template =
      "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
      "{{ '<|im_start|>system\nYou are kind.<|im_end|>\n' }}{% endif %}"
      "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}";
  const auto served = served_over(orvel_engine::Tokenizer::byte_level(), chat_template);
  const fenmoor::TurnWeight weight{TurnWeightEnum::PerToken, 1};
  auto user = orvel_local::tokenize_turn(*served, fenmoor::Turn::user("hi"));
  auto system = orvel_local::tokenize_turn(*served, fenmoor::Turn::system("terse"));

  auto thread = orvel_local::serialize(*served, std::vector<orvel_local::WeightedTurn>{{user, weight}});
  EXPECT_EQ(orvel_local::detokenize(*served, thread.tokens),
            "<|im_start|>system\nYou are kind.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n");
  // The same system text given as the thread's own turn: the template then inserts nothing, so
  // these tokens are exactly the opening that the inserted turn should have produced.
  const auto inserted = orvel_local::serialize(*served, std::vector<orvel_local::WeightedTurn>{
      {orvel_local::tokenize_turn(*served, fenmoor::Turn::system("You are kind.")), {}}});
  // std::equal reads as many tokens from the thread as `inserted` has. The thread is longer, as it
  // also holds the user turn.
  EXPECT_TRUE(std::equal(inserted.tokens.begin(), inserted.tokens.end(), thread.tokens.begin()));
  EXPECT_TRUE(std::all_of(thread.weights.begin(), thread.weights.begin() + inserted.tokens.size(),
                          [](float w) { return w == 0; }));
  EXPECT_EQ(std::accumulate(thread.weights.begin(), thread.weights.end(), 0.0f), 3.0f);  // "hi" and the end token

  // A thread that brings its own system turn keeps it, and the template's default does not appear
  // beside it.
  auto own = orvel_local::serialize(*served, std::vector<orvel_local::WeightedTurn>{{system, weight}, {user, weight}});
  EXPECT_EQ(orvel_local::detokenize(*served, own.tokens),
            "<|im_start|>system\nterse<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n");

  // A prompt gets the same inserted turn as a serialized thread, then ends with an opened
  // assistant turn for the model to continue.
  auto prompt = orvel_local::chat_prompt(*served, std::vector<fenmoor::TokenizedTurn>{user});
  EXPECT_EQ(orvel_local::detokenize(*served, prompt.tokens),
            "<|im_start|>system\nYou are kind.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

TEST(Serialize, PatchPositionsCountInTheWholeSequence) {
  const ServedModel& bytes = bytes_model();
  fenmoor::Turn first{"user", {std::string("hi")}};
  fenmoor::Turn second{"user", {picture(1, 1, 3, {9, 9, 9}), std::string("?")}};
  std::vector<orvel_local::WeightedTurn> turns = {{orvel_local::tokenize_turn(bytes, first), {}},
                                                  {orvel_local::tokenize_turn(bytes, second), {}}};
  auto thread = orvel_local::serialize(bytes, turns);
  // <|im_start|> "user\n" "hi" <|im_end|> "\n" is 10 tokens; the second turn's marker 6 more.
  EXPECT_EQ(thread.patch_indices, (std::vector<std::uint32_t>{16, 17, 18, 19}));
  for (auto index : thread.patch_indices) EXPECT_EQ(thread.tokens[index], orvel_local::image_token(bytes));
  EXPECT_EQ(thread.patches, turns[1].first.patches);

  // With the picture's turn first, nothing but its own marker precedes the patches: <|im_start|>
  // and the five bytes of "user\n" make 6 tokens, so the patches start at 6.
  auto prompt = orvel_local::chat_prompt(bytes, std::vector<fenmoor::TokenizedTurn>{turns[1].first, turns[0].first});
  EXPECT_EQ(prompt.patch_indices, (std::vector<std::uint32_t>{6, 7, 8, 9}));
  prompt = orvel_local::chat_prompt(bytes, std::vector<fenmoor::TokenizedTurn>{turns[0].first});
  EXPECT_EQ(orvel_local::detokenize(bytes, prompt.tokens), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

TEST(Serialize, InconsistentTokenizedTurnsAreRefused) {
  const ServedModel& bytes = bytes_model();
  const std::uint32_t image = orvel_local::image_token(bytes), outside = bytes.loaded.config.vocab_size;
  // Besides ids outside the vocabulary, three faults are covered: fewer patches than indices, an
  // index pointing at an ordinary token, and an index past the turn's end. The last two share one
  // message, and the turn's role appears in it.
  const std::vector<std::pair<fenmoor::TokenizedTurn, std::string>> cases = {
      {{"user", {'a', outside}, {}, {}},
       "token " + std::to_string(outside) + " at position 1 is outside the vocabulary of " + std::to_string(outside) +
           " tokens"},
      {{"user", {'a', image}, {1}, {}}, "a user turn has 1 patch indices but 0 patches"},
      {{"user", {'a', image}, {0}, {{0, 0, 0, 0}}}, "patch index 0 of a user turn is not an image patch token"},
      {{"tool", {'a'}, {3}, {{0, 0, 0, 0}}}, "patch index 3 of a tool turn is not an image patch token"},
  };
  for (const auto& [turn, error] : cases) {
    SCOPED_TRACE(error);
    // A valid turn of two tokens comes before the bad one. The errors still say position 1, which
    // shows that positions are counted within the turn and not along the thread.
    std::vector<orvel_local::WeightedTurn> turns = {{{"user", {'o', 'k'}, {}, {}}, {}}, {turn, {}}};
    try {
      orvel_local::serialize(bytes, turns);
      ADD_FAILURE() << "serialized";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    // Prompts refuse the same turns as serialized threads do, so neither way in lets a bad index
    // through to the model.
    EXPECT_THROW(orvel_local::chat_prompt(bytes, std::vector<fenmoor::TokenizedTurn>{turn}), std::invalid_argument);
  }
}

// ---- per-token rewards ----------------------------------------------------------------------------

// Byte-level tokens, plus "ab" and "é" as tokens of their own (merges of their bytes).
const ServedModel& merging_model() {
  static const auto served = [] {
    orvel_engine::TokenizerSpec spec = orvel_engine::Tokenizer::byte_level().spec();
    // spec.tokens holds each byte's token in the vocabulary's own spelling, so the token for "é"
    // is made by joining the spellings of its two bytes, c3 and a9.
    const std::string e_acute = spec.tokens[0xc3] + spec.tokens[0xa9];
    // The new tokens go at the end, so the ids of the bytes and special tokens stay as they were.
    spec.tokens.insert(spec.tokens.end(), {"ab", e_acute});
    // Tokens and types are parallel lists: each added token needs its type at the same index.
    spec.types.insert(spec.types.end(), {1, 1});
    // A merge names its two parts with a space between them, and their joined text must itself be
    // a token: "a b" needs "ab".
    spec.merges = {"a b", spec.tokens[0xc3] + " " + spec.tokens[0xa9]};
    return served_over(orvel_engine::Tokenizer::from_spec(std::move(spec)));
  }();
  return *served;
}

TEST(CharToTokenRewards, EachCharactersRewardGoesToTheTokenHoldingItsLastByte) {
  struct Case {
    const ServedModel* model;
    std::string text;
    std::vector<float> rewards;
    std::vector<float> expected;
  };
  // The \xff literal is split from "b" because a hex escape takes every hex digit that follows,
  // and b is one. In "xab" plus "é", x keeps 1, the token "ab" collects 2 + 3 = 5, and the token
  // "é" gets 4.
  const std::vector<Case> cases = {
      // a (1 byte), e-acute (2), euro sign (3), a face (4): one token per byte.
      {&bytes_model(), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", {1, 2, 3, 4}, {1, 0, 2, 0, 0, 3, 0, 0, 0, 4}},
      // An invalid byte is a character of its own; a cut-short character is one too.
      {&bytes_model(), "\xff" "b", {5, 6}, {5, 6}},
      {&bytes_model(), "\xe2\x82z", {5, 6}, {0, 5, 6}},
      {&bytes_model(), "", {}, {}},
      // "ab" is one token holding two characters: their rewards add up. "é" is one token.
      {&merging_model(), "xab\xc3\xa9", {1, 2, 3, 4}, {1, 5, 4}},
      {&merging_model(), "abab", {1, 2, 3, 4}, {3, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(orvel_local::tokenize(*c.model, c.text).size(), c.expected.size());
    EXPECT_EQ(orvel_local::char_to_token_rewards(*c.model, c.text, c.rewards), c.expected);
  }
  // Rewards are counted against characters and not bytes: "é" is two bytes long but takes exactly
  // one reward. Too few and too many are both refused.
  const std::vector<std::tuple<std::string, std::vector<float>, std::string>> refused = {
      {"ab", {1}, "the text has 2 characters but 1 rewards were given"},
      {"\xc3\xa9", {1, 2}, "the text has 1 characters but 2 rewards were given"},
      {"", {1}, "the text has 0 characters but 1 rewards were given"},
  };
  for (const auto& [text, rewards, error] : refused) {
    try {
      orvel_local::char_to_token_rewards(merging_model(), text, rewards);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

// A byte the vocabulary has no token for is left out of the tokens (SmolLM2 lacks 21 bytes): its
// character has no token to reward, and the characters after it still reward their own tokens.
TEST(CharToTokenRewards, ACharacterWithoutATokenRewardsNoOtherToken) {
  static const auto served = [] {
    orvel_engine::TokenizerSpec spec = orvel_engine::Tokenizer::byte_level().spec();
    // Renaming the token at id 4 leaves byte 4 with no token of its own, while the id stays taken
    // and no other id moves.
    spec.tokens[0x04] = "<|unused|>";
    spec.types[0x04] = 3;
    return served_over(orvel_engine::Tokenizer::from_spec(std::move(spec)));
  }();
  // Four characters give three tokens, for a, b and c. The literal is split because \x04 would
  // otherwise take the following b and c as hex digits.
  ASSERT_EQ(orvel_local::tokenize(*served, "a\x04" "bc").size(), 3u);
  // The reward 2 belongs to the character without a token and is dropped. It is not added to a
  // neighbour, and 3 and 4 still reach b and c.
  EXPECT_EQ(orvel_local::char_to_token_rewards(*served, "a\x04" "bc", std::vector<float>{1, 2, 3, 4}),
            (std::vector<float>{1, 3, 4}));
}

// ---- the forward pass -----------------------------------------------------------------------------

TEST(Forward, LogprobsAreTheLogSoftmaxOfTheLogits) {
  Session session;
  session.spawn("m");
  const ServedModel& tiny = session.served("m");
  const std::size_t vocabulary = tiny.loaded.config.vocab_size;
  const auto tokens = orvel_local::chat_prompt(tiny, std::vector<fenmoor::TokenizedTurn>{
                                                         orvel_local::tokenize_turn(tiny, fenmoor::Turn::user("Hi there"))})
                          .tokens;
  auto logprobs = session.forward("m", tokens, fenmoor::PostProcessor::Logprobs);
  auto logits = session.forward("m", tokens, fenmoor::PostProcessor::Logits);
  // Position i scores token i + 1, so n tokens give n - 1 log-probabilities. Logits come for every
  // position, as n rows of vocabulary-sized floats laid end to end.
  ASSERT_EQ(logprobs.size(), tokens.size() - 1);
  ASSERT_EQ(logits.size(), tokens.size() * vocabulary);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const float* row = logits.data() + i * vocabulary;
    // The largest logit is subtracted before exponentiating and added back after the logarithm, so
    // exp() cannot overflow. Two logits of 1000 give a sum of 2 and a normaliser of 1000 + log 2.
    const double top = *std::max_element(row, row + vocabulary);
    double sum = 0;
    for (std::size_t v = 0; v < vocabulary; ++v) sum += std::exp(double(row[v]) - top);
    const double log_normaliser = top + std::log(sum);
    // The last row predicts a token that the input does not contain, so there is nothing to
    // compare it with.
    if (i + 1 < tokens.size()) {
      EXPECT_NEAR(logprobs[i], row[tokens[i + 1]] - log_normaliser, 1e-4) << i;
      EXPECT_TRUE(std::isfinite(logprobs[i]) && logprobs[i] <= 0) << logprobs[i];
    }
  }
  // One token predicts nothing.
  EXPECT_TRUE(session.forward("m", {tokens[0]}, fenmoor::PostProcessor::Logprobs).empty());
  // Every forward pass counts its input: two passes over all the tokens, then one over a single
  // token.
  EXPECT_EQ(answer_as<fenmoor::StatResponse>(session.ask(model_req(fenmoor::GetStatsRequest{"m"}))).num_input_tokens,
            2 * tokens.size() + 1);
}

// ---- completions ----------------------------------------------------------------------------------

class Completions : public ::testing::Test {
 protected:
  void SetUp() override {
    // speller() trains and saves the model on first use, so the first of these tests to run may
    // take much longer than the rest.
    session.spawn("s", "model_registry://" + speller());
    reply = orvel_local::tokenize(session.served("s"), speller_reply);
    // The cases that stop one token short of the reply need at least one token left, so a reply of
    // a single token would make them meaningless.
    ASSERT_GE(reply.size(), 2u);
  }
  Session session;
  std::vector<std::uint32_t> reply;  // the speller's answer to "Hi", in tokens
};

TEST_F(Completions, EndAtTheEndOfTurnAStopSequenceOrTheLength) {
  const ServedModel& served = session.served("s");
  auto text_of = [&](std::size_t count) { return served.loaded.tokenizer->decode(reply.data(), count); };
  const std::uint32_t n = static_cast<std::uint32_t>(reply.size());
  struct Case {
    const char* name;
    fenmoor::GenerateParameters parameters;
    std::string text;
    fenmoor::FinishReason reason;
    std::size_t drawn;
  };
  // With n reply tokens, a natural end draws n + 1, as the end token counts. A cap of n is reached
  // before that token is drawn, so the text is whole but the reason is length. A stop sequence is
  // cut from the text: "help" ending in "lp" leaves "he".
  const std::vector<Case> cases = {
      {"end of turn", greedy(), "help!", fenmoor::FinishReason::stop, n + 1},
      {"stop sequence", greedy(std::nullopt, {"xyz", "lp"}), "he", fenmoor::FinishReason::stop,
       tokens_until(served, reply, "lp")},
      {"stop sequence is the whole text", greedy(std::nullopt, {"help!"}), "", fenmoor::FinishReason::stop, n},
      {"empty stop sequences are ignored", greedy(std::nullopt, {""}), "help!", fenmoor::FinishReason::stop, n + 1},
      {"max tokens", greedy(n - 1), text_of(n - 1), fenmoor::FinishReason::length, n - 1},
      {"max tokens just the reply", greedy(n), "help!", fenmoor::FinishReason::length, n},
      {"no tokens", greedy(0), "", fenmoor::FinishReason::length, 0},
      {"enough tokens", greedy(n + 1), "help!", fenmoor::FinishReason::stop, n + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto completion = session.chat(chat_of("s", "Hi", c.parameters));
    EXPECT_EQ(completion.completion, c.text);
    EXPECT_EQ(completion.finish_reason, c.reason);
    // Asserted before the usage is read, since a missing one must end the test and not be
    // dereferenced.
    ASSERT_TRUE(completion.usage.has_value());
    EXPECT_EQ(completion.usage->completion_tokens, c.drawn);
  }
}

// The sequence ends when it fills the positions the spawn allows; a prompt that fills them is refused.
TEST_F(Completions, EndWhenTheSpawnsCapacityIsFull) {
  auto prompt_of = [&](std::string question) {
    return orvel_local::chat_prompt(session.served("s"), std::vector<fenmoor::TokenizedTurn>{orvel_local::tokenize_turn(
                                                              session.served("s"), fenmoor::Turn::user(std::move(question)))})
        .tokens;
  };
  const auto prompt = prompt_of("Hi"), longer = prompt_of("Hi there");
  ASSERT_GT(longer.size(), prompt.size());
  // One position more than the prompt for "Hi", so exactly one token can be drawn after it. The
  // longer prompt has at least this many tokens and so leaves no room.
  const auto capacity = static_cast<std::uint32_t>(prompt.size() + 1);
  fenmoor::Spawn short_cache = spawn_of("k", "model_registry://" + speller());
  short_cache.kv_cache_len = capacity;
  ASSERT_EQ(session.ask(short_cache), unit_ok);
  fenmoor::Spawn short_sequences = spawn_of("q", "model_registry://" + speller());
  // Here the sequence limit is the small one and the cache is large; for "k" above it is the cache
  // length that is small. The identical results for both tags show that the tightest limit
  // decides.
  short_sequences.max_seqlen_inf = capacity;
  short_sequences.kv_cache_len = 4096;
  ASSERT_EQ(session.ask(short_sequences), unit_ok);
  for (const char* tag : {"k", "q"}) {
    SCOPED_TRACE(tag);
    auto completion = session.chat(chat_of(tag, "Hi", greedy()));
    EXPECT_EQ(completion.finish_reason, fenmoor::FinishReason::length);
    // A reply cut short by a full cache ends like one cut by max tokens: reason length, and the
    // one drawn token as its text.
    EXPECT_EQ(completion.completion, session.served("s").loaded.tokenizer->decode(reply.data(), 1));
    EXPECT_EQ(completion.usage->completion_tokens, 1u);
    EXPECT_EQ(error_of(session.ask(model_req(chat_of(tag, "Hi there", greedy())))),
              "the prompt of " + std::to_string(longer.size()) + " tokens leaves no room in the " +
                  std::to_string(capacity) + " positions model \"" + tag +
                  "\" may fill (its kv_cache_len, max_seqlen_inf and context length)");
  }
}

// Each of the chat format's stop tokens ends the reply and is counted as drawn, but is not in it.
TEST_F(Completions, EveryStopTokenEndsTheReplyWithoutJoiningIt) {
  const ServedModel& served = session.served("s");
  ASSERT_EQ(served.chat.stop_tokens(),
            (std::vector<std::uint32_t>{special(served, "<|im_end|>"), special(served, "<|endoftext|>")}));
  // Asked for tokens instead of text, the answer leaves out the end token too, yet the usage still
  // counts it.
  auto chat = answer_as<fenmoor::TokenCreateResponse>(session.ask(model_req(fenmoor::RecipeTokenizedChatRequest{
      "s", {orvel_local::tokenize_turn(served, fenmoor::Turn::user("Hi"))}, greedy(), false})));
  EXPECT_EQ(chat.data, reply);
  EXPECT_EQ(chat.finish_reason, fenmoor::FinishReason::stop);
  EXPECT_EQ(chat.usage->completion_tokens, reply.size() + 1);

  // A GenerateRequest is plain text and gets no chat turns around it. The speller learned to end
  // this prompt with <|endoftext|>, which exercises the second stop token.
  auto plain = answer_as<fenmoor::GenerateResponse>(
      session.ask(fenmoor::GenerateRequest{"Once", "s", greedy(), false, std::nullopt}));
  EXPECT_EQ(plain.completion, " upon");
  EXPECT_EQ(plain.finish_reason, fenmoor::FinishReason::stop);
  EXPECT_EQ(plain.usage->completion_tokens, orvel_local::tokenize(served, " upon").size() + 1);
  // The prompt count includes the format's opening tokens, which the service adds ahead of the
  // text.
  EXPECT_EQ(plain.usage->prompt_tokens, served.chat.begin().size() + orvel_local::tokenize(served, "Once").size());
}

TEST_F(Completions, TimingsAreMeasured) {
  auto full = session.chat(chat_of("s", "Hi", greedy()));
  ASSERT_TRUE(full.timings.has_value());
  EXPECT_TRUE(full.timings->tbt.has_value());  // more than one token drawn
  // tbt needs more than one drawn token, so caps of 0 and 1 leave it out while the timings
  // themselves are still present.
  for (std::uint32_t max_tokens : {0u, 1u}) {
    auto short_one = session.chat(chat_of("s", "Hi", greedy(max_tokens)));
    ASSERT_TRUE(short_one.timings.has_value());
    EXPECT_FALSE(short_one.timings->tbt.has_value()) << max_tokens;
  }
}

TEST(Completion, DefaultCapEndsARunaway) {
  Session session;
  session.spawn("m");
  // This relies on the untrained model not choosing a stop token for this prompt: with no cap in
  // the request, only the service's default can then end the reply.
  auto completion = session.chat(chat_of("m", "Hi", greedy()));
  EXPECT_EQ(completion.finish_reason, fenmoor::FinishReason::length);
  EXPECT_EQ(completion.usage->completion_tokens, orvel_local::default_max_tokens);
}

TEST(Completion, SameSeedSameTextAndTopPNarrowsTheChoice) {
  Session session;
  session.spawn("a");
  session.spawn("b");
  fenmoor::GenerateParameters sampled;
  sampled.max_num_tokens = 24;
  // The tag seeds a model's draws.
  EXPECT_NE(session.chat(chat_of("a", "Tell me", sampled)).completion,
            session.chat(chat_of("b", "Tell me", sampled)).completion);
  // A tiny top_p keeps only the most likely token: the greedy text, whatever the draw.
  const std::string greedy_text = session.chat(chat_of("a", "Tell me", greedy(24))).completion;
  auto narrow = sampled;
  narrow.top_p = 1e-6f;
  // Run twice because the model's generator moves on between requests. The text must stay the
  // greedy one even though the draws differ.
  EXPECT_EQ(session.chat(chat_of("a", "Tell me", narrow)).completion, greedy_text);
  EXPECT_EQ(session.chat(chat_of("a", "Tell me", narrow)).completion, greedy_text);
}

TEST(Completion, RefusesSettingsBelowZero) {
  Session session;
  session.spawn("m");
  struct Case {
    float temperature, top_p;
    std::string error;
  };
  // The NaN case needs a check of its own kind: every ordered comparison with NaN is false, so a
  // plain test for "below 0" would let it pass.
  for (const auto& c : {Case{-1.0f, 1.0f, "temperature must be a number of at least 0, not -1.000000"},
                        Case{1.0f, -0.5f, "top_p must be a number of at least 0, not -0.500000"},
                        Case{std::nanf(""), 1.0f, "temperature must be a number of at least 0, not nan"}}) {
    fenmoor::GenerateParameters parameters;
    parameters.temperature = c.temperature;
    parameters.top_p = c.top_p;
    EXPECT_EQ(error_of(session.ask(model_req(chat_of("m", "Hi", parameters)))), c.error);
  }
  // Still equal to a default StatResponse: the refusals came before any prompt token was counted.
  EXPECT_EQ(answer_as<fenmoor::StatResponse>(session.ask(model_req(fenmoor::GetStatsRequest{"m"}))),
            fenmoor::StatResponse{});
}

// ---- saved models and the catalogue ---------------------------------------------------------------

std::string read_text(const fs::path& path) {
  // A missing file reads as an empty text instead of throwing, so an expectation on the contents
  // fails and shows the difference.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t entries_in(const fs::path& directory) {
  // Counts the direct entries, hidden ones included, which is how the tests notice temporary
  // folders left behind. A directory that does not exist throws.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(Store, SavesAreSwappedIntoPlaceWhole) {
  TempDir home;
  orvel_local::Store store(home.path());
  const fs::path models = home.path() / "models";
  // save() hands the callback a folder to fill, and what it wrote appears under models/tuned once
  // the call has returned.
  store.save("tuned",
             [](const fs::path& folder) { orvel_engine::write_durably((folder / "a.txt").string(), "one"); });
  EXPECT_EQ(store.path_of("tuned"), models / "tuned");
  EXPECT_EQ(read_text(models / "tuned" / "a.txt"), "one");

  // Saving again replaces the whole folder and leaves nothing hidden behind.
  store.save("tuned",
             [](const fs::path& folder) { orvel_engine::write_durably((folder / "b.txt").string(), "two"); });
  EXPECT_FALSE(fs::exists(models / "tuned" / "a.txt"));
  EXPECT_EQ(read_text(models / "tuned" / "b.txt"), "two");
  // The count includes hidden entries, so one entry means that both the replaced folder and the
  // temporary one are gone.
  EXPECT_EQ(entries_in(models), 1u);

  // A save that fails while writing leaves the one before it as it was.
  EXPECT_THROW(store.save("tuned",
                          [](const fs::path& folder) {
                            // This file is already written when the failure comes, so the test
                            // covers a half-filled folder and not just an empty one.
                            orvel_engine::write_durably((folder / "c.txt").string(), "three");
                            throw std::runtime_error("disk full");
                          }),
               std::runtime_error);
  EXPECT_EQ(read_text(models / "tuned" / "b.txt"), "two");
  EXPECT_EQ(entries_in(models), 1u);
  // write_durably does not create missing parent folders: it throws, and the caller has to make
  // them first.
  EXPECT_THROW(orvel_engine::write_durably((home.path() / "missing" / "file").string(), "x"), std::runtime_error);
}

TEST(Store, LeftoversOfInterruptedSavesAreRemoved) {
  TempDir home;
  orvel_local::Store store(home.path());
  EXPECT_EQ(store.remove_leftovers(), 0u);  // no models folder yet
  const fs::path models = home.path() / "models";
  fs::create_directories(models / ".tuned.tmp-12-0");
  // A leftover with something inside it, so removal has to go through the whole folder.
  fs::create_directories(models / ".other.tmp-9-3" / "inside");
  fs::create_directories(models / ".kept");
  fs::create_directories(models / "tuned.tmp-1-1");  // not hidden: a save with an odd name
  // A leftover needs both the leading dot and the .tmp- part in its name. ".kept" lacks the second
  // and "tuned.tmp-1-1" the first, so those two stay.
  EXPECT_EQ(store.remove_leftovers(), 2u);
  EXPECT_EQ(entries_in(models), 2u);
  EXPECT_TRUE(fs::exists(models / ".kept"));
  EXPECT_TRUE(fs::exists(models / "tuned.tmp-1-1"));
}

TEST(Store, RefusesNamesThatCouldLeaveTheDirectoryOrHide) {
  TempDir home;
  orvel_local::Store store(home.path());
  // Refused are the empty name, both kinds of slash, a leading dot, ".." anywhere in the name, and
  // a NUL byte, which would cut the path short in system calls that end at NUL.
  const std::vector<std::string> names = {"", "..", "../x", "a/b", "a\\b", ".hidden", "x..y", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(orvel_local::Store::valid_name(name));
    bool written = false;
    EXPECT_THROW(store.save(name, [&](const fs::path&) { written = true; }), std::invalid_argument);
    // The name is checked before anything is written, so the callback must not have run.
    EXPECT_FALSE(written);
    EXPECT_THROW(store.path_of(name), std::invalid_argument);
  }
  // Single dots, dashes and underscores inside a name are allowed.
  EXPECT_TRUE(orvel_local::Store::valid_name("my-model_v2.1"));
  EXPECT_FALSE(fs::exists(home.path() / "models" / "b"));
  // This is where "../x" would have landed, one level above the models folder.
  EXPECT_FALSE(fs::exists(home.path() / "x"));
}

TEST(Store, WithoutAHomeSavingFails) {
  // Braces are needed: with parentheses this line would declare a function named store. An empty
  // path stands for having no home.
  orvel_local::Store store{fs::path()};
  bool written = false;
  try {
    store.save("any", [&](const fs::path&) { written = true; });
    ADD_FAILURE() << "saved without a home";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "orvel-local has no home directory for saves (--home DIR)");
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(store.remove_leftovers(), 0u);

  // Handlers without a home refuse saves, and a save's name is no model to them.
  auto options = std::make_shared<orvel_local::ServiceOptions>();
  // The options are built from scratch because service_options() would fill in the shared home.
  // The catalogue gets an empty home as well.
  options->catalog = catalog_over(fs::path());
  Session session(options);
  session.spawn("m");
  EXPECT_EQ(error_of(session.ask(fenmoor::Save{"model_name://any", "m", true, std::nullopt, std::nullopt})),
            "orvel-local has no home directory for saves (--home DIR)");
  // The speller does exist in the shared home, but neither these options nor their catalogue point
  // there, so its name is unknown here.
  EXPECT_TRUE(error_of(session.ask(spawn_of("s", "model_registry://" + speller())))
                  .starts_with("orvel-local has no model \"speller\""));
}

// orvel-tiny's weights come from the catalogue's seed alone.
TEST(Catalog, OrvelTinyFollowsTheSeed) {
  // Runs the same words through a new session over the given catalogue. Tokenizing and scoring
  // happen in the same session, so the ids fit the model they are fed to.
  auto logprobs_with = [](std::shared_ptr<orvel_local::Catalog> catalog, const std::string& tag) {
    auto options = service_options();
    options->catalog = std::move(catalog);
    Session session(options);
    session.spawn(tag);
    return session.forward(tag, session.tokenize(tag, "The same words"), fenmoor::PostProcessor::Logprobs);
  };
  const auto first = logprobs_with(catalog_over({}, 5), "a");
  // The tag differs on purpose: it changes what a model draws when sampling but must not change
  // its weights, so the log-probabilities have to be equal to the last bit.
  EXPECT_EQ(logprobs_with(catalog_over({}, 5), "b"), first);
  EXPECT_NE(logprobs_with(catalog_over({}, 6), "a"), first);

  auto names = shared_home().catalog->names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "orvel-tiny"), names.end());
  speller();
  EXPECT_EQ(std::find(names.begin(), names.end(), "speller"), names.end());  // saves are not listed
}

// A save is looked up before the names the catalogue knows: one named orvel-tiny replaces it.
TEST(Catalog, ASaveComesBeforeABuiltInName) {
  Session with_speller;
  with_speller.spawn("speller", "model_registry://" + speller());
  TempDir home;
  auto options = service_options();
  options->home = home.path();
  options->catalog = catalog_over(home.path());
  Session session(options);
  // Spawned before the copy below, while the name still means the built-in model. After the copy
  // the very same path gives the save, so the order of these steps is the test.
  session.spawn("fresh");
  // fs::copy creates the target folder but not its parents, so models must exist first.
  fs::create_directories(home.path() / "models");
  fs::copy(shared_home().home.path() / "models" / speller(), home.path() / "models" / "orvel-tiny",
           fs::copy_options::recursive);
  session.spawn("shadowed");
  // The tokens can be used for all three models because the speller was trained from orvel-tiny
  // and kept its tokenizer.
  const auto tokens = session.tokenize("fresh", "Some words");
  EXPECT_EQ(session.forward("shadowed", tokens, fenmoor::PostProcessor::Logprobs),
            with_speller.forward("speller", tokens, fenmoor::PostProcessor::Logprobs));
  EXPECT_NE(session.forward("shadowed", tokens, fenmoor::PostProcessor::Logprobs),
            session.forward("fresh", tokens, fenmoor::PostProcessor::Logprobs));
  // The description travels with the saved folder, so it is the same from either home although the
  // name differs.
  EXPECT_EQ(session.handlers.models().at("shadowed").description, with_speller.handlers.models().at("speller").description);
}

TEST(Catalog, FoldersThatAreNoModelAreRefusedByName) {
  TempDir home;
  auto options = service_options();
  options->home = home.path();
  options->catalog = catalog_over(home.path());
  Session session(options);
  session.spawn("m");
  // A real save is made first and then damaged, so everything about the folder is right except the
  // length of its weights file.
  ASSERT_TRUE(session.ask(fenmoor::Save{"cut", "m", true, std::nullopt, std::nullopt}).is_ok());
  const fs::path cut = home.path() / "models" / "cut" / "model.safetensors";
  fs::resize_file(cut, fs::file_size(cut) / 2);
  fs::create_directories(home.path() / "models" / "junk");
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the spawn below reads the folder.
  std::ofstream(home.path() / "models" / "junk" / "config.json") << "not json";
  for (auto [name, named] : {std::pair{"cut", "cut/model.safetensors: "}, std::pair{"junk", "junk: "}}) {
    SCOPED_TRACE(name);
    const std::string error = error_of(session.ask(spawn_of(name, std::string("model_registry://") + name)));
    EXPECT_NE(error.find(named), std::string::npos) << error;
  }
  // A failed spawn leaves nothing behind: its tag is not live.
  EXPECT_EQ(session.handlers.live_tags(), std::vector<std::string>{"m"});
}

// Only the folders under home/models are saves: a name cannot reach past them, nor a hidden one.
TEST(Catalog, NamesReachNoFolderButTheSaves) {
  TempDir home;
  // A folder that does load is copied to each place. If a name reached one of them, the spawn
  // would succeed, so a refusal cannot come from a broken model.
  const fs::path save = shared_home().home.path() / "models" / speller();
  fs::create_directories(home.path() / "models");
  for (const char* place : {"escaped", "models/.hidden", "models/visible"})
    fs::copy(save, home.path() / place, fs::copy_options::recursive);
  auto options = service_options();
  options->home = home.path();
  options->catalog = catalog_over(home.path());
  Session session(options);
  // The control case: a copy in the proper place spawns, which proves the copies complete.
  session.spawn("visible", "model_registry://visible");
  // Joined to the models folder, each of these would lead to a real copy. The absolute path does
  // so because appending one to a path replaces what came before.
  const std::vector<std::string> names = {"../escaped", ".hidden", "visible/../../escaped", (home.path() / "escaped").string()};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(error_of(session.ask(spawn_of("q", std::string("model_registry://") + name)))
                    .starts_with("orvel-local has no model \"" + name + "\""));
  }
}

// ---- tools ----------------------------------------------------------------------------------------

TEST(Tools, CalculatorEvaluatesArithmetic) {
  // Covers precedence, parentheses, unary minus after an operator and repeated, and left-to-right
  // grouping: 10 - 2 - 3 is 5 and not 11, and 8/4/2 is 1 and not 4.
  const std::vector<std::pair<std::string, double>> values = {
      {"1+2*3", 7}, {"(1+2)*3", 9}, {"-4/2", -2}, {"2*-3", -6}, {"7/2", 3.5}, {" 10 - 2 - 3 ", 5},
      {"8/4/2", 1}, {"--2", 2}, {"1.5*(2+(3-1))", 6},
  };
  for (const auto& [text, value] : values) EXPECT_DOUBLE_EQ(orvel_local::evaluate_arithmetic(text), value) << text;
  // The vector type is spelt out because the list mixes literals with a std::string. Three hundred
  // opened parentheses must end in the same exception as any other malformed text.
  for (std::string bad : std::vector<std::string>{"1/0", "(1+2", "1+", "", "2 3", "1..2", "()", std::string(300, '(') + "1"}) {
    EXPECT_THROW(orvel_local::evaluate_arithmetic(bad), std::invalid_argument) << bad;
  }
  try {
    // The divisor becomes zero only once the parentheses are worked out, so looking for a literal
    // 0 after the slash would miss it.
    orvel_local::evaluate_arithmetic("4/(2-2)");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("division by zero"), std::string::npos) << e.what();
  }
}

TEST(Tools, FindsTheArithmeticInAQuestionAndAnswers) {
  // The words before the expression and the "? Thanks." after it are dropped, along with the
  // spaces around it, while the spaces inside stay.
  EXPECT_EQ(orvel_local::find_arithmetic("What is (2 + 3) * 4? Thanks."), "(2 + 3) * 4");
  EXPECT_EQ(orvel_local::find_arithmetic("no numbers here."), "");
  EXPECT_EQ(orvel_local::format_number(14), "14");
  EXPECT_EQ(orvel_local::format_number(-2.25), "-2.25");
  // Negative zero prints without its sign.
  EXPECT_EQ(orvel_local::format_number(-0.0), "0");

  auto calculator = orvel_local::call_tool("tool://calculator", "What is (2 + 3) * 4?");
  EXPECT_EQ(calculator.name, "calculator");
  EXPECT_EQ(calculator.argument, "(2 + 3) * 4");
  EXPECT_EQ(calculator.result, "20");
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(orvel_local::call_tool("tool://calculator", "6/0 please").result.rfind("error: division by zero", 0), 0u);
  // A tool that cannot answer returns its error as the result text and does not throw, so a thread
  // can carry it like any other tool result.
  EXPECT_EQ(orvel_local::call_tool("tool://calculator", "hello").result, "error: no arithmetic in the question");
  auto echo = orvel_local::call_tool("tool://echo", "say this");
  EXPECT_EQ(echo.result, "say this");
  EXPECT_FALSE(orvel_local::known_tool("tool://weather"));
}

// ---- recording ------------------------------------------------------------------------------------

TEST(Recorder, WritesOneJsonLinePerRequestWithTheKeyRedacted) {
  fenmoor::Spawn spawn;
  spawn.model_tag = "m";
  spawn.model_path = "oai://gpt-4o";
  spawn.api_key = "sk-secret";
  auto line = orvel_local::recorded_line("0f0e", 3, true, spawn);
  // The whole line is searched, not just the api_key field, so the key may not turn up anywhere
  // else in the record either.
  EXPECT_EQ(line.find("sk-secret"), std::string::npos);
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["session"], "0f0e");
  EXPECT_EQ(json["id"], 3);
  EXPECT_EQ(json["stream"], true);
  EXPECT_EQ(json["request"]["Spawn"]["api_key"], "<redacted>");
  EXPECT_EQ(json["request"]["Spawn"]["model_path"], "oai://gpt-4o");

  spawn.api_key.reset();
  // Without a key the field is null and not the redaction mark, so a record still tells whether a
  // key was sent.
  EXPECT_TRUE(nlohmann::json::parse(orvel_local::recorded_line("s", 0, false, spawn))["request"]["Spawn"]["api_key"].is_null());

  TempDir dir;
  const auto file = dir.path() / "requests.jsonl";
  {
    // The inner block destroys the recorder before the file is opened for reading, so nothing it
    // wrote can still be waiting in a buffer.
    orvel_local::Recorder recorder(file);
    recorder.record("s", 1, false, fenmoor::Request(fenmoor::Signals::DeallocAll));
    recorder.record("s", 2, false, fenmoor::Request(fenmoor::Signals::Exit));
  }
  std::ifstream in(file);
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  // A third read must fail: two requests make exactly two lines.
  EXPECT_FALSE(std::getline(in, rest));
  // A braced pair whose first element is a string becomes an object member in nlohmann::json, so
  // this is {"Signals": "DeallocAll"} and not an array.
  EXPECT_EQ(nlohmann::json::parse(first)["request"], nlohmann::json({{"Signals", "DeallocAll"}}));
  EXPECT_EQ(nlohmann::json::parse(second)["id"], 2);
  // The recorder opens its file when constructed and does not create the folder, so a bad path
  // fails at once and not at the first request.
  EXPECT_THROW(orvel_local::Recorder(dir.path() / "missing" / "file"), std::runtime_error);
}

// ---- handlers -------------------------------------------------------------------------------------

class HandlersTest : public ::testing::Test {
 protected:
  // Kept as a member so that a test can open a second session over the same options.
  std::shared_ptr<orvel_local::ServiceOptions> options = service_options();
  std::unique_ptr<Session> session;

  // Every test gets its own session, so tags and counters start empty, while the catalogue and
  // home are shared with the other tests.
  void SetUp() override { session = std::make_unique<Session>(options); }
  ResponseResult ask(const fenmoor::Request& request) { return session->ask(request); }
  void spawn(std::string tag, std::string path = tiny_path, bool scalar_head = false) {
    session->spawn(std::move(tag), std::move(path), scalar_head);
  }
  const ServedModel& served(const std::string& tag) { return session->served(tag); }
};

TEST_F(HandlersTest, SpawnStreamsGrowingProgressThenResult) {
  const std::string saved = "model_registry://" + speller();
  std::vector<ResponseResult> items;
  // Gathers the streamed items in order. answer_stream has delivered them all by the time it
  // returns, as the tests read the list straight after.
  auto collect = [&](ResponseResult item) { items.push_back(std::move(item)); };
  // A save is read tensor by tensor.
  session->handlers.answer_stream(spawn_of("m", saved), collect);
  // At least two progress items and the final result. Fewer would mean that the save was reported
  // as a single step.
  ASSERT_GE(items.size(), 3u);
  std::uint64_t last = 0, total = 0;
  // Every item but the last is progress. It starts at 1 or more, may repeat a value but must not
  // fall, and ends at its total.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& progress = answer_as<fenmoor::ProgressResponse>(items[i]);
    EXPECT_GE(progress.current, i == 0 ? 1 : last);
    total = progress.total;
    last = progress.current;
  }
  EXPECT_EQ(last, total);
  EXPECT_GT(total, 1u);
  EXPECT_EQ(items.back(), unit_ok);

  // orvel-tiny is made at once: done in one step.
  items.clear();
  session->handlers.answer_stream(spawn_of("t"), collect);
  ASSERT_EQ(items.size(), 2u);
  const auto& made = answer_as<fenmoor::ProgressResponse>(items[0]);
  EXPECT_EQ(made.current, made.total);
  EXPECT_EQ(items.back(), unit_ok);
  EXPECT_EQ(answer_as<fenmoor::ActiveModelsResponse>(ask(general_req(fenmoor::SpawnedModelsRequest{}))).spawned_models,
            (std::vector<std::string>{"m", "t"}));

  // A failing spawn streams just its error.
  items.clear();
  // "m" is live from the first stream, so this spawn is refused before any loading: one item and
  // no progress ahead of it.
  session->handlers.answer_stream(spawn_of("m", saved), collect);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(error_of(items[0]), "a model with tag \"m\" is already live in this session");
}

TEST_F(HandlersTest, ErrorsNameWhatIsWrong) {
  spawn("m");
  const std::uint32_t vocabulary = served("m").loaded.config.vocab_size;
  // The context length comes from the live model, so the too-long request below stays exactly one
  // token over the limit if the model's size changes.
  const std::uint32_t context = session->handlers.models().at("m").model->context_length();
  const std::string outside = std::to_string(vocabulary);
  fenmoor::Spawn keyless = spawn_of("p", "oai://gpt-4o");
  fenmoor::Spawn pathless = spawn_of("q");
  pathless.model_path.reset();
  auto serves = [](std::string path) {
    return "orvel-local cannot spawn \"" + path +
           "\": it serves model_registry://NAME, model_name://NAME and outside-provider URIs";
  };
  fenmoor::Forward score{"m", {1, 2}, {}, fenmoor::PostProcessor::Score, std::nullopt};
  // The image sits at position 2, and two tokens have only the positions 0 and 1, so this is the
  // first position that must be refused.
  fenmoor::Forward late_image{"m", {1, 2}, {{2, {0, 0, 0, 0}}}, fenmoor::PostProcessor::Logprobs, std::nullopt};
  fenmoor::Forward too_long{"m", std::vector<std::uint32_t>(context + 1, 1), {}, fenmoor::PostProcessor::Logprobs,
                            std::nullopt};
  // Full messages are compared, so their wording is part of what clients see and a change to it
  // needs a change here. The first case shows that the tag is checked before the path: "other" is
  // no model either, but the error is about "m".
  const std::vector<std::pair<fenmoor::Request, std::string>> cases = {
      {spawn_of("m", "model_registry://other"), "a model with tag \"m\" is already live in this session"},
      {model_req(fenmoor::TokenizeRequest{"ghost", "x"}), "no model with tag \"ghost\" is live in this session"},
      {fenmoor::DeallocModelRequest{"ghost"}, "no model with tag \"ghost\" is live in this session"},
      {model_req(fenmoor::GetStatsRequest{"ghost"}), "no model with tag \"ghost\" is live in this session"},
      {general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "2+2", {"tool://weather"})}),
       "unknown tool URI \"tool://weather\"; orvel-local knows tool://echo and tool://calculator"},
      {score, "model \"m\" has no scalar head: spawn it with override_with_scalar_head to score"},
      {late_image, "image token position 2 is past the 2 tokens"},
      {too_long, std::to_string(context + 1) + " tokens are more than the " + std::to_string(context) +
                     " positions of model \"m\""},
      {fenmoor::Forward{"m", {1, vocabulary}, {}, fenmoor::PostProcessor::Logits, std::nullopt},
       "token " + outside + " at position 1 is outside the vocabulary of " + outside + " tokens"},
      {keyless, "spawning oai://gpt-4o needs an API key for openai; none was sent"},
      {pathless, "the spawn of \"q\" names no model_path"},
      {spawn_of("q", "model_registry://"), serves("model_registry://")},
      {spawn_of("q", "model_name://"), serves("model_name://")},
      {spawn_of("q", "model_registry://file://x"), serves("model_registry://file://x")},
      {spawn_of("q", "file:///models/llama"), serves("file:///models/llama")},
      {model_req(fenmoor::DetokenizeRequest{"m", {vocabulary}}),
       "token " + outside + " at position 0 is outside the vocabulary of " + outside + " tokens"},
      {fenmoor::TokenCreate{"m", {}, greedy(), std::nullopt, {}, {}, false}, "the prompt is empty"},
      {fenmoor::TokenCreate{"m", {1, vocabulary}, greedy(), std::nullopt, {}, {}, false},
       "token " + outside + " at position 1 is outside the vocabulary of " + outside + " tokens"},
      {model_req(fenmoor::CharToTokenRewardsRequest{"m", "abc", {1}}), "the text has 3 characters but 1 rewards were given"},
      {fenmoor::EmbeddingRequest{"m", fenmoor::TokensOrString(std::string("x")), std::nullopt},
       "orvel-local does not serve EmbeddingRequest requests yet"},
      {fenmoor::SerializedPythonRequest{R"({"type":"Other"})"},
       R"(orvel-local serves the SerializedPython request {"type":"GetLogs"} only, not {"type":"Other"})"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(fenmoor::debug_text(request));
    // Refusals come back as error results and not as exceptions, so a single handler serves all
    // the kinds of request in the table.
    EXPECT_EQ(error_of(ask(request)), expected);
  }
  // An unknown name lists what is served.
  for (auto [path, name] : {std::pair{"model_registry://no-such-model", "no-such-model"}, std::pair{"../etc", "../etc"},
                            std::pair{"model_name://.hidden", ".hidden"}, std::pair{"/models/llama", "/models/llama"}}) {
    // A path without a scheme, even "../etc" or an absolute one, is treated as a model name and
    // refused as unknown. The error then lists what could have been asked for.
    const std::string unknown = error_of(ask(spawn_of("q", path)));
    EXPECT_TRUE(unknown.starts_with("orvel-local has no model \"" + std::string(name) + "\"; it serves ")) << unknown;
    EXPECT_NE(unknown.find("orvel-tiny"), std::string::npos) << unknown;
  }
  // Nothing was spawned or counted by the refusals.
  EXPECT_EQ(answer_as<fenmoor::ActiveModelsResponse>(ask(general_req(fenmoor::SpawnedModelsRequest{}))).spawned_models,
            std::vector<std::string>{"m"});
  // No request above got as far as the model, so its counters still equal a default response.
  EXPECT_EQ(answer_as<fenmoor::StatResponse>(ask(model_req(fenmoor::GetStatsRequest{"m"}))), fenmoor::StatResponse{});
}

TEST_F(HandlersTest, OutsideProviderWithAKeyGetsAStandIn) {
  fenmoor::Spawn spawn = spawn_of("p", "oai://gpt-4o");
  // The same path without a key is refused in ErrorsNameWhatIsWrong; with one the spawn succeeds,
  // and orvel-tiny answers under the outside model's tag.
  spawn.api_key = "sk-test";
  EXPECT_EQ(ask(spawn), unit_ok);
  EXPECT_EQ(session->handlers.models().at("p").description, "local stand-in for openai model gpt-4o: orvel-tiny");
  auto completion = session->chat(chat_of("p", "Hi"));
  EXPECT_GT(completion.usage->completion_tokens, 0u);
}

TEST_F(HandlersTest, ScalarHeadFollowsTheSpawn) {
  spawn("plain");
  spawn("critic", tiny_path, true);
  EXPECT_FALSE(answer_as<fenmoor::ModelInfoResponse>(ask(model_req(fenmoor::GetModelInfoRequest{"plain"}))).scalar_head);
  EXPECT_TRUE(answer_as<fenmoor::ModelInfoResponse>(ask(model_req(fenmoor::GetModelInfoRequest{"critic"}))).scalar_head);

  // Both models share orvel-tiny's tokenizer, so tokens taken from "critic" can be fed to "plain"
  // as well.
  const auto tokens = session->tokenize("critic", "ok then");
  // The head starts at zero; the language model is the same as without it.
  EXPECT_EQ(session->forward("critic", tokens, fenmoor::PostProcessor::Score), std::vector<float>(tokens.size(), 0.0f));
  // Compared exactly and not within a tolerance: adding a scalar head must not alter the language
  // model's output at all.
  EXPECT_EQ(session->forward("critic", tokens, fenmoor::PostProcessor::Logprobs),
            session->forward("plain", tokens, fenmoor::PostProcessor::Logprobs));
  EXPECT_EQ(session->forward("critic", tokens, fenmoor::PostProcessor::Logits).size(),
            tokens.size() * served("critic").loaded.config.vocab_size);
  // Three passes went through "critic": Score, Logprobs and Logits. The pass through "plain"
  // counts for that tag, and tokenizing counts for neither.
  EXPECT_EQ(answer_as<fenmoor::StatResponse>(ask(model_req(fenmoor::GetStatsRequest{"critic"}))).num_input_tokens,
            3 * tokens.size());
}

TEST_F(HandlersTest, SameSpawnSameRequestSameCompletionInAnotherSession) {
  spawn("m");
  auto first = session->chat(chat_of("m", "Tell me about bread."));
  auto second = session->chat(chat_of("m", "Tell me about bread."));

  // A new session with the same options and tag starts the generator afresh, so its first sampled
  // reply must equal the first one here.
  Session other(options);
  other.spawn("m");
  auto again = other.chat(chat_of("m", "Tell me about bread."));
  EXPECT_EQ(again.completion, first.completion);
  EXPECT_NE(second.completion, first.completion);  // the model's generator moves on between requests

  ASSERT_TRUE(first.usage.has_value() && first.timings.has_value());
  const auto prompt_tokens = orvel_local::chat_prompt(served("m"), std::vector<fenmoor::TokenizedTurn>{
      orvel_local::tokenize_turn(served("m"), fenmoor::Turn::user("Tell me about bread."))}).tokens.size();
  EXPECT_EQ(first.usage->prompt_tokens, prompt_tokens);
  EXPECT_LE(first.usage->completion_tokens, 40u);
  auto stats = answer_as<fenmoor::StatResponse>(ask(model_req(fenmoor::GetStatsRequest{"m"})));
  // Only this session's two chats are counted: the other session has a model of its own behind the
  // same tag.
  EXPECT_EQ(stats.num_input_tokens, 2u * prompt_tokens);
  EXPECT_EQ(stats.num_output_tokens, first.usage->completion_tokens + second.usage->completion_tokens);
  EXPECT_EQ(stats.num_trained_tokens, 0u);
}

TEST_F(HandlersTest, EveryGenerationRequestAnswersInItsOwnForm) {
  spawn("m");
  const ServedModel& tiny = served("m");
  const auto params = greedy(12);

  // A GenerateRequest puts the opening tokens ahead of its text by itself. TokenCreate is given
  // its prompt as tokens, so they are added here to make the two requests equal.
  const auto prompt = join(tiny.chat.begin(), orvel_local::tokenize(tiny, "Once upon"));
  auto created =
      answer_as<fenmoor::GenerateResponse>(ask(fenmoor::GenerateRequest{"Once upon", "m", params, false, std::nullopt}));
  EXPECT_EQ(created.usage->prompt_tokens, prompt.size());
  fenmoor::TokenCreate token_create{"m", prompt, params, std::nullopt, {}, {}, false};
  auto tokens = answer_as<fenmoor::TokenCreateResponse>(ask(token_create));
  EXPECT_EQ(answer_as<std::string>(ask(model_req(fenmoor::DetokenizeRequest{"m", tokens.data}))), created.completion);
  // The comparison adds 1 when the reply ended at a stop token, which is counted as drawn but left
  // out of the data.
  EXPECT_EQ(tokens.usage->completion_tokens, tokens.data.size() + (tokens.finish_reason == fenmoor::FinishReason::stop));
  // Greedy takes the most likely token.
  ASSERT_FALSE(tokens.data.empty());
  const auto logits = session->forward("m", prompt, fenmoor::PostProcessor::Logits);
  const std::size_t vocabulary = tiny.loaded.config.vocab_size;
  // The row of the last prompt token holds the prediction for the first drawn one. With p prompt
  // tokens it starts at (p - 1) * vocabulary.
  const auto last_row = logits.begin() + (prompt.size() - 1) * vocabulary;
  EXPECT_EQ(tokens.data[0], static_cast<std::uint32_t>(std::max_element(last_row, last_row + vocabulary) - last_row));

  fenmoor::RecipeTokenizedChatRequest tokenized{"m", {{"user", orvel_local::tokenize(tiny, "Hi"), {}, {}}}, params, false};
  auto chat_tokens = answer_as<fenmoor::TokenCreateResponse>(ask(model_req(tokenized)));
  auto streamed = chat_of("m", "Hi", params);
  // Asked through answer(), a request marked as streaming still returns one whole reply, the same
  // as the others.
  streamed.stream = true;
  auto chat = session->chat(streamed);
  EXPECT_EQ(chat.completion, orvel_local::detokenize(tiny, chat_tokens.data));
  // With no tools offered, the thread is the question and one ordinary reply, so its second turn
  // must match the chat's completion.
  auto thread =
      answer_as<std::vector<fenmoor::Turn>>(ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "Hi", params)})));
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1], fenmoor::Turn::assistant(chat.completion));
}

// start() queues a completion and answers it from the model's batcher thread; anything else it
// leaves alone. Completions started together draw what each draws alone.
TEST_F(HandlersTest, StartAnswersCompletionsLater) {
  spawn("m");
  bool called = false;
  // False means that start() did not take the request: the callback will not be called, and the
  // caller has to use answer() instead.
  EXPECT_FALSE(session->handlers.start(model_req(fenmoor::TokenizeRequest{"m", "x"}), [&](ResponseResult) { called = true; }));
  EXPECT_FALSE(called);

  std::optional<ResponseResult> at_once;
  // True only means that the request was taken. One that fails at once gets its error through the
  // callback before start() returns, so a callback must be ready to run inside the call.
  EXPECT_TRUE(session->handlers.start(model_req(chat_of("ghost", "Hi")), [&](ResponseResult r) { at_once = std::move(r); }));
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(error_of(*at_once), "no model with tag \"ghost\" is live in this session");

  const std::vector<std::string> questions = {"Hi", "What is bread?", "Tell me a long story about the sea."};
  // Sized once and never resized, because each callback keeps a reference to this vector and
  // writes to its own promise from another thread.
  std::vector<std::promise<std::pair<ResponseResult, std::thread::id>>> answered(questions.size());
  // All three are started before any is waited for, so the model can work on them together.
  for (std::size_t i = 0; i < questions.size(); ++i) {
    // The index is captured by value: the callback may run after the loop has moved on or ended.
    EXPECT_TRUE(session->handlers.start(model_req(chat_of("m", questions[i], greedy(16))), [&answered, i](ResponseResult r) {
      answered[i].set_value({std::move(r), std::this_thread::get_id()});
    }));
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    SCOPED_TRACE(questions[i]);
    auto [together, thread] = answered[i].get_future().get();
    // The answer arrives on another thread, so whatever a callback touches must be ready for that.
    // Waiting on the future is what makes reading its result here well ordered.
    EXPECT_NE(thread, std::this_thread::get_id());
    // Asked again one at a time. The requests are greedy, so the generator's state plays no part,
    // and any difference would come from running together.
    EXPECT_EQ(answer_as<fenmoor::GenerateResponse>(together).completion,
              session->chat(chat_of("m", questions[i], greedy(16))).completion);
  }
}

TEST_F(HandlersTest, FreeingAModelCancelsItsGenerations) {
  spawn("m");
  std::promise<ResponseResult> answered;
  auto answer = answered.get_future();
  // The generation must still be unfinished when the model is freed below. A low cap could let it
  // end first and answer normally, hence the 5000.
  ASSERT_TRUE(session->handlers.start(model_req(chat_of("m", "Hi", greedy(5000))),
                                      [&](ResponseResult r) { answered.set_value(std::move(r)); }));
  EXPECT_EQ(ask(fenmoor::DeallocModelRequest{"m"}), unit_ok);
  // A cancelled generation is answered with an error and not dropped, so this wait ends. Without
  // that answer the caller would wait for good.
  EXPECT_EQ(error_of(answer.get()), "the generation was cancelled: its model was freed");
}

TEST_F(HandlersTest, ThreadWithToolsAppendsTheCallTheResultAndAReply) {
  spawn("m");
  auto turns = answer_as<std::vector<fenmoor::Turn>>(
      ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "What is 12 * (3 + 4)?", {"tool://calculator"})})));
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0], fenmoor::Turn::user("What is 12 * (3 + 4)?"));
  EXPECT_EQ(turns[1].role, "assistant");
  // The call's text is parsed before comparing, so the order of its keys and its spacing do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(turns[1].content.at(0))),
            nlohmann::json({{"tool", "tool://calculator"}, {"argument", "12 * (3 + 4)"}}));
  // 12 * (3 + 4) = 84. The result arrives as text in a turn with the role "tool".
  EXPECT_EQ(turns[2], fenmoor::Turn::tool("84"));
  // The closing reply is built from the tool's name and result and is not generated, so it can be
  // compared word for word.
  EXPECT_EQ(turns[3], fenmoor::Turn::assistant("calculator answered: 84"));

  auto echoed = answer_as<std::vector<fenmoor::Turn>>(
      ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "repeat me", {"tool://echo", "tool://calculator"})})));
  // Two tools are offered but the thread still has four turns: one call, one result, one reply.
  // The echoed text shows that the first in the list was used.
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(echoed[2], fenmoor::Turn::tool("repeat me"));

  auto untooled = answer_as<std::vector<fenmoor::Turn>>(ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "Hi")})));
  ASSERT_EQ(untooled.size(), 2u);
  EXPECT_EQ(untooled[1].role, "assistant");
}

TEST_F(HandlersTest, ThreadsTokenizeAndSerialize) {
  spawn("m");
  const ServedModel& tiny = served("m");
  std::vector<fenmoor::Turn> turns = {fenmoor::Turn::user("ab"), fenmoor::Turn{"assistant", {picture(1, 1, 3, {1, 2, 3})}}};
  auto tokenized = answer_as<std::vector<fenmoor::TokenizedTurn>>(ask(model_req(fenmoor::TokenizeThreadRequest{"m", turns})));
  ASSERT_EQ(tokenized.size(), 2u);
  EXPECT_EQ(tokenized[0], (fenmoor::TokenizedTurn{"user", orvel_local::tokenize(tiny, "ab"), {}, {}}));
  EXPECT_EQ(tokenized[1], orvel_local::tokenize_turn(tiny, turns[1]));

  const fenmoor::TurnWeight weight{TurnWeightEnum::PerToken, 1};
  auto from_strings = answer_as<fenmoor::SerializedThread>(ask(model_req(fenmoor::SerializeStringThreadRequest{
      "m", {{turns[0], weight}, {turns[1], weight}}})));
  auto from_tokens = answer_as<fenmoor::SerializedThread>(ask(model_req(fenmoor::SerializeTokenizedThreadRequest{
      "m", {{tokenized[0], weight}, {tokenized[1], weight}}})));
  // Serializing strings must equal tokenizing the turns first and serializing those, so clients
  // may take either way and get the same training data.
  EXPECT_EQ(from_strings, from_tokens);
  // The picture's patches follow the first turn and the assistant's marker.
  const auto first_turn = orvel_local::serialize(tiny, std::vector<orvel_local::WeightedTurn>{{tokenized[0], weight}});
  // The first turn is serialized alone to learn its length. This also covers a system turn that
  // the template may insert ahead of it, which counting the tokens of "ab" would miss.
  const auto start = static_cast<std::uint32_t>(first_turn.tokens.size() + tiny.chat.open("assistant").size());
  EXPECT_EQ(from_strings.patch_indices, (std::vector<std::uint32_t>{start, start + 1, start + 2, start + 3}));
  // Image tokens are weighed like the rest of a turn's content.
  for (auto index : from_strings.patch_indices) EXPECT_EQ(from_strings.weights[index], 1.0f);

  const std::string text = "\xc3\xa9t\xc3\xa9 at 10:30!";
  // The text has 13 characters but 15 bytes, as each "é" takes two. The rewards 1 to 13 sum to 91,
  // so a lost or doubled one would change the total below, whatever the tokenizer merges.
  std::vector<float> rewards(13);
  std::iota(rewards.begin(), rewards.end(), 1.0f);
  auto token_rewards = answer_as<std::vector<float>>(ask(model_req(fenmoor::CharToTokenRewardsRequest{"m", text, rewards})));
  EXPECT_EQ(token_rewards.size(), orvel_local::tokenize(tiny, text).size());
  EXPECT_EQ(std::accumulate(token_rewards.begin(), token_rewards.end(), 0.0f), 91.0f);
  EXPECT_EQ(token_rewards.back(), 13.0f);  // "!" ends a token of its own: no letter joins it

  EXPECT_EQ(answer_as<std::string>(ask(model_req(fenmoor::DetokenizeRequest{"m", session->tokenize("m", "round trip")}))),
            "round trip");
  // A token holding the lead byte of a character alone reads as a replacement character.
  auto lead = tiny.loaded.tokenizer->find(orvel_engine::Tokenizer::byte_level().spec().tokens[0xc3]);
  ASSERT_TRUE(lead.has_value());
  // The lead byte's token is looked up by its vocabulary spelling, which works for either
  // tokenizer. With no continuation byte after it, it cannot form a character.
  const auto a_and_lead = join(session->tokenize("m", "a"), std::vector<std::uint32_t>{*lead});
  EXPECT_EQ(answer_as<std::string>(ask(model_req(fenmoor::DetokenizeRequest{"m", a_and_lead}))), "a\xef\xbf\xbd");
}

TEST_F(HandlersTest, FreeingModels) {
  spawn("a");
  spawn("b");
  spawn("c");
  EXPECT_EQ(ask(fenmoor::DeallocModelRequest{"b"}), unit_ok);
  // Freeing "b" leaves the other two live, and the tags come back in order.
  EXPECT_EQ(session->handlers.live_tags(), (std::vector<std::string>{"a", "c"}));
  spawn("b");  // the tag is free again
  EXPECT_EQ(ask(fenmoor::Signals::DeallocAll), unit_ok);
  EXPECT_TRUE(session->handlers.live_tags().empty());
  spawn("a");
  // release_models() frees whatever is live and returns the tags it freed, so the caller can tell
  // which models went.
  EXPECT_EQ(session->handlers.release_models(), std::vector<std::string>{"a"});
  EXPECT_TRUE(session->handlers.models().empty());
  // Freeing all models is a signal that the handlers serve themselves; Exit is refused here like
  // any request they do not serve.
  EXPECT_EQ(error_of(ask(fenmoor::Signals::Exit)), "orvel-local does not serve the Exit signal");
}

TEST_F(HandlersTest, RegistryNamesLoadTheirSaveFromHome) {
  spawn("t", "model_registry://" + speller());
  // Both URI forms lead to the same folder under the home, so the two tags must give the same
  // trained answer.
  spawn("n", "model_name://" + speller());
  spawn("f");
  EXPECT_EQ(session->chat(chat_of("t", "Hi", greedy())).completion, speller_reply);
  EXPECT_EQ(session->chat(chat_of("n", "Hi", greedy())).completion, speller_reply);
  // The untrained model must not give the speller's answer. Otherwise the two checks above would
  // pass without the save having been loaded.
  EXPECT_NE(session->chat(chat_of("f", "Hi", greedy())).completion, speller_reply);
  const std::string& description = session->handlers.models().at("t").description;
  // The description records where a save came from. Only its beginning is fixed here, since the
  // rest depends on how the training went.
  EXPECT_TRUE(description.starts_with("orvel-tiny, then trained ")) << description;
}

}  // namespace
