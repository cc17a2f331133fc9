// orvel-local's models without sockets: the tokenizer, thread serialization and its weights,
// the forward pass, sampling, saved weights, the tools, request recording, and the handlers
// that put them together.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fenmoor/protocol.hpp"
#include "service/handlers.hpp"
#include "service/model/init.hpp"
#include "service/model/model.hpp"
#include "service/model/sampler.hpp"
#include "service/model/store.hpp"
#include "service/model/tokenizer.hpp"
#include "service/recorder.hpp"
#include "service/tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = orvel_local::model;
using fenmoor::ResponseResult;
using fenmoor::TurnWeightEnum;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("orvel-local-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fenmoor::Image picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                       std::vector<std::uint8_t> pixels) {
  return fenmoor::Image(fenmoor::Picture{width, height, channels, std::move(pixels)});
}

std::vector<std::uint32_t> bytes_of(std::string_view text) { return m::tokenize(text); }

template <class... Parts>
std::vector<std::uint32_t> join(Parts&&... parts) {
  std::vector<std::uint32_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// ---- tokenizer ----------------------------------------------------------------------------------

TEST(Tokenizer, TextRoundTripsByteForByte) {
  for (std::string text : {"", "hello", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x99\x82", "a\nb\tc"}) {
    SCOPED_TRACE(text);
    auto tokens = m::tokenize(text);
    EXPECT_EQ(tokens.size(), text.size());
    EXPECT_TRUE(std::all_of(tokens.begin(), tokens.end(), [](auto t) { return t < m::byte_tokens; }));
    EXPECT_EQ(m::detokenize(tokens), text);
  }
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(m::detokenize(m::tokenize(with_nul)), with_nul);
}

TEST(Tokenizer, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},                      // cut after the lead byte
      {"\xe2\x82z", fffd + "z"},                  // a 3-byte character cut short: one replacement
      {"\xc0\xaf", fffd + fffd},                  // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},       // surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"ok\x80ok", "ok" + fffd + "ok"},           // a stray continuation byte
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(m::detokenize(m::tokenize(bytes)), expected);
  }
}

TEST(Tokenizer, SpecialTokensDetokenize) {
  const std::vector<std::uint32_t> patches(m::patches_per_image, m::token_image_patch);
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
      {{m::token_begin, m::token_user, 'h', 'i', m::token_end_of_turn, m::token_assistant}, "hi"},
      {join(bytes_of("a"), patches, bytes_of("b")), "a<|image|>b"},
      {join(patches, patches), "<|image|><|image|>"},             // two pictures in a row
      {{m::token_image_patch, 'x', m::token_image_patch}, "<|image|>x<|image|>"},
      {{0xe2, m::token_end_of_turn, 0x82, 0xac}, "\xe2\x82\xac"},  // dropped tokens do not split a character
  };
  for (const auto& [tokens, expected] : cases) EXPECT_EQ(m::detokenize(tokens), expected);
  EXPECT_THROW(m::detokenize(std::vector<std::uint32_t>{'a', m::vocab_size}), std::invalid_argument);
}

TEST(Tokenizer, RoleMarkers) {
  EXPECT_EQ(m::role_tokens("system"), std::vector<std::uint32_t>{m::token_system});
  EXPECT_EQ(m::role_tokens("user"), std::vector<std::uint32_t>{m::token_user});
  EXPECT_EQ(m::role_tokens("assistant"), std::vector<std::uint32_t>{m::token_assistant});
  EXPECT_EQ(m::role_tokens("tool"), std::vector<std::uint32_t>{m::token_tool});
  EXPECT_EQ(m::role_tokens("critic"), join(std::vector<std::uint32_t>{m::token_other_role}, bytes_of("critic:")));
}

TEST(Tokenizer, ImagePatchesAreCellMeans) {
  // 2x2 RGBA: one pixel per cell.
  auto four = m::image_patches(picture(2, 2, 4, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 51, 51, 51, 0}));
  const std::vector<std::vector<float>> expected = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.2f, 0.2f, 0.2f, 0}};
  ASSERT_EQ(four.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t c = 0; c < m::patch_dim; ++c) EXPECT_NEAR(four[i][c], expected[i][c], 1e-6) << i << "," << c;

  // 4x2 RGB: each cell averages two pixels; alpha reads as 1.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 2; ++y)
    for (std::uint8_t red : {0, 100, 200, 250}) pixels.insert(pixels.end(), {red, 0, std::uint8_t(y * 255)});
  auto wide = m::image_patches(picture(4, 2, 3, pixels));
  EXPECT_NEAR(wide[0][0], 50 / 255.0, 1e-6);
  EXPECT_NEAR(wide[1][0], 225 / 255.0, 1e-6);
  EXPECT_NEAR(wide[0][2], 0, 1e-6);
  EXPECT_NEAR(wide[2][2], 1, 1e-6);
  EXPECT_NEAR(wide[3][3], 1, 1e-6);

  // One pixel fills every cell.
  auto one = m::image_patches(picture(1, 1, 3, {255, 255, 0}));
  for (const auto& patch : one) EXPECT_EQ(patch, (std::vector<float>{1, 1, 0, 1}));
}

