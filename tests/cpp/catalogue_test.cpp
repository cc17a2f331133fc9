// The message catalogue beyond its encodings: debug texts of requests and answers (short
// number lists, redacted keys, wrappers) and the spawn constructor with its warning.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "fenmoor/protocol.hpp"
#include "log_capture.hpp"

namespace {

using fenmoor::Request;

// Each value equals its index, so an expected text shows exactly which positions were printed and
// which were left out.
std::vector<std::uint32_t> iota(std::uint32_t count) {
  std::vector<std::uint32_t> values(count);
  std::iota(values.begin(), values.end(), 0u);
  return values;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- number lists --------------------------------------------------------------------------

TEST(NumberListText, ShortensOnlyBeyondTenValues) {
  // Ten values print in full and eleven is the first shortened length: the first five and last
  // five stay, so of 0 to 10 only the 5 gives way to the dots. The last row puts the largest
  // 32-bit value at both ends, which would print as -1 if it passed through a signed type.
  struct Case {
    std::vector<std::uint32_t> values;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{7}, "[7]"},
      {{1, 2, 3}, "[1, 2, 3]"},
      {iota(10), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
      {iota(11), "[0, 1, 2, 3, 4, ..., 6, 7, 8, 9, 10]"},
      {iota(20), "[0, 1, 2, 3, 4, ..., 15, 16, 17, 18, 19]"},
      {{4294967295u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4294967295u},
       "[4294967295, 0, 0, 0, 0, ..., 0, 0, 0, 0, 4294967295]"},
  };
  for (const auto& c : cases) EXPECT_EQ(fenmoor::format_int_vec(c.values), c.text);

  // Float lists use three fixed decimals, whatever the magnitude: 1e6 gets no exponent and 0.0004
  // rounds to 0.000.
  EXPECT_EQ(fenmoor::format_float_vec({}), "[]");
  EXPECT_EQ(fenmoor::format_float_vec({0.5f, 1.0f}), "[0.500, 1.000]");
  EXPECT_EQ(fenmoor::format_float_vec({-0.25f, 1e6f, 0.0004f}), "[-0.250, 1000000.000, 0.000]");
  // The sign of a NaN is dropped, while that of an infinity is kept.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fenmoor::format_float_vec({nan, -nan, inf, -inf}), "[NaN, NaN, inf, -inf]");
  // The odd value at the end proves that the tail comes from the end of the list; eleven equal
  // values could not show that.
  std::vector<float> eleven(11, 0.125f);
  eleven.back() = 2.0f;
  EXPECT_EQ(fenmoor::format_float_vec(eleven), "[0.125, 0.125, 0.125, 0.125, 0.125, ..., 0.125, 0.125, 0.125, 0.125, 2.000]");
}

// ---- request debug texts -------------------------------------------------------------------

TEST(RequestDebugText, LossArgumentListsAreShortAndOtherListsFull) {
  // Two list styles meet in one text. The twelve tokens exceed the short-list limit yet print in
  // full, while the twenty mask values are shortened. Floats differ too: 0.5 in image_tokens stays
  // 0.5, but the same number inside loss_args becomes 0.500.
  fenmoor::TrainRequest train;
  train.model_tag = "m";
  train.tokens = iota(12);
  train.image_tokens = {{5, {0.5f, -1.0f}}};
  train.loss_target = {0.0f, 1.0f};
  train.loss_qualifier = "tessel.loss/ppo_loss";
  // The expected text keeps the arguments in insertion order; sorted by name, "advantages" would
  // come before "mask".
  train.loss_args.insert_or_assign("mask", fenmoor::LossArg(fenmoor::IntArray{iota(20)}));
  train.loss_args.insert_or_assign("advantages", fenmoor::LossArg(fenmoor::FloatArray{{0.5f, 1.0f}}));
  train.loss_args.insert_or_assign("clip", fenmoor::LossArg(0.2f));
  train.loss_args.insert_or_assign("k", fenmoor::LossArg(std::uint32_t{4}));
  train.cum_lens = {0, 12};
  EXPECT_EQ(fenmoor::debug_text(Request(train)),
            "TrainRequest(TrainRequest { model_tag: \"m\", "
            "tokens: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], "
            "image_tokens: [(5, [0.5, -1.0])], "
            "loss_target: [0.0, 1.0], "
            "loss_qualifier: \"tessel.loss/ppo_loss\", "
            "adapter_idx: None, "
            "loss_args: {\"mask\": Ints([0, 1, 2, 3, 4, ..., 15, 16, 17, 18, 19]), "
            "\"advantages\": Floats([0.500, 1.000]), \"clip\": Float(0.2), \"k\": Int(4)}, "
            "cum_lens: [0, 12] })");

  // Floats outside the short lists print in their shortest form, switching to exponents
  // below 1e-4 and from 1e16.
  fenmoor::CharToTokenRewardsRequest rewards{
      "m", "abcdefg", {1e-5f, 1e-4f, 123456.79f, 1e16f, 1e15f, std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::infinity()}};
  // The shortest form is the fewest digits that read back as the same float. 1e15f is really
  // 999999986991104, yet prints as 1000000000000000.0, and its neighbour 1e16 already takes the
  // exponent form.
  EXPECT_EQ(fenmoor::debug_text(Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(rewards)))),
            "FrontRequest(ModelReq(CharToTokenRewards(CharToTokenRewardsRequest { model_tag: \"m\", "
            "text: \"abcdefg\", char_rewards: [1e-5, 0.0001, 123456.79, 1e16, 1000000000000000.0, NaN, -inf] })))");