TEST(Tokenizer, TurnWithTextAndPicture) {
  fenmoor::Turn turn{"user", {std::string("ab"), picture(1, 1, 3, {0, 0, 0}), std::string("c")}};
  auto tokenized = m::tokenize_turn(turn);
  EXPECT_EQ(tokenized.role, "user");
  EXPECT_EQ(tokenized.content,
            join(bytes_of("ab"), std::vector<std::uint32_t>(m::patches_per_image, m::token_image_patch), bytes_of("c")));
  EXPECT_EQ(tokenized.patch_indices, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(tokenized.patches.size(), m::patches_per_image);
  EXPECT_EQ(m::detokenize(tokenized.content), "ab<|image|>c");
}

// ---- serialized threads and their weights ---------------------------------------------------

TEST(Serialize, WeightsFollowEachTurnsFlavor) {
  using T = std::uint32_t;
  std::vector<m::WeightedTurn> turns = {
      {{"system", bytes_of("s"), {}, {}}, {TurnWeightEnum::PerToken, 0}},
      {{"user", bytes_of("ab"), {}, {}}, {TurnWeightEnum::PerToken, 2}},
      {{"assistant", bytes_of("xyz"), {}, {}}, {TurnWeightEnum::Normalized, 1}},
      {{"tool", bytes_of("q"), {}, {}}, {TurnWeightEnum::LastToken, 3}},
      {{"ev", bytes_of("k"), {}, {}}, {TurnWeightEnum::PerToken, 1}},
  };
  auto thread = m::serialize(turns);
  const std::vector<std::pair<T, float>> expected = {
      {m::token_begin, 0},
      {m::token_system, 0}, {'s', 0}, {m::token_end_of_turn, 0},
      {m::token_user, 0}, {'a', 2}, {'b', 2}, {m::token_end_of_turn, 2},
      {m::token_assistant, 0}, {'x', 0.25f}, {'y', 0.25f}, {'z', 0.25f}, {m::token_end_of_turn, 0.25f},
      {m::token_tool, 0}, {'q', 0}, {m::token_end_of_turn, 3},
      {m::token_other_role, 0}, {'e', 0}, {'v', 0}, {':', 0}, {'k', 1}, {m::token_end_of_turn, 1},
  };
  ASSERT_EQ(thread.tokens.size(), expected.size());
  ASSERT_EQ(thread.weights.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(thread.tokens[i], expected[i].first) << "token " << i;
    EXPECT_FLOAT_EQ(thread.weights[i], expected[i].second) << "weight " << i;
  }
  EXPECT_TRUE(thread.patch_indices.empty());
}

TEST(Serialize, PatchPositionsCountInTheWholeSequence) {
  fenmoor::Turn first{"user", {std::string("hi")}};
  fenmoor::Turn second{"user", {picture(1, 1, 3, {9, 9, 9}), std::string("?")}};
  std::vector<m::WeightedTurn> turns = {{m::tokenize_turn(first), {}}, {m::tokenize_turn(second), {}}};
  auto thread = m::serialize(turns);
  // begin, user, h, i, end, user, then the four patches.
  EXPECT_EQ(thread.patch_indices, (std::vector<std::uint32_t>{6, 7, 8, 9}));
  for (auto index : thread.patch_indices) EXPECT_EQ(thread.tokens[index], m::token_image_patch);
  EXPECT_EQ(thread.patches, turns[1].first.patches);

  auto prompt = m::chat_prompt(std::vector<fenmoor::TokenizedTurn>{turns[0].first});
  EXPECT_EQ(prompt.tokens, (std::vector<std::uint32_t>{m::token_begin, m::token_user, 'h', 'i', m::token_end_of_turn,
                                                        m::token_assistant}));
}

TEST(Serialize, InconsistentTokenizedTurnsAreRefused) {
  const std::vector<fenmoor::TokenizedTurn> bad = {
      {"user", {'a', m::vocab_size}, {}, {}},
      {"user", {'a', m::token_image_patch}, {1}, {}},
      {"user", {'a', m::token_image_patch}, {0}, {{0, 0, 0, 0}}},
      {"user", {'a'}, {3}, {{0, 0, 0, 0}}},
  };
  for (const auto& turn : bad) {
    std::vector<m::WeightedTurn> turns = {{turn, {}}};
    EXPECT_THROW(m::serialize(turns), std::invalid_argument) << fenmoor::format_int_vec(turn.content);
  }
}

TEST(CharToTokenRewards, LastByteOfEachCharacterCarriesItsReward) {
  // a (1 byte), e-acute (2), euro sign (3), a face (4)
  auto rewards = m::char_to_token_rewards("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(rewards, (std::vector<float>{1, 0, 2, 0, 0, 3, 0, 0, 0, 4}));
  // An invalid byte is a character of its own.
  EXPECT_EQ(m::char_to_token_rewards("\xff" "b", std::vector<float>{5, 6}), (std::vector<float>{5, 6}));
  EXPECT_TRUE(m::char_to_token_rewards("", {}).empty());
  EXPECT_THROW(m::char_to_token_rewards("ab", std::vector<float>{1}), std::invalid_argument);
  EXPECT_THROW(m::char_to_token_rewards("\xc3\xa9", std::vector<float>{1, 2}), std::invalid_argument);
}

// ---- forward pass ---------------------------------------------------------------------------------

TEST(Forward, LogprobsAreTheLogSoftmaxOfTheBigramRow) {
  const m::Weights weights = m::initial_weights("forward", 3);
  const std::vector<std::uint32_t> tokens = {m::token_begin, m::token_user, 'H', 'i', m::token_end_of_turn, 0xff};
  auto logprobs = m::logprobs(weights, tokens);
  ASSERT_EQ(logprobs.size(), tokens.size() - 1);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    auto row = weights.logits_row(tokens[i - 1]);
    double sum = 0;
    for (float logit : row) sum += std::exp(double(logit));
    EXPECT_NEAR(logprobs[i - 1], row[tokens[i]] - std::log(sum), 1e-4) << i;
  }
  EXPECT_TRUE(m::logprobs(weights, std::vector<std::uint32_t>{m::token_begin}).empty());

  auto logits = m::logits(weights, tokens);
  ASSERT_EQ(logits.size(), tokens.size() * m::vocab_size);
  std::vector<float> row_logprobs(m::vocab_size);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::span<const float> row(logits.data() + i * m::vocab_size, m::vocab_size);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), weights.logits_row(tokens[i]).begin()));
    m::log_softmax(row, row_logprobs);
    double total = 0;
    for (float lp : row_logprobs) total += std::exp(double(lp));
    EXPECT_NEAR(total, 1.0, 1e-5) << "row " << i;
  }
}

TEST(Forward, LogSoftmaxStaysFiniteForLargeLogits) {
  std::vector<float> row(m::vocab_size, 0.0f), out(m::vocab_size);
  row[7] = 1000.0f;
  m::log_softmax(row, out);
  EXPECT_NEAR(out[7], 0.0f, 1e-6);
  EXPECT_NEAR(out[0], -1000.0f, 1e-2);
}

TEST(Forward, ScoresReadTheMeanEmbeddingOfThePrefix) {
  m::Weights weights;
  weights.embedding('a')[0] = 1.0f;
  weights.embedding('b')[0] = 3.0f;
  weights.embedding('b')[1] = 2.0f;
  weights.head()[0] = 0.5f;
  weights.head()[1] = -1.0f;
  weights.bias() = 0.25f;
  auto scores = m::scores(weights, std::vector<std::uint32_t>{'a', 'b', 'b'});
  // prefix means: (1,0), (2,1), (7/3,4/3)
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_FLOAT_EQ(scores[0], 0.5f + 0.25f);
  EXPECT_FLOAT_EQ(scores[1], 1.0f - 1.0f + 0.25f);
  EXPECT_NEAR(scores[2], 7.0 / 6 - 4.0 / 3 + 0.25, 1e-6);
}

TEST(InitialWeights, FollowTheNameAndTheSeed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const auto a = m::initial_weights("alpha", 0, [&](std::uint64_t current, std::uint64_t total) {
    progress.emplace_back(current, total);
  });
  EXPECT_EQ(a.values, m::initial_weights("alpha", 0).values);
  EXPECT_NE(a.values, m::initial_weights("beta", 0).values);
  EXPECT_NE(a.values, m::initial_weights("alpha", 1).values);
  ASSERT_GE(progress.size(), 3u);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t(m::Weights::parameter_count),
                                            std::uint64_t(m::Weights::parameter_count)));
  // The counted text makes a full stop a likely end of turn, and the end token unlikely mid-word.
  std::vector<float> after_stop(m::vocab_size), after_letter(m::vocab_size);
  m::log_softmax(a.logits_row('.'), after_stop);
  m::log_softmax(a.logits_row('t'), after_letter);
  EXPECT_GT(after_stop[m::token_end_of_turn], std::log(0.1f));
  EXPECT_LT(after_letter[m::token_end_of_turn], std::log(0.01f));
}

// ---- sampling -------------------------------------------------------------------------------------

// Weights whose greedy path from the begin token spells `text` (no letter twice) and then ends
// the turn.
m::Weights spelling(std::string_view text) {
  m::Weights weights;
  std::uint32_t previous = m::token_begin;
  for (std::uint32_t token : m::tokenize(text)) {
    weights.logits_row(previous)[token] = 20.0f;
    previous = token;
  }
  weights.logits_row(previous)[m::token_end_of_turn] = 20.0f;
  return weights;
}

fenmoor::GenerateParameters greedy(std::optional<std::uint32_t> max_tokens = std::nullopt,
                                   std::vector<std::string> stops = {}) {
  fenmoor::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.max_num_tokens = max_tokens;
  parameters.stop_sequences = std::move(stops);
  return parameters;
}

const std::vector<std::uint32_t> begin_only = {m::token_begin};