  fenmoor::DetokenizeRequest detokenize{"m", iota(20)};
  EXPECT_EQ(fenmoor::debug_text(Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(detokenize)))),
            "FrontRequest(ModelReq(Detokenize(DetokenizeRequest { model_tag: \"m\", data: [0, 1, 2, 3, 4, 5, 6, 7, "
            "8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19] })))");
}

TEST(RequestDebugText, WrappersUnitsAndTexts) {
  // Every wrapper adds its own layer to the text, with GeneralReq for requests without a tag where
  // tagged ones show ModelReq. The default GenerateParameters are spelled out as well, so changing
  // a default such as 60000 also changes this expectation.
  fenmoor::RecipeChatRequest chat{"m", {fenmoor::Turn::user("Hi")}, fenmoor::GenerateParameters(), false};
  EXPECT_EQ(fenmoor::debug_text(
                Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::ThreadWithToolsRequest{chat})))),
            "FrontRequest(GeneralReq(ThreadWithTools(ThreadWithToolsRequest(RecipeChatRequest { model_tag: \"m\", "
            "turns: [Turn { role: \"user\", content: [Text(\"Hi\")] }], create_params: GenerateParameters { "
            "stop_sequences: [], max_num_tokens: None, temperature: 1.0, top_p: 1.0, serialized_python: \"\", "
            "max_ttft_ms: 60000, tool_uris: [], resolved_tools: None, recursion_depth: 0 }, stream: false }))))");

  // A request without fields prints as its bare name, with no braces.
  EXPECT_EQ(fenmoor::debug_text(Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::SpawnedModelsRequest{})))),
            "FrontRequest(GeneralReq(SpawnedModels(SpawnedModelsRequest)))");
  EXPECT_EQ(fenmoor::debug_text(Request(fenmoor::Signals::DeallocAll)), "Signals(DeallocAll)");
  EXPECT_EQ(fenmoor::debug_text(fenmoor::ClientMessage::request(5, Request(fenmoor::Signals::Exit))),
            "Request(BodyWithId { id: 5, body: Signals(Exit) })");

  fenmoor::TokenizeRequest tokenize{"m", "say \"hi\"\\\n\t\x01\x7f 'é'"};
  EXPECT_EQ(fenmoor::debug_text(Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(tokenize)))),
            "FrontRequest(ModelReq(Tokenize(TokenizeRequest { model_tag: \"m\", "
            "data: \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\\u{7f} 'é'\" })))");

  // An adapter index of -1 is a present value and prints as Some(-1); only an unset one prints as
  // None. The post-processor prints as its bare enumerator name.
  fenmoor::Forward forward{"m", {1, 2}, {}, fenmoor::PostProcessor::Score, -1};
  EXPECT_EQ(fenmoor::debug_text(Request(forward)),
            "Forward(Forward { model_tag: \"m\", tokens: [1, 2], image_tokens: [], post_processor: Score, "
            "adapter_idx: Some(-1) })");
}

// Only the key varies between callers. With no train budget the batch limit equals the sequence
// length of 8192, so building this value logs no warning.
fenmoor::Spawn spawn_with_key(std::optional<std::string> api_key) {
  return fenmoor::Spawn::new_without_ranks("m", std::nullopt, "openai://gpt", 1, 1, 1, "tok", true, 4096, 8192, 0,
                                           std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                           std::move(api_key));
}