TEST(Sampler, EndsAtEndOfTurnStopSequenceOrLength) {
  const m::Weights weights = spelling("help!");
  struct Case {
    const char* name;
    fenmoor::GenerateParameters parameters;
    std::string text;
    fenmoor::FinishReason reason;
    std::uint32_t drawn;
  };
  const std::vector<Case> cases = {
      {"end of turn", greedy(), "help!", fenmoor::FinishReason::stop, 6},
      {"stop sequence", greedy(std::nullopt, {"xyz", "lp"}), "he", fenmoor::FinishReason::stop, 4},
      {"stop sequence is the whole text", greedy(std::nullopt, {"help!"}), "", fenmoor::FinishReason::stop, 5},
      {"max tokens", greedy(3), "hel", fenmoor::FinishReason::length, 3},
      {"no tokens", greedy(0), "", fenmoor::FinishReason::length, 0},
      {"enough tokens", greedy(6), "help!", fenmoor::FinishReason::stop, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m::Rng rng(1);
    auto completion = m::sample(weights, begin_only, c.parameters, rng);
    EXPECT_EQ(m::detokenize(completion.tokens), c.text);
    EXPECT_EQ(completion.finish_reason, c.reason);
    EXPECT_EQ(completion.drawn, c.drawn);
  }
}

TEST(Sampler, DefaultCapEndsARunaway) {
  m::Weights weights;
  weights.logits_row(m::token_begin)['a'] = 5;
  weights.logits_row('a')['a'] = 5;
  m::Rng rng(1);
  auto completion = m::sample(weights, begin_only, greedy(), rng);
  EXPECT_EQ(completion.tokens.size(), m::default_max_tokens);
  EXPECT_EQ(completion.finish_reason, fenmoor::FinishReason::length);
}

TEST(Sampler, NeverDrawsSpecialTokensOtherThanEndOfTurn) {
  m::Weights weights;
  for (std::uint32_t row = 0; row < m::vocab_size; ++row) {
    for (std::uint32_t special = m::byte_tokens; special < m::vocab_size; ++special)
      weights.logits_row(row)[special] = special == m::token_end_of_turn ? -30.0f : 30.0f;
  }
  fenmoor::GenerateParameters parameters;
  parameters.max_num_tokens = 300;
  m::Rng rng(5);
  auto completion = m::sample(weights, begin_only, parameters, rng);
  EXPECT_EQ(completion.tokens.size(), 300u);
  EXPECT_TRUE(std::all_of(completion.tokens.begin(), completion.tokens.end(), [](auto t) { return t < 256; }));
  // Greedy, the strongly favoured markers are passed over too.
  auto greedy_completion = m::sample(weights, begin_only, greedy(4), rng);
  EXPECT_TRUE(std::all_of(greedy_completion.tokens.begin(), greedy_completion.tokens.end(),
                          [](auto t) { return t < 256; }));
}

TEST(Sampler, SameSeedSameTextAndTopPNarrowsTheChoice) {
  const m::Weights weights = m::initial_weights("sampler", 0);
  fenmoor::GenerateParameters parameters;
  parameters.max_num_tokens = 64;
  auto draw = [&](std::uint64_t seed, const fenmoor::GenerateParameters& p) {
    m::Rng rng(seed);
    return m::sample(weights, begin_only, p, rng).tokens;
  };
  EXPECT_EQ(draw(11, parameters), draw(11, parameters));
  EXPECT_NE(draw(11, parameters), draw(12, parameters));
  // A tiny top_p keeps only the most likely token: the greedy text, whatever the seed.
  auto narrow = parameters;
  narrow.top_p = 1e-6f;
  auto greedy_text = draw(0, greedy(64));
  EXPECT_EQ(draw(1, narrow), greedy_text);
  EXPECT_EQ(draw(2, narrow), greedy_text);
}

TEST(Sampler, RefusesNegativeSettings) {
  const m::Weights weights = spelling("x");
  for (auto [temperature, top_p] : {std::pair{-1.0f, 1.0f}, {1.0f, -0.5f}, {std::nanf(""), 1.0f}}) {
    fenmoor::GenerateParameters parameters;
    parameters.temperature = temperature;
    parameters.top_p = top_p;
    m::Rng rng(0);
    EXPECT_THROW(m::sample(weights, begin_only, parameters, rng), std::invalid_argument);
  }
}

TEST(Sampler, AFreshModelEndsItsTurnsByItself) {
  const m::Weights weights = m::initial_weights("babbler", 0);
  const auto prompt = m::chat_prompt(std::vector<fenmoor::TokenizedTurn>{{"user", m::tokenize("Hello!"), {}, {}}});
  m::Rng rng(7);
  int ended = 0;
  for (int i = 0; i < 10; ++i) {
    fenmoor::GenerateParameters parameters;
    auto completion = m::sample(weights, prompt.tokens, parameters, rng);
    if (completion.finish_reason == fenmoor::FinishReason::stop) ++ended;
  }
  EXPECT_GE(ended, 5);
}

TEST(Sampler, TimingsAreMeasured) {
  m::Rng rng(0);
  const auto created = std::chrono::steady_clock::now();
  auto completion = m::sample(spelling("abc"), begin_only, greedy(), rng);
  auto timings = m::timings_of(completion, created);
  EXPECT_TRUE(timings.tbt.has_value());
  EXPECT_LE(completion.first_token_at, completion.finished_at);
  auto none = m::sample(spelling("abc"), begin_only, greedy(0), rng);
  EXPECT_FALSE(m::timings_of(none, created).tbt.has_value());
}

// ---- saved weights --------------------------------------------------------------------------------

TEST(Store, SaveThenLoadGivesTheSameWeights) {
  TempDir home;
  m::Store store(home.path());
  EXPECT_FALSE(store.load("tuned").has_value());
  m::SavedModel model{m::initial_weights("tuned", 4), "tuned for a test"};
  model.weights.bias() = -1.5f;
  store.save("tuned", model);
  EXPECT_TRUE(fs::is_regular_file(home.path() / "models" / "tuned.orvw"));
  auto loaded = store.load("tuned");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->weights.values, model.weights.values);
  EXPECT_EQ(loaded->description, "tuned for a test");

  // Saving again replaces the save and leaves no temporary file behind.
  model.description = "second";
  store.save("tuned", model);
  EXPECT_EQ(store.load("tuned")->description, "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "models"), fs::directory_iterator()), 1);
}

TEST(Store, RegistryModelPrefersASave) {
  TempDir home;
  m::Store store(home.path());
  std::vector<std::uint64_t> progress;
  auto fresh = store.registry_model("base", 2, [&](std::uint64_t current, std::uint64_t) { progress.push_back(current); });
  EXPECT_EQ(fresh.weights.values, m::initial_weights("base", 2).values);
  EXPECT_FALSE(progress.empty());
  m::SavedModel saved{m::initial_weights("other", 0), "saved"};
  store.save("base", saved);
  progress.clear();
  auto loaded = store.registry_model("base", 2, [&](std::uint64_t current, std::uint64_t) { progress.push_back(current); });
  EXPECT_EQ(loaded.weights.values, saved.weights.values);
  EXPECT_EQ(loaded.description, "saved");
  EXPECT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(Store, RefusesEscapingNamesAndForeignFiles) {
  TempDir home;
  m::Store store(home.path());
  const m::SavedModel model{m::Weights{}, ""};
  for (std::string name : std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", ".hidden", "x..y", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m::Store::valid_name(name));
    EXPECT_THROW(store.save(name, model), std::invalid_argument);
    EXPECT_THROW(store.load(name), std::invalid_argument);
  }
  EXPECT_TRUE(m::Store::valid_name("my-model_v2.1"));

  fs::create_directories(home.path() / "models");
  std::ofstream(home.path() / "models" / "junk.orvw") << "not weights";
  EXPECT_THROW(store.load("junk"), std::runtime_error);
  // A save cut short is refused too.
  store.save("cut", model);
  fs::resize_file(home.path() / "models" / "cut.orvw", 100);
  EXPECT_THROW(store.load("cut"), std::runtime_error);
}

TEST(Store, WithoutAHomeNothingLoadsAndSavingFails) {
  m::Store store{fs::path()};
  EXPECT_FALSE(store.load("any").has_value());
  EXPECT_THROW(store.save("any", m::SavedModel{}), std::runtime_error);
}

// ---- tools ----------------------------------------------------------------------------------------

TEST(Tools, CalculatorEvaluatesArithmetic) {
  const std::vector<std::pair<std::string, double>> values = {
      {"1+2*3", 7}, {"(1+2)*3", 9}, {"-4/2", -2}, {"2*-3", -6}, {"7/2", 3.5}, {" 10 - 2 - 3 ", 5},
      {"8/4/2", 1}, {"--2", 2}, {"1.5*(2+(3-1))", 6},
  };
  for (const auto& [text, value] : values) EXPECT_DOUBLE_EQ(orvel_local::evaluate_arithmetic(text), value) << text;
  for (std::string bad : std::vector<std::string>{"1/0", "(1+2", "1+", "", "2 3", "1..2", "()", std::string(300, '(') + "1"}) {
    EXPECT_THROW(orvel_local::evaluate_arithmetic(bad), std::invalid_argument) << bad;
  }
  try {
    orvel_local::evaluate_arithmetic("4/(2-2)");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("division by zero"), std::string::npos) << e.what();
  }
}

TEST(Tools, FindsTheArithmeticInAQuestionAndAnswers) {
  EXPECT_EQ(orvel_local::find_arithmetic("What is (2 + 3) * 4? Thanks."), "(2 + 3) * 4");
  EXPECT_EQ(orvel_local::find_arithmetic("no numbers here."), "");
  EXPECT_EQ(orvel_local::format_number(14), "14");
  EXPECT_EQ(orvel_local::format_number(-2.25), "-2.25");
  EXPECT_EQ(orvel_local::format_number(-0.0), "0");

  auto calculator = orvel_local::call_tool("tool://calculator", "What is (2 + 3) * 4?");
  EXPECT_EQ(calculator.name, "calculator");
  EXPECT_EQ(calculator.argument, "(2 + 3) * 4");
  EXPECT_EQ(calculator.result, "20");
  EXPECT_EQ(orvel_local::call_tool("tool://calculator", "6/0 please").result.rfind("error: division by zero", 0), 0u);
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
  EXPECT_EQ(line.find("sk-secret"), std::string::npos);
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["session"], "0f0e");
  EXPECT_EQ(json["id"], 3);
  EXPECT_EQ(json["stream"], true);
  EXPECT_EQ(json["request"]["Spawn"]["api_key"], "<redacted>");
  EXPECT_EQ(json["request"]["Spawn"]["model_path"], "oai://gpt-4o");

  spawn.api_key.reset();
  EXPECT_TRUE(nlohmann::json::parse(orvel_local::recorded_line("s", 0, false, spawn))["request"]["Spawn"]["api_key"].is_null());

  TempDir dir;
  const auto file = dir.path() / "requests.jsonl";
  {
    orvel_local::Recorder recorder(file);
    recorder.record("s", 1, false, fenmoor::Request(fenmoor::Signals::DeallocAll));
    recorder.record("s", 2, false, fenmoor::Request(fenmoor::Signals::Exit));
  }
  std::ifstream in(file);
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_EQ(nlohmann::json::parse(first)["request"], nlohmann::json({{"Signals", "DeallocAll"}}));
  EXPECT_EQ(nlohmann::json::parse(second)["id"], 2);
  EXPECT_THROW(orvel_local::Recorder(dir.path() / "missing" / "file"), std::runtime_error);
}

// ---- handlers -------------------------------------------------------------------------------------

template <class Payload>
fenmoor::Request model_req(Payload payload) {
  return fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(std::move(payload)));
}
template <class Payload>
fenmoor::Request general_req(Payload payload) {
  return fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(std::move(payload)));
}

fenmoor::Spawn spawn_of(std::string tag, std::string path, bool scalar_head = false) {
  fenmoor::Spawn spawn;
  spawn.model_tag = std::move(tag);
  spawn.model_path = std::move(path);
  spawn.override_with_scalar_head = scalar_head;
  return spawn;
}

template <class Answer>
const Answer& answer_as(const ResponseResult& result) {
  if (!result.is_ok()) throw std::runtime_error("expected Ok, got " + fenmoor::debug_text(result));
  const auto* answer = std::get_if<Answer>(&std::get<0>(result));
  if (answer == nullptr) throw std::runtime_error("unexpected answer " + fenmoor::debug_text(result));
  return *answer;
}

std::string error_of(const ResponseResult& result) {
  if (result.is_ok()) return "Ok: " + fenmoor::debug_text(result);
  return std::get<1>(result);
}

fenmoor::RecipeChatRequest chat_of(std::string tag, std::string question, std::vector<std::string> tools = {}) {
  fenmoor::RecipeChatRequest chat;
  chat.model_tag = std::move(tag);
  chat.turns = {fenmoor::Turn::user(std::move(question))};
  chat.create_params.tool_uris = std::move(tools);
  chat.create_params.max_num_tokens = 40;
  return chat;
}