TEST(RequestDebugText, SpawnNeverShowsItsApiKey) {
  const std::string secret = "sk-very-secret-123";
  std::string with_key = fenmoor::debug_text(Request(spawn_with_key(secret)));
  EXPECT_FALSE(contains(with_key, secret)) << with_key;
  // Searching for the prefix alone also catches a key that is merely cut short or partly masked.
  EXPECT_FALSE(contains(with_key, "sk-")) << with_key;
  // Redaction must not make a set key look like an absent one, so the text may not claim None
  // here.
  EXPECT_FALSE(contains(with_key, "api_key: None")) << with_key;
  EXPECT_TRUE(contains(with_key, "model_path: Some(\"openai://gpt\")")) << with_key;
  // The closing brace pins extra_params as the last field, right after ranks.
  EXPECT_TRUE(contains(with_key, "ranks: None, extra_params: None }")) << with_key;

  // Nor does the whole message, nor a value nested deeper.
  std::string message = fenmoor::debug_text(fenmoor::ClientMessage::stream_request(1, Request(spawn_with_key(secret))));
  EXPECT_FALSE(contains(message, secret)) << message;

  std::string without_key = fenmoor::debug_text(Request(spawn_with_key(std::nullopt)));
  EXPECT_TRUE(contains(without_key, "api_key: None, ranks: None")) << without_key;
}

// ---- answer debug texts --------------------------------------------------------------------

TEST(ResponseDebugText, StructVariantsDurationsAndUuids) {
  using fenmoor::Response;
  using fenmoor::ResponseResult;
  // Success and failure print as Ok(...) and Err(...), and the value inside keeps its own layers,
  // so a successful unit result reads Ok(Result(Ok)).
  EXPECT_EQ(fenmoor::debug_text(ResponseResult::ok(Response(fenmoor::CommandCompleted{"m", 2}))),
            "Ok(CommandCompleted { model_tag: \"m\", dp_rank: 2 })");
  EXPECT_EQ(fenmoor::debug_text(ResponseResult::ok(Response(fenmoor::UnitResult::ok()))), "Ok(Result(Ok))");
  EXPECT_EQ(fenmoor::debug_text(ResponseResult::err("boom")), "Err(\"boom\")");
  // Twelve values again, one of the lengths that loss arguments would shorten: lists in answers
  // print in full.
  EXPECT_EQ(fenmoor::debug_text(ResponseResult::ok(Response(std::vector<std::uint32_t>(iota(12))))),
            "Ok(IntArray([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]))");

  fenmoor::GenerateResponse generated;
  generated.completion = "hi";
  generated.uuid = quillet::Uuid{{0x6a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x6b, 0x9c, 0x7d, 0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3}};
  // Durations are seconds plus nanoseconds, so {1, 500000000} is 1.5s and {0, 250000000} is 250ms.
  // Setting two of the four fields to different values shows that each lands under its own name.
  generated.timings = fenmoor::Timings{std::nullopt, fenmoor::Duration{1, 500000000}, std::nullopt,
                                       fenmoor::Duration{0, 250000000}};
  std::string text = fenmoor::debug_text(ResponseResult::ok(Response(generated)));
  // Searching for parts rather than comparing the whole text leaves the answer's other fields free
  // to change without touching this test.
  EXPECT_TRUE(contains(text, "uuid: Some(6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3)")) << text;
  EXPECT_TRUE(contains(text, "timings: Some(Timings { kv_cache_allocated: None, ttft_from_creation: 1.5s, "
                             "ttft_from_cache_allocation: None, tbt: Some(250ms) })"))
      << text;

  // The unit is the largest one that leaves a non-zero whole part: 1250ns becomes 1.25µs, and
  // 999999999ns stays in milliseconds instead of rounding up to 1s. Trailing zeros of the fraction
  // are dropped, but significant digits are kept down to the last nanosecond, as in 3.000000001s.
  struct Case {
    fenmoor::Duration duration;
    const char* text;
  } durations[] = {
      {{0, 0}, "0ns"},           {{0, 7}, "7ns"},          {{0, 1250}, "1.25\u00b5s"},
      {{0, 1000001}, "1.000001ms"}, {{0, 999999999}, "999.999999ms"}, {{2, 0}, "2s"},
      {{1, 500000000}, "1.5s"},  {{3, 1}, "3.000000001s"},
  };
  for (const auto& c : durations) EXPECT_EQ(fenmoor::custom_debug_text(c.duration), c.text);
}

// ---- Spawn::new_without_ranks --------------------------------------------------------------