class HandlersTest : public ::testing::Test {
 protected:
  std::shared_ptr<orvel_local::ServiceOptions> options = std::make_shared<orvel_local::ServiceOptions>();
  std::unique_ptr<orvel_local::Handlers> handlers;

  void SetUp() override { handlers = std::make_unique<orvel_local::Handlers>("http://127.0.0.1:1", options); }
  ResponseResult ask(const fenmoor::Request& request) { return handlers->answer(request); }
  void spawn(std::string tag, std::string path = "model_registry://tiny", bool scalar_head = false) {
    ASSERT_EQ(ask(spawn_of(std::move(tag), std::move(path), scalar_head)),
              ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())));
  }
};

TEST_F(HandlersTest, SpawnStreamsGrowingProgressThenResult) {
  std::vector<ResponseResult> items;
  handlers->answer_stream(spawn_of("m", "model_registry://tiny"), [&](ResponseResult item) { items.push_back(item); });
  ASSERT_GE(items.size(), 4u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& progress = answer_as<fenmoor::ProgressResponse>(items[i]);
    EXPECT_GT(progress.current, last);
    EXPECT_EQ(progress.total, m::Weights::parameter_count);
    last = progress.current;
  }
  EXPECT_EQ(last, m::Weights::parameter_count);
  EXPECT_EQ(items.back(), ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())));
  EXPECT_EQ(answer_as<fenmoor::ActiveModelsResponse>(ask(general_req(fenmoor::SpawnedModelsRequest{}))).spawned_models,
            std::vector<std::string>{"m"});

  // A failing spawn streams just its error.
  items.clear();
  handlers->answer_stream(spawn_of("m", "model_registry://tiny"), [&](ResponseResult item) { items.push_back(item); });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(error_of(items[0]), "a model with tag \"m\" is already live in this session");
}

TEST_F(HandlersTest, ErrorsNameWhatIsWrong) {
  spawn("m");
  fenmoor::Spawn keyless = spawn_of("p", "oai://gpt-4o");
  fenmoor::Forward score{"m", {m::token_begin, 'a'}, {}, fenmoor::PostProcessor::Score, std::nullopt};
  const std::vector<std::pair<fenmoor::Request, std::string>> cases = {
      {spawn_of("m", "model_registry://other"), "a model with tag \"m\" is already live in this session"},
      {model_req(fenmoor::TokenizeRequest{"ghost", "x"}), "no model with tag \"ghost\" is live in this session"},
      {fenmoor::DeallocModelRequest{"ghost"}, "no model with tag \"ghost\" is live in this session"},
      {model_req(fenmoor::GetStatsRequest{"ghost"}), "no model with tag \"ghost\" is live in this session"},
      {general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "2+2", {"tool://weather"})}),
       "unknown tool URI \"tool://weather\"; orvel-local knows tool://echo and tool://calculator"},
      {score, "model \"m\" has no scalar head: spawn it with override_with_scalar_head to score"},
      {keyless, "spawning oai://gpt-4o needs an API key for openai; none was sent"},
      {spawn_of("q", "model_registry://../etc"), "refused model name \"../etc\""},
      {spawn_of("q", "model_registry://"), "refused model name \"\""},
      {spawn_of("q", "/models/llama"),
       "orvel-local cannot spawn \"/models/llama\": it serves model_registry://NAME and outside-provider URIs"},
      {model_req(fenmoor::DetokenizeRequest{"m", {300}}), "token 300 at position 0 is outside the vocabulary of 264 tokens"},
      {model_req(fenmoor::CharToTokenRewardsRequest{"m", "abc", {1}}), "the text has 3 characters but 1 rewards were given"},
      {fenmoor::EmbeddingRequest{"m", fenmoor::TokensOrString(std::string("x")), std::nullopt},
       "orvel-local does not serve EmbeddingRequest requests yet"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(fenmoor::debug_text(request));
    EXPECT_EQ(error_of(ask(request)), expected);
  }
  // The provider's name is what the error gives; the model stays the one spawned.
  EXPECT_EQ(answer_as<fenmoor::ActiveModelsResponse>(ask(general_req(fenmoor::SpawnedModelsRequest{}))).spawned_models,
            std::vector<std::string>{"m"});
}

TEST_F(HandlersTest, OutsideProviderWithAKeyGetsAStandIn) {
  fenmoor::Spawn spawn = spawn_of("p", "oai://gpt-4o");
  spawn.api_key = "sk-test";
  EXPECT_TRUE(ask(spawn).is_ok());
  EXPECT_FALSE(answer_as<fenmoor::GenerateResponse>(ask(model_req(chat_of("p", "Hi")))).completion.empty());
}

TEST_F(HandlersTest, ScalarHeadFollowsTheSpawn) {
  spawn("plain");
  spawn("critic", "model_registry://tiny", true);
  EXPECT_FALSE(answer_as<fenmoor::ModelInfoResponse>(ask(model_req(fenmoor::GetModelInfoRequest{"plain"}))).scalar_head);
  EXPECT_TRUE(answer_as<fenmoor::ModelInfoResponse>(ask(model_req(fenmoor::GetModelInfoRequest{"critic"}))).scalar_head);

  const std::vector<std::uint32_t> tokens = {m::token_begin, m::token_user, 'o', 'k'};
  auto forward = [&](fenmoor::PostProcessor post) {
    return answer_as<std::vector<float>>(ask(fenmoor::Forward{"critic", tokens, {}, post, std::nullopt}));
  };
  const auto weights = m::initial_weights("tiny", 0);
  EXPECT_EQ(forward(fenmoor::PostProcessor::Score), m::scores(weights, tokens));
  EXPECT_EQ(forward(fenmoor::PostProcessor::Logprobs), m::logprobs(weights, tokens));
  EXPECT_EQ(forward(fenmoor::PostProcessor::Logits).size(), tokens.size() * m::vocab_size);
  EXPECT_EQ(answer_as<fenmoor::StatResponse>(ask(model_req(fenmoor::GetStatsRequest{"critic"}))).num_input_tokens,
            3 * tokens.size());
}

TEST_F(HandlersTest, SameSpawnSameRequestSameCompletionInAnotherSession) {
  spawn("m");
  auto first = answer_as<fenmoor::GenerateResponse>(ask(model_req(chat_of("m", "Tell me about bread."))));
  auto second = answer_as<fenmoor::GenerateResponse>(ask(model_req(chat_of("m", "Tell me about bread."))));

  orvel_local::Handlers other("http://127.0.0.1:1", options);
  ASSERT_TRUE(other.answer(spawn_of("m", "model_registry://tiny")).is_ok());
  auto again = answer_as<fenmoor::GenerateResponse>(other.answer(model_req(chat_of("m", "Tell me about bread."))));
  EXPECT_EQ(again.completion, first.completion);
  EXPECT_NE(second.completion, first.completion);  // the model's generator moves on between requests

  ASSERT_TRUE(first.usage.has_value() && first.timings.has_value());
  const std::uint32_t prompt_tokens = 1 + 1 + 20 + 1 + 1;  // begin, user, the question, end, assistant
  EXPECT_EQ(first.usage->prompt_tokens, prompt_tokens);
  EXPECT_LE(first.usage->completion_tokens, 40u);
  auto stats = answer_as<fenmoor::StatResponse>(ask(model_req(fenmoor::GetStatsRequest{"m"})));
  EXPECT_EQ(stats.num_input_tokens, 2u * prompt_tokens);
  EXPECT_EQ(stats.num_output_tokens, first.usage->completion_tokens + second.usage->completion_tokens);
  EXPECT_EQ(stats.num_trained_tokens, 0u);
}

TEST_F(HandlersTest, EveryGenerationRequestAnswersInItsOwnForm) {
  options->seed = 9;
  spawn("m");
  const auto weights = m::initial_weights("tiny", 9);
  fenmoor::GenerateParameters params;
  params.temperature = 0;
  params.max_num_tokens = 12;

  fenmoor::GenerateRequest plain{"Once upon", "m", params, false, std::nullopt};
  auto created = answer_as<fenmoor::GenerateResponse>(ask(plain));
  m::Rng unused(0);
  auto expected = m::sample(weights, join(std::vector<std::uint32_t>{m::token_begin}, m::tokenize("Once upon")), params, unused);
  EXPECT_EQ(created.completion, m::detokenize(expected.tokens));
  EXPECT_EQ(created.usage->prompt_tokens, 10u);

  fenmoor::TokenCreate token_create{"m", {m::token_begin, 'O'}, params, std::nullopt, {}, {}, false};
  auto tokens = answer_as<fenmoor::TokenCreateResponse>(ask(token_create));
  EXPECT_EQ(tokens.data, m::sample(weights, token_create.prompt, params, unused).tokens);
  EXPECT_EQ(tokens.usage->completion_tokens, tokens.data.size() + (tokens.finish_reason == fenmoor::FinishReason::stop));

  fenmoor::RecipeTokenizedChatRequest tokenized{"m", {{"user", m::tokenize("Hi"), {}, {}}}, params, false};
  auto chat_tokens = answer_as<fenmoor::TokenCreateResponse>(ask(model_req(tokenized)));
  EXPECT_EQ(chat_tokens.data, m::sample(weights, m::chat_prompt(tokenized.turns).tokens, params, unused).tokens);

  auto streamed = chat_of("m", "Hi");
  streamed.create_params = params;
  streamed.stream = true;
  auto chat = answer_as<fenmoor::GenerateResponse>(ask(model_req(streamed)));
  EXPECT_EQ(chat.completion, m::detokenize(chat_tokens.data));
}