TEST(SpawnNewWithoutRanks, FillsBudgetsAndWarnsWhenTheTrainBudgetLimits) {
  // The rows follow four rules. The train batch is the train budget, or max_seqlen without one;
  // max_seqlen_train is the smaller of that and max_seqlen; max_seqlen_inf is the smaller of
  // max_seqlen and kv_cache_len; the inference batch is the inference budget, or 4096 without one,
  // capped by kv_cache_len. In the second row a budget of 1024 below 2048 cuts max_seqlen_train to
  // 1024 and warns. In the last row the two are equal, so nothing is limited and no warning is
  // due.
  struct Case {
    std::uint32_t kv_cache_len;
    std::uint32_t max_seqlen;
    std::optional<std::uint32_t> inference_budget;
    std::optional<std::uint32_t> train_budget;
    std::uint32_t max_tokens_in_train_batch, max_seqlen_train, max_seqlen_inf, max_tokens_in_inf_batch;
    const char* warning;
  } cases[] = {
      {4096, 8192, std::nullopt, std::nullopt, 8192, 8192, 4096, 4096, nullptr},
      {4096, 2048, std::nullopt, 1024, 1024, 1024, 2048, 4096,
       "policy: max_seqlen_train will be limited by max_tokens_in_train_batch 1024<2048"},
      {131072, 8192, std::nullopt, std::nullopt, 8192, 8192, 8192, 4096, nullptr},
      {131072, 8192, 65536, 16384, 16384, 8192, 8192, 65536, nullptr},
      {1024, 0, 8192, std::nullopt, 0, 0, 0, 1024, nullptr},
      {4096, 2048, std::nullopt, 2048, 2048, 2048, 2048, 4096, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kv_cache_len) + "/" + std::to_string(c.max_seqlen));
    // Made inside the loop and before the call, so the records counted below belong to this row
    // alone.
    test::ScopedCapture capture;
    auto spawn = fenmoor::Spawn::new_without_ranks("policy", "{}", "model_registry://llama", 2, 1, 4, "tok", false,
                                                   c.kv_cache_len, c.max_seqlen, 3, c.inference_budget,
                                                   c.train_budget, 7, true, "{\"x\":1}", std::nullopt);
    EXPECT_EQ(spawn.max_tokens_in_train_batch, c.max_tokens_in_train_batch);
    EXPECT_EQ(spawn.max_seqlen_train, c.max_seqlen_train);
    EXPECT_EQ(spawn.max_seqlen_inf, c.max_seqlen_inf);
    EXPECT_EQ(spawn.max_tokens_in_inf_batch, c.max_tokens_in_inf_batch);

    auto records = capture->records();
    if (!c.warning) {
      // The streamed part is evaluated only when the expectation fails, that is, when there is a
      // first record to read.
      EXPECT_TRUE(records.empty()) << records.front().message;
      continue;
    }
    // ASSERT rather than EXPECT: with no record, the lines below would index an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, tracing::Level::Warn);
    // The target is checked along with the text because filters decide by level and target, so
    // renaming it would change which directives match.
    EXPECT_EQ(records[0].target, "fenmoor_shared::requests");
    EXPECT_EQ(records[0].message, c.warning);
  }
}

TEST(SpawnNewWithoutRanks, CopiesTheRestAsGiven) {
  test::ScopedCapture capture;
  // With 4096 for both the cache and the sequence length and no budgets, all four derived limits
  // come to 4096 and no warning is due.
  auto spawn = fenmoor::Spawn::new_without_ranks("policy", "{}", "model_registry://llama", 2, 1, 4, "tok", false,
                                                 4096, 4096, 3, std::nullopt, std::nullopt, 7, true, "{\"x\":1}",
                                                 "key");
  fenmoor::Spawn expected;
  expected.model_tag = "policy";
  expected.model_config = "{}";
  expected.model_path = "model_registry://llama";
  // The counts 2, 1 and 4 differ, so two swapped positional arguments would show up in the
  // comparison.
  expected.tp = 2;
  expected.pp = 1;
  expected.dp = 4;
  expected.tokenizer = "tok";
  expected.tokenizer_pretrained = false;
  expected.kv_cache_len = 4096;
  expected.max_seqlen_train = 4096;
  expected.max_seqlen_inf = 4096;
  expected.num_adapters = 3;
  expected.max_tokens_in_inf_batch = 4096;
  expected.max_tokens_in_train_batch = 4096;
  expected.request_id = 7;
  expected.is_trainable = true;
  expected.api_key = "key";
  expected.extra_params = "{\"x\":1}";
  EXPECT_EQ(spawn, expected);  // is_bidirectional, spawn_lora, override_with_scalar_head false; ranks absent
  EXPECT_TRUE(capture->records().empty());
}

}  // namespace