TEST_F(HandlersTest, ThreadWithToolsAppendsTheCallTheResultAndAReply) {
  spawn("m");
  auto turns = answer_as<std::vector<fenmoor::Turn>>(
      ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "What is 12 * (3 + 4)?", {"tool://calculator"})})));
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0], fenmoor::Turn::user("What is 12 * (3 + 4)?"));
  EXPECT_EQ(turns[1].role, "assistant");
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(turns[1].content.at(0))),
            nlohmann::json({{"tool", "tool://calculator"}, {"argument", "12 * (3 + 4)"}}));
  EXPECT_EQ(turns[2], fenmoor::Turn::tool("84"));
  EXPECT_EQ(turns[3], fenmoor::Turn::assistant("calculator answered: 84"));

  auto echoed = answer_as<std::vector<fenmoor::Turn>>(
      ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "repeat me", {"tool://echo", "tool://calculator"})})));
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(echoed[2], fenmoor::Turn::tool("repeat me"));

  auto untooled = answer_as<std::vector<fenmoor::Turn>>(ask(general_req(fenmoor::ThreadWithToolsRequest{chat_of("m", "Hi")})));
  ASSERT_EQ(untooled.size(), 2u);
  EXPECT_EQ(untooled[1].role, "assistant");
}

TEST_F(HandlersTest, ThreadsTokenizeAndSerialize) {
  spawn("m");
  std::vector<fenmoor::Turn> turns = {fenmoor::Turn::user("ab"),
                                      fenmoor::Turn{"assistant", {picture(1, 1, 3, {1, 2, 3})}}};
  auto tokenized = answer_as<std::vector<fenmoor::TokenizedTurn>>(ask(model_req(fenmoor::TokenizeThreadRequest{"m", turns})));
  ASSERT_EQ(tokenized.size(), 2u);
  EXPECT_EQ(tokenized[0], (fenmoor::TokenizedTurn{"user", {'a', 'b'}, {}, {}}));
  EXPECT_EQ(tokenized[1], m::tokenize_turn(turns[1]));

  const fenmoor::TurnWeight weight{TurnWeightEnum::PerToken, 1};
  auto from_strings = answer_as<fenmoor::SerializedThread>(ask(model_req(fenmoor::SerializeStringThreadRequest{
      "m", {{turns[0], weight}, {turns[1], weight}}})));
  auto from_tokens = answer_as<fenmoor::SerializedThread>(ask(model_req(fenmoor::SerializeTokenizedThreadRequest{
      "m", {{tokenized[0], weight}, {tokenized[1], weight}}})));
  EXPECT_EQ(from_strings, from_tokens);
  EXPECT_EQ(from_strings.patch_indices, (std::vector<std::uint32_t>{6, 7, 8, 9}));

  EXPECT_EQ(answer_as<std::vector<float>>(ask(model_req(fenmoor::CharToTokenRewardsRequest{"m", "\xc3\xa9!", {1, 2}}))),
            (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(answer_as<std::string>(ask(model_req(fenmoor::DetokenizeRequest{
                "m", answer_as<std::vector<std::uint32_t>>(ask(model_req(fenmoor::TokenizeRequest{"m", "round trip"})))}))),
            "round trip");
}

TEST_F(HandlersTest, FreeingModels) {
  spawn("a");
  spawn("b");
  spawn("c");
  EXPECT_EQ(ask(fenmoor::DeallocModelRequest{"b"}), ResponseResult::ok(fenmoor::Response(fenmoor::UnitResult::ok())));
  EXPECT_EQ(handlers->live_tags(), (std::vector<std::string>{"a", "c"}));
  spawn("b");  // the tag is free again
  EXPECT_TRUE(ask(fenmoor::Signals::DeallocAll).is_ok());
  EXPECT_TRUE(handlers->live_tags().empty());
  spawn("a");
  EXPECT_EQ(handlers->release_models(), std::vector<std::string>{"a"});
  EXPECT_EQ(error_of(ask(fenmoor::Signals::Exit)), "orvel-local does not serve the Exit signal");
}

TEST_F(HandlersTest, RegistryNamesLoadTheirSaveFromHome) {
  TempDir home;
  options->home = home.path();
  m::Store(home.path()).save("tuned", m::SavedModel{spelling("saved!"), "a test save"});
  spawn("t", "model_registry://tuned");
  spawn("f", "model_registry://fresh");
  fenmoor::GenerateParameters params;
  params.temperature = 0;
  auto from_save = answer_as<fenmoor::GenerateResponse>(ask(fenmoor::GenerateRequest{"", "t", params, false, std::nullopt}));
  EXPECT_EQ(from_save.completion, "saved!");
  EXPECT_EQ(from_save.finish_reason, fenmoor::FinishReason::stop);
  auto fresh = answer_as<fenmoor::GenerateResponse>(ask(fenmoor::GenerateRequest{"", "f", params, false, std::nullopt}));
  EXPECT_NE(fresh.completion, "saved!");
}

}  // namespace
