// The JSON codec: required, optional, defaulted and repeated fields, enum forms, UUIDs, free-form
// values, placed failures, non-finite floats, number and string texts, the catalogue's JSON
// shapes and the reading of text frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenmoor/protocol.hpp"
#include "quillet/codec.hpp"
#include "test_util.hpp"

namespace {

using fenmoor::Request;
using fenmoor::Response;
using fenmoor::ResponseResult;
using fenmoor::ServerMessage;

template <class T>
std::string json_of(const T& value) {
  // T picks the writer, so a float and a double of the same value can come out as different texts;
  // FloatNumberTexts relies on this.
  return quillet::json::to_string(value);
}

template <class T>
auto from_json(std::string_view text) {
  // T cannot be deduced from the text, so every caller names it. The return type is deduced and
  // behaves like an expected: it tests true when decoded, dereferences to the value and otherwise
  // gives error().
  return quillet::from_json_text<T>(text);
}

// The Response inside {"Ok": ...}; fails the test when the text is not an Ok result.
Response ok_response(std::string_view body) {
  auto result = from_json<ResponseResult>(body);
  // The streamed operand runs only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(result) << result.error().to_string();
  // gtest's ASSERT macros return void and cannot be used in a function that returns a value, so
  // the failure is recorded with ADD_FAILURE and the function returns by hand. A text that decodes
  // to an Err result passes the expectation above and is caught here.
  if (!result || !result->is_ok()) {
    ADD_FAILURE() << "not an Ok result: " << body;
    // The caller goes on with a default Response after the recorded failure. A std::get for
    // another alternative then throws, so a bad text may show up as two failures in one test.
    return Response();
  }
  return std::get<0>(*result);
}

// The JSON failure text of decoding `text` as T (empty when it decodes).
template <class T>
std::string json_failure(std::string_view text) {
  // Because success is reported as an empty string, comparing the result with "" asserts that the
  // text decodes, while comparing with a message asserts both the failure and its place.
  auto decoded = from_json<T>(text);
  if (decoded) return "";
  // The kind is checked here once for every caller; detail() then gives the message without the
  // `JsonError: ` prefix that to_string() puts before it.
  EXPECT_EQ(decoded.error().kind(), quillet::SerializationDeserializationError::Kind::JsonError);
  return decoded.error().detail();
}

// Shared by the requests in GeneralRequests, which wrap the same chat in two different ways and
// compare the bytes, so both must start from identical content.
fenmoor::RecipeChatRequest chat_request() {
  return fenmoor::RecipeChatRequest{"m", {fenmoor::Turn::user("Hi")}, fenmoor::GenerateParameters(), false};
}

// The text of a default GenerateParameters, used alone and spliced into a larger request. It fixes
// the field order, writes the absent limit as null and keeps the decimal point in 1.0.
constexpr std::string_view default_params_json =
    R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]})";

// ---- reading answers -----------------------------------------------------------------------

TEST(JsonDecode, MissingRequiredFieldsAreNamedAndOptionalOnesReadAbsent) {
  auto created = ok_response(R"({"Ok":{"CreateResponse":{"completion":"hi","finish_reason":"stop"}}})");
  // The index pins the position of CreateResponse among the alternatives; the ASSERT stops the
  // test before std::get could throw on another one.
  ASSERT_EQ(created.index(), 3u);
  const auto& generated = std::get<fenmoor::GenerateResponse>(created);
  EXPECT_EQ(generated.completion, "hi");
  EXPECT_EQ(generated.finish_reason, fenmoor::FinishReason::stop);
  // Leaving out an optional field is no failure: all three keys are missing from the text and read
  // as empty.
  EXPECT_FALSE(generated.usage);
  EXPECT_FALSE(generated.uuid);
  EXPECT_FALSE(generated.timings);

  // A missing field is found, and placed, at the end of its record.
  struct Case {
    // Columns count from 1 and point at the brace that closes the incomplete record. In the second
    // case the inner record opens at column 25, `"finish_reason":"stop"` fills 26 to 47, and its
    // closing brace, where `completion` is found missing, is column 48. The outer braces that
    // follow do not matter.
    const char* body;
    const char* field;
    int column;
  } cases[] = {
      {R"({"Ok":{"TokenCreateResponse":{"data":[1],"finish_reason":"stop"}}})", "timings", 64},
      {R"({"Ok":{"CreateResponse":{"finish_reason":"stop"}}})", "completion", 48},
      {R"({"Ok":{"TokenCreateResponse":{"data":[1],"finish_reason":"stop","timings":{}}}})", "ttft_from_creation", 76},
      {R"({"Ok":{"TokenCreateResponse":{"data":[],"finish_reason":"stop","timings":{"ttft_from_creation":{"secs":1}}}}})",
       "nanos", 105},
      {R"({"Ok":{"Progress":{"current":1,"unit":"Elements"}}})", "total", 49},
      {R"({"Ok":{"Turns":[{"role":"user"}]}})", "content", 31},
      {R"({"Ok":{"Result":{"Error":{"msg":[],"status":[]}}}})", "rank", 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json_failure<ResponseResult>(c.body),
              "missing field `" + std::string(c.field) + "` at line 1 column " + std::to_string(c.column));
  }

  // This record lacks both `finish_reason` and `timings`. The check stops at the opening
  // backquote, so it does not fix which of them is named first; what it adds is that the failure
  // survives the whole envelope decoder and carries the JsonError prefix.
  std::string_view text = R"({"Response":{"id":1,"body":{"Ok":{"TokenCreateResponse":{"data":[]}}}}})";
  auto envelope =
      fenmoor::decode_server_message(std::vector<std::uint8_t>(text.begin(), text.end()), quillet::ContentType::Json);
  ASSERT_FALSE(envelope);
  EXPECT_TRUE(envelope.error().to_string().starts_with("JsonError: missing field `")) << envelope.error().to_string();
}

TEST(JsonDecode, UnknownFieldsAreIgnored) {
  // The unknown `extra` holds a nested list and object, so skipping it means consuming a whole
  // value, not one token. `cached_tokens` tests the same inside a nested record, and `timings`
  // given as null must read as absent.
  auto response = ok_response(
      R"({"Ok":{"CreateResponse":{"completion":"hi","extra":[1,{"x":null}],"finish_reason":"length",)"
      R"("usage":{"completion_tokens":1,"prompt_tokens":2,"cached_tokens":3},"timings":null}}})");
  const auto& generated = std::get<fenmoor::GenerateResponse>(response);
  EXPECT_EQ(generated.finish_reason, fenmoor::FinishReason::length);
  ASSERT_TRUE(generated.usage);
  EXPECT_EQ(*generated.usage, (fenmoor::Usage{1, 2}));
  EXPECT_FALSE(generated.timings);
}

TEST(JsonDecode, UnitResultOkAndWorkerError) {
  // The success case has no payload and is written as a bare string, while the error case is an
  // object with one key. Both forms must decode, and below both must be written back in the same
  // shape.
  EXPECT_EQ(ok_response(R"({"Ok":{"Result":"Ok"}})"), Response(fenmoor::UnitResult::ok()));
  auto failed = ok_response(R"({"Ok":{"Result":{"Error":{"msg":["cuda oom"],"status":[1],"rank":[0]}}}})");
  const auto& result = std::get<fenmoor::UnitResult>(failed);
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<fenmoor::WorkerError>(result), (fenmoor::WorkerError{{"cuda oom"}, {1}, {0}}));
  EXPECT_EQ(json_of(ResponseResult::ok(failed)), R"({"Ok":{"Result":{"Error":{"msg":["cuda oom"],"status":[1],"rank":[0]}}}})");
  EXPECT_EQ(json_of(ResponseResult::ok(Response(fenmoor::UnitResult::ok()))), R"({"Ok":{"Result":"Ok"}})");
}

TEST(JsonDecode, FinishReasonAcceptsOnlyLowerCaseNames) {
  // The order is that of the enumerators: the loop compares each index with the decoded value's
  // number, so moving an enumerator breaks the test even if its name stays the same.
  const char* accepted[] = {"stop", "length", "running", "timeout"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto decoded = from_json<fenmoor::FinishReason>("\"" + std::string(accepted[i]) + "\"");
    ASSERT_TRUE(decoded) << accepted[i];
    EXPECT_EQ(static_cast<std::size_t>(*decoded), i);
    EXPECT_EQ(json_of(*decoded), "\"" + std::string(accepted[i]) + "\"");
  }
  // The failure is placed at the closing quote: `"Stop"` is six characters long, hence column 6.
  EXPECT_EQ(json_failure<fenmoor::FinishReason>(R"("Stop")"),
            "unknown variant `Stop`, expected one of `stop`, `length`, `running`, `timeout` at line 1 column 6");
  // The same strictness holds for a reason nested in a response, and the next check covers an
  // unknown response name. Only the start of the text is compared, so the list of expected names
  // can grow.
  EXPECT_TRUE(json_failure<ResponseResult>(R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"STOP"}}})")
                  .starts_with("unknown variant `STOP`"));
  EXPECT_TRUE(json_failure<ResponseResult>(R"({"Ok":{"Bogus":1}})").starts_with("unknown variant `Bogus`"));
}

TEST(JsonDecode, EmptyListsAndZeroDurations) {
  // An empty list is a value of its own and must decode to an empty vector, not to a failure or an
  // absent field.
  EXPECT_EQ(ok_response(R"({"Ok":{"IntArray":[]}})"), Response(std::vector<std::uint32_t>{}));
  // `timings` comes before `finish_reason` here, unlike in the earlier texts, so the reading must
  // not depend on field order. A duration of zero counts as present, while the unmentioned `tbt`
  // stays empty.
  auto response = ok_response(
      R"({"Ok":{"TokenCreateResponse":{"data":[7],"timings":{"ttft_from_creation":{"secs":0,"nanos":0}},)"
      R"("finish_reason":"timeout"}}})");
  const auto& created = std::get<fenmoor::TokenCreateResponse>(response);
  EXPECT_EQ(created.timings.ttft_from_creation, (fenmoor::Duration{0, 0}));
  EXPECT_FALSE(created.timings.tbt);
  EXPECT_EQ(created.finish_reason, fenmoor::FinishReason::timeout);
}

TEST(JsonDecode, ErrBodyIsAnErrorResult) {
  // An Err body is a successful decode that yields an error result; from_json itself fails only
  // when the text does not fit the type.
  auto message = from_json<ServerMessage>(R"({"Response":{"id":4,"body":{"Err":"model not found"}}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, ServerMessage::response(4, ResponseResult::err("model not found")));

  auto item = from_json<ServerMessage>(R"({"StreamResponse":{"id":2,"body":{"Item":{"Err":"x"}}}})");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, ServerMessage::stream_response(2, quillet::StreamItem<ResponseResult>(ResponseResult::err("x"))));
  // The end of a stream carries no data, so it is the bare string "Finish" where an item is an
  // object with one key.
  auto finish = from_json<ServerMessage>(R"({"StreamResponse":{"id":2,"body":"Finish"}})");
  ASSERT_TRUE(finish);
  EXPECT_EQ(*finish, ServerMessage::stream_response(2, quillet::StreamItem<ResponseResult>::finish()));

  // Err takes a string, not a number, and a result object holds exactly one key, so `Ok` with
  // `Err` beside it is refused. The messages are left open here; only the failure is required.
  EXPECT_NE(json_failure<ResponseResult>(R"({"Err":5})"), "");
  EXPECT_NE(json_failure<ResponseResult>(R"({"Ok":{"StringResponse":"a"},"Err":"b"})"), "");
}

TEST(JsonDecode, UuidsParseLeniantlyAndReportBadText) {
  const std::string canonical = "6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";
  // The text is spliced between the quotes without escaping, so the forms passed in must not
  // contain a quote or a backslash.
  auto with_uuid = [](std::string text) {
    return R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"stop","uuid":")" + text + R"("}}})";
  };
  // Five spellings of one UUID: canonical, upper case, without hyphens, in braces and with the
  // `urn:uuid:` prefix. Writing any of them back gives the lower-case hyphenated form, so the
  // spelling received is not kept.
  for (std::string form : {canonical, std::string("6A1B2C3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3"),
                           std::string("6a1b2c3d4e5f4a6b9c7d8e9fa0b1c2d3"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    SCOPED_TRACE(form);
    auto response = ok_response(with_uuid(form));
    const auto& uuid = std::get<fenmoor::GenerateResponse>(response).uuid;
    ASSERT_TRUE(uuid);
    EXPECT_EQ(json_of(*uuid), "\"" + canonical + "\"");
  }
  // In order: no UUID at all, an empty text, one digit short, a first hyphen shifted by one place
  // with the length unchanged, and a last digit that is not hexadecimal.
  for (std::string bad : {std::string("not-a-uuid"), std::string(""), canonical.substr(1),
                          std::string("6a1b2c3d4-e5f-4a6b-9c7d-8e9fa0b1c2d3"), canonical.substr(0, 35) + "g"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(json_failure<ResponseResult>(with_uuid(bad)).starts_with("UUID parsing failed: "));
  }
}

TEST(JsonDecode, IntegersMustFitTheirType) {
  // The value is inserted as raw JSON and starts at column 94. Failures are placed at its last
  // character: `-1` ends at 95, `1.0` and `"1"` at 96, and the ten digits of 4294967296 at 103.
  auto usage = [](std::string value) {
    return R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"stop","usage":{"completion_tokens":)" +
           value + R"(,"prompt_tokens":0}}}})";
  };
  // 4294967295 is 2^32 - 1, the largest u32, and must pass; the next integer must fail instead of
  // wrapping to 0.
  EXPECT_EQ(json_failure<ResponseResult>(usage("4294967295")), "");
  EXPECT_EQ(json_failure<ResponseResult>(usage("4294967296")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 103");
  EXPECT_EQ(json_failure<ResponseResult>(usage("-1")), "invalid value: integer `-1`, expected u32 at line 1 column 95");
  // A float with a whole value is still the wrong type, and so is a number in quotes; neither is
  // converted.
  EXPECT_EQ(json_failure<ResponseResult>(usage("1.0")),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 96");
  EXPECT_EQ(json_failure<ResponseResult>(usage("\"1\"")), "invalid type: string \"1\", expected u32 at line 1 column 96");

  // 2^64 - 1 must arrive exactly. A double has 53 bits of precision, so an id read by way of one
  // would be rounded.
  auto max_id = from_json<ServerMessage>(R"({"Response":{"id":18446744073709551615,"body":{"Err":""}}})");
  ASSERT_TRUE(max_id);
  EXPECT_EQ(std::get<0>(*max_id).id, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonDecode, RepeatedFieldsFailAndRepeatedMapKeysKeepTheLast) {
  // The failure is placed at the closing quote of the second `mult`, column 38, before its value
  // is read, so it does not matter whether the two values agree.
  EXPECT_EQ(json_failure<fenmoor::TurnWeight>(R"({"flavor":"PerToken","mult":0.5,"mult":1})"),
            "duplicate field `mult` at line 1 column 38");
  // A repeated unknown key is skipped each time; a repeated option is as repeated as any field.
  EXPECT_EQ(json_failure<fenmoor::TurnWeight>(R"({"x":1,"x":2,"flavor":"PerToken","mult":0.5})"), "");
  // Both values are null, so a repeat has to be recognised by the key having been seen, not by the
  // field already holding a value.
  EXPECT_EQ(json_failure<ResponseResult>(
                R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"stop","uuid":null,"uuid":null}}})"),
            "duplicate field `uuid` at line 1 column 82");

  // Keys of a map are data, not fields of a record, so a repeat is allowed and the later entry
  // replaces the earlier one: `accepted` ends up as 2.
  auto feedback = from_json<fenmoor::EvalResult>(
      R"({"DirectFeedback":{"k":{"accepted":1,"rejected":0},"k":{"accepted":2,"rejected":0}}})");
  ASSERT_TRUE(feedback) << feedback.error().to_string();
  EXPECT_EQ(json_of(*feedback), R"({"DirectFeedback":{"k":{"accepted":2,"rejected":0}}})");
}

TEST(JsonDecode, UnknownVariantsListTheNamesAsTheirCountAsks) {
  struct Case {
    // The wording depends on how many names there are: one stands alone, two are joined by `or`,
    // and the four finish reasons tested earlier follow `one of`. The place is the end of the
    // offending name, so `{"Bogus"` gives column 8.
    std::string text;
    std::string failure;
  } cases[] = {
      {R"({"Bogus":1})", "unknown variant `Bogus`, expected `Ok` or `Err` at line 1 column 8"},
      {R"({"Ok":{"Result":"Maybe"}})", "unknown variant `Maybe`, expected `Ok` or `Error` at line 1 column 23"},
      {R"({"Ok":{"Progress":{"current":1,"total":2,"unit":"Bytes"}}})",
       "unknown variant `Bytes`, expected `Elements` at line 1 column 55"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_failure<ResponseResult>(c.text), c.failure) << c.text;
  EXPECT_EQ(json_failure<fenmoor::TurnContentFragment>(R"({"Video":"x"})"),
            "unknown variant `Video`, expected `Text` or `Image` at line 1 column 8");
}

TEST(JsonDecode, LoneSurrogatesAndBadTextArePlacedNotThrownThrough) {
  struct Case {
    std::string text;
    std::string failure;
  } cases[] = {
      {R"({"Event":{"Log":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"Event":{"Log":"\ud800"}})", "unexpected end of hex escape at line 1 column 24"},
      {R"({"Event":{"Log":"\ud800\u0041"}})", "lone leading surrogate in hex escape at line 1 column 29"},
      {R"({"Event":{"Log":"\ud800\n"}})", "unexpected end of hex escape at line 1 column 25"},
      {R"({"Event":{"Log":"\ud8"}})", "invalid escape at line 1 column 22"},
      {"{\"Event\":{\"Log\":\"a\nb\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"Event":{"Log":"x"}} {})", "trailing characters at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Event":{"Log":"x"},})", "expected value at line 1 column 20"},  // an enum is one key
  };
  for (const auto& c : cases) EXPECT_EQ(json_failure<ServerMessage>(c.text), c.failure) << c.text;
}

TEST(JsonDecode, FreeFormValuesAreReadByTheSameRules) {
  using fenmoor::artifacts::Turn;
  auto turn = from_json<Turn>(R"({"role":"r","content":"c","metadata":{"b":[1,-2,2.5,"\u00e9\ud83d\ude00",null,true],"a":{}}})");
  ASSERT_TRUE(turn) << turn.error().to_string();
  // The reference text spells the characters out and lists the keys in another order; nlohmann's
  // objects compare by content, so key order does not matter.
  EXPECT_EQ(turn->metadata, nlohmann::json::parse(R"({"a":{},"b":[1,-2,2.5,"é😀",null,true]})"));

  struct Case {
    // Columns count over the whole turn, whose metadata starts at column 38. The record takes one
    // nesting level itself, so 126 brackets reach the limit of 127 and pass. With 127, the last
    // opening bracket, at column 37 + 127 = 164, is one too many.
    std::string metadata;
    std::string failure;
  } cases[] = {
      {R"({"k":"\ud800"})", "unexpected end of hex escape at line 1 column 50"},
      {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 45"},
      {"[1e999]", "number out of range at line 1 column 43"},
      {"[1,]", "trailing comma at line 1 column 41"},
      // 127 levels of lists and objects at most, the turn's own included.
      {std::string(126, '[') + std::string(126, ']'), ""},
      {std::string(127, '[') + std::string(127, ']'), "recursion limit exceeded at line 1 column 164"},
  };
  for (const auto& c : cases) {
    // The metadata goes in as raw JSON, so a malformed value stays malformed inside an otherwise
    // valid turn.
    std::string text = R"({"role":"r","content":"c","metadata":)" + c.metadata + "}";
    EXPECT_EQ(json_failure<Turn>(text), c.failure) << c.metadata;
  }
  // Parsing a free-form text alone fails the same way.
  try {
    // parse reports by throwing JsonFailure, where from_json_text returns an error. Here the
    // column counts from the start of the free-form text: the `x` standing where a second escape
    // is needed is column 13.
    quillet::json::parse(R"({"a":"\ud800x"})");
    ADD_FAILURE() << "parsed";
  } catch (const quillet::JsonFailure& e) {
    EXPECT_STREQ(e.what(), "unexpected end of hex escape at line 1 column 13");
  }
}

TEST(JsonDecode, BooleansAndDefaultedFields) {
  auto request = from_json<Request>(R"({"StringCreate":{"prompt":"p","model_tag":"m","streaming":true}})");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_TRUE(std::get<fenmoor::GenerateRequest>(*request).streaming);
  // The number 1 is not taken for true. In the next case `tru` begins at column 59 and breaks off
  // at the brace in column 62, which is where the literal is reported.
  EXPECT_EQ(json_failure<Request>(R"({"StringCreate":{"prompt":"p","model_tag":"m","streaming":1}})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 59");
  EXPECT_EQ(json_failure<Request>(R"({"StringCreate":{"prompt":"p","model_tag":"m","streaming":tru}})"),
            "expected ident at line 1 column 62");
  // A record may be a list of its fields in order. A short list leaves defaulted fields at their
  // defaults, but an option is not defaulted: the list must reach it.
  auto listed = from_json<Request>(R"({"StringCreate":["p","m",{},true,null]})");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, Request(fenmoor::GenerateRequest{"p", "m", {}, true, std::nullopt}));
  // The length counts the defaulted fields as filled: two values given plus two defaults make 4,
  // and the fifth field, an option, has nothing to read. The failure is placed at the closing
  // bracket, column 25.
  EXPECT_EQ(json_failure<Request>(R"({"StringCreate":["p","m"]})"),
            "invalid length 4, expected struct GenerateRequest with 5 elements at line 1 column 25");
}

// ---- writing requests and job reports ------------------------------------------------------

TEST(JsonEncode, GenerateParametersWriteTheirSixWireFieldsOnly) {
  fenmoor::GenerateParameters params;
  EXPECT_EQ(json_of(params), default_params_json);
  // These three members live in memory but are not sent. Setting them must change neither the JSON
  // nor the compact bytes, so a value put there is lost on the way to the peer.
  params.serialized_python = "print(1)";
  params.resolved_tools = std::vector<std::string>{"calc"};
  params.recursion_depth = 3;
  EXPECT_EQ(json_of(params), default_params_json);
  // In order: an empty stop list, an absent token limit, two little-endian floats of 1.0, then
  // 60000 as a varint of seven bits per byte, lowest first (0x60 + 0x54 * 128 + 3 * 16384), and an
  // empty tool list.
  EXPECT_EQ(test::hex(quillet::compact::to_bytes(params)), "0000" "0000803f" "0000803f" "e0d403" "00");

  // An empty object has to give the same values as the default constructor, so the two sources of
  // defaults cannot drift apart.
  auto from_empty = from_json<fenmoor::GenerateParameters>("{}");
  ASSERT_TRUE(from_empty);
  EXPECT_EQ(*from_empty, fenmoor::GenerateParameters());
  // Defaults apply field by field: the two named values are taken and the others keep theirs.
  auto partial = from_json<fenmoor::GenerateParameters>(R"({"temperature":0.5,"max_num_tokens":16})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->temperature, 0.5f);
  EXPECT_EQ(partial->max_num_tokens, 16u);
  EXPECT_EQ(partial->top_p, 1.0f);
  EXPECT_EQ(partial->max_ttft_ms, 60000u);

  // A string request without create_params or streaming takes their defaults.
  auto request = from_json<Request>(R"({"StringCreate":{"prompt":"p","model_tag":"m"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, Request(fenmoor::GenerateRequest{"p", "m", {}, false, std::nullopt}));
  // `prompt` has no default, so leaving it out is a failure even though other fields of the same
  // record may be omitted.
  EXPECT_EQ(json_failure<Request>(R"({"StringCreate":{"model_tag":"m"}})"), "missing field `prompt` at line 1 column 33");
}

TEST(JsonEncode, GeneralRequests) {
  Request spawned(fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::SpawnedModelsRequest{})));
  EXPECT_EQ(json_of(spawned), R"({"FrontRequest":{"GeneralReq":{"SpawnedModels":{}}}})");
  // One byte for each nested choice, from the outside in: 15 for the request, 1 for the untagged
  // form, 0 for the spawned-models request. The empty record itself adds no byte.
  EXPECT_EQ(test::hex(quillet::compact::to_bytes(spawned)), "0f0100");

  Request tools(fenmoor::FrontRequest(fenmoor::FrontRequestWithoutTag(fenmoor::ThreadWithToolsRequest{chat_request()})));
  std::string expected = R"({"FrontRequest":{"GeneralReq":{"ThreadWithTools":{"model_tag":"m","turns":[{"role":"user",)"
                         R"("content":[{"Text":"Hi"}]}],"create_params":)" +
                         std::string(default_params_json) + R"(,"stream":false}}}})";
  EXPECT_EQ(json_of(tools), expected);
  auto back = from_json<Request>(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tools);

  // The wrapper adds nothing to the compact form either.
  Request chat{fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(chat_request()))};
  // Both requests begin with three one-byte variant indexes, which are left out of the comparison;
  // from the fourth byte on, the same chat must give the same bytes.
  auto tools_bytes = quillet::compact::to_bytes(tools);
  auto chat_bytes = quillet::compact::to_bytes(chat);
  // This has to come first and has to be an ASSERT: std::equal below takes no end for the second
  // range and would read past it if chat_bytes were shorter.
  ASSERT_EQ(tools_bytes.size(), chat_bytes.size());
  EXPECT_TRUE(std::equal(tools_bytes.begin() + 3, tools_bytes.end(), chat_bytes.begin() + 3));
}

TEST(JsonEncode, TrainRequestLossArguments) {
  fenmoor::TrainRequest train;
  train.model_tag = "m";
  // Empty lists, the empty map and the absent adapter are all written, as `[]`, `{}` and null; no
  // field is dropped for being empty.
  EXPECT_EQ(json_of(Request(train)),
            R"({"TrainRequest":{"model_tag":"m","tokens":[],"image_tokens":[],"loss_target":[],"loss_qualifier":"",)"
            R"("adapter_idx":null,"loss_args":{},"cum_lens":[]}})");

  // Entries stay in the order they were built, in both forms.
  train.loss_args.insert_or_assign("zeta", fenmoor::LossArg(0.5f));
  // The explicit unsigned type selects the integer alternative, which is written under `Int`; the
  // `f` suffix on the neighbouring values selects `Float`.
  train.loss_args.insert_or_assign("alpha", fenmoor::LossArg(std::uint32_t{3}));
  train.loss_args.insert_or_assign("mid", fenmoor::LossArg(fenmoor::FloatArray{{0.5f, 1.0f}}));
  train.loss_args.insert_or_assign("ids", fenmoor::LossArg(fenmoor::IntArray{{1, 2}}));
  train.loss_args.insert_or_assign("zeta", fenmoor::LossArg(0.25f));  // replaced in place
  EXPECT_EQ(json_of(train.loss_args),
            R"({"zeta":{"Float":0.25},"alpha":{"Int":3},"mid":{"Floats":{"data":[0.5,1.0]}},"ids":{"Ints":{"data":[1,2]}}})");
  // The first byte is the entry count. Each entry is a key length, the key, a variant index and
  // the value: `zeta` is 04, four letters, 02 for Float and 0.25 as a little-endian float. Here
  // Floats is 0, Ints 1, Float 2 and Int 3, so reordering these alternatives changes the wire
  // format. The one-field array records add nothing around their list.
  EXPECT_EQ(test::hex(quillet::compact::to_bytes(train.loss_args)),
            "04"
            "047a657461" "02" "0000803e"
            "05616c706861" "03" "03"
            "036d6964" "00" "02" "0000003f0000803f"
            "03696473" "01" "02" "0102");
}

TEST(JsonEncode, DirectFeedbackKeysAscendWhateverTheInsertionOrder) {
  // A std::map iterates in key order, so `correctness` comes out first although it was added last.
  // The loss arguments of a train request, by contrast, keep the order in which they were built.
  std::map<std::string, fenmoor::AcceptanceResult> feedback;
  feedback.emplace("helpfulness", fenmoor::AcceptanceResult{7, 3});
  feedback.emplace("correctness", fenmoor::AcceptanceResult{9, 1});
  fenmoor::EvalResult result(feedback);
  EXPECT_EQ(json_of(result),
            R"({"DirectFeedback":{"correctness":{"accepted":9,"rejected":1},"helpfulness":{"accepted":7,"rejected":3}}})");
  // 00 selects DirectFeedback and 02 is the number of entries. Each key follows its length, 0b for
  // eleven letters, and then come the accepted and rejected counts.
  EXPECT_EQ(test::hex(quillet::compact::to_bytes(result)),
            "0002" "0b636f72726563746e657373" "0901" "0b68656c7066756c6e657373" "0703");
}

TEST(JsonEncode, JobMessages) {
  // The stage type chooses the key inside `info`, here `Infer`. Absent counts are written as null,
  // so a reader finds every field in its place.
  fenmoor::JobMessage infer(fenmoor::StageUpdate{
      "job-1", "infer", fenmoor::JobStageInfo(fenmoor::BatchInferenceJobStage{std::nullopt, std::nullopt, "https://m/3"})});
  EXPECT_EQ(json_of(infer),
            R"({"JobUpdate":{"job_id":"job-1","stage_key":"infer","info":{"Infer":{"tot_num_samples":null,)"
            R"("processed_num_samples":null,"monitoring_link":"https://m/3"}}}})");

  fenmoor::TrainingJobStage train;
  EXPECT_EQ(json_of(fenmoor::JobStageInfo(train)),
            R"({"Train":{"monitoring_link":null,"tot_num_samples":null,"processed_num_samples":null,"checkpoints":[]}})");

  fenmoor::JobArtifact artifact{"a1", "eval set", fenmoor::JobArtifactKind::Evaluation, std::nullopt, std::nullopt};
  EXPECT_EQ(json_of(artifact), R"({"id":"a1","name":"eval set","kind":"Evaluation","uri":null,"metadata":null})");

  // The aggregate is filled by position: 1, 2, 3 become `wins`, `ties` and `looses`, so swapping
  // members would silently swap the counts.
  fenmoor::EvalJobStage eval{1, 0, fenmoor::EvalResult(fenmoor::Comparison{"ref", {1, 2, 3}}), std::nullopt};
  EXPECT_EQ(json_of(fenmoor::JobStageInfo(eval)),
            R"({"Eval":{"tot_num_samples":1,"processed_num_samples":0,"result":{"Comparison":{"ref_model":"ref",)"
            R"("result":{"wins":1,"ties":2,"looses":3}}},"monitoring_link":null}})");
}

TEST(JsonEncode, EvalSamplesAndNonFiniteFloats) {
  fenmoor::artifacts::Interaction interaction;
  // A nullptr makes the metadata a JSON null, which is written like an absent option.
  interaction.turns.push_back(fenmoor::artifacts::Turn{"user", "What is 2+2?", nullptr});
  fenmoor::artifacts::EvalSample sample{fenmoor::artifacts::EvalSampleInteraction(interaction),
                                        {fenmoor::artifacts::Grade{1.0f, "exact_match", std::nullopt}},
                                        "ds-1",
                                        "sample-1"};
  EXPECT_EQ(json_of(sample),
            R"({"interaction":{"New":{"turns":[{"role":"user","content":"What is 2+2?","metadata":null}],)"
            R"("metadata":null,"completion_tokens_count":null,"prompt_tokens_count":null,"model_key":"",)"
            R"("usage_id":null}},"grades":[{"value":1.0,"grader_key":"exact_match","reasoning":null}],)"
            R"("dataset_key":"ds-1","id":"sample-1"})");

  // JSON has no text for NaN or the infinities, so all three become null. The sign and the kind
  // are lost, and the value cannot be recovered from the text.
  for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(json_of(fenmoor::artifacts::Grade{value, "g", "why"}), R"({"value":null,"grader_key":"g","reasoning":"why"})");
  }

  // Metadata is any JSON value; object keys come out in ascending order.
  fenmoor::artifacts::EvalSample existing{fenmoor::artifacts::EvalSampleInteraction(std::string("int-7")), {}, "d", "i"};
  EXPECT_EQ(json_of(existing), R"({"interaction":{"Existing":"int-7"},"grades":[],"dataset_key":"d","id":"i"})");
  fenmoor::artifacts::Turn turn{"assistant", "4", nlohmann::json::parse(R"({"zeta":[1.5,-2,null],"alpha":{"b":true}})")};
  EXPECT_EQ(json_of(turn),
            R"({"role":"assistant","content":"4","metadata":{"alpha":{"b":true},"zeta":[1.5,-2,null]}})");
}

TEST(JsonEncode, FloatNumberTexts) {
  struct Case {
    // The shortest digits that identify the float are written, with `.0` added to whole numbers
    // and the sign of zero kept. The form changes with size: 1e12 is still written out while 1e13
    // takes an exponent, and 1e-6 is written out while 1e-7 is not.
    float value;
    const char* text;
  } floats[] = {
      {0.001f, "0.001"}, {1e-7f, "1e-7"},     {1e-6f, "0.000001"}, {1.0f, "1.0"},    {0.0f, "0.0"},
      {-0.0f, "-0.0"},   {1e20f, "1e20"},     {0.7f, "0.7"},       {-0.25f, "-0.25"}, {123456.79f, "123456.79"},
      {1e12f, "1000000000000.0"},             {1e13f, "1e13"},     {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},        {1e-45f, "1e-45"},
  };
  for (const auto& c : floats) EXPECT_EQ(json_of(c.value), c.text) << c.text;

  struct DoubleCase {
    // Doubles switch at other sizes: 1e15 is written out and 1e16 is not, 1e-5 is and 1e-6 is not.
    // So 1e-6 has one text as a float and another as a double, and widening a float before writing
    // it would change the output.
    double value;
    const char* text;
  } doubles[] = {
      {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {0.7, "0.7"},
  };
  for (const auto& c : doubles) EXPECT_EQ(json_of(c.value), c.text) << c.text;

  // 0.7 read into an f32 prints as 0.7 again, not as its double expansion.
  auto weight = from_json<fenmoor::TurnWeight>(R"({"flavor":"PerToken","mult":0.7})");
  ASSERT_TRUE(weight);
  EXPECT_EQ(json_of(*weight), R"({"flavor":"PerToken","mult":0.7})");
}

TEST(JsonEncode, StringEscaping) {
  std::string text = "say \"hi\"\\ \n\r\t\b\f\x01\x1f\x7f é 😀 </";
  fenmoor::Turn turn = fenmoor::Turn::user(text);
  std::string json = json_of(turn);
  EXPECT_EQ(json, "{\"role\":\"user\",\"content\":[{\"Text\":\"say \\\"hi\\\"\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f é 😀 </\"}]}");
  auto back = from_json<fenmoor::Turn>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, turn);

  auto escaped = from_json<fenmoor::Turn>(R"({"role":"\u0075ser","content":[{"Text":"\u00e9\ud83d\ude00"}]})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, fenmoor::Turn::user("é😀"));
}

// ---- text frames ---------------------------------------------------------------------------

// Strings are scanned eight bytes at a time: a character to escape must be found wherever it
// falls in or across those words, next to bytes that need no escaping (UTF-8 included), and a
// byte that merely looks close to one (0x1f against 0x20, 0x7f, high bytes) must pass as it is.
TEST(JsonEncode, EscapesAreFoundAtEveryPositionOfALongString) {
  // The expected escapes are spelled out by hand, so the test does not borrow its answers from the
  // code it checks.
  auto escaped_one = [](char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\x01': return "\\u0001";
      case '\x1f': return "\\u001f";
      default: return std::string(1, c);
    }
  };
  // The literal is split after `\xa9` because a hex escape takes in every hex digit that follows,
  // and `cdef` are such digits. The bytes 0xff and 0x80 are not valid UTF-8 here; append_string
  // must copy them without checking.
  const std::string filler = "ab\xc3\xa9" "cdefg\x7f\xff hij\x80klmnop";  // 24 bytes, none to escape
  // Space and 0x7f need no escape and serve as counter-examples: treating them as special would be
  // just as wrong as missing a quote.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f'}) {
    // The bound is inclusive so that the character is also placed after the last filler byte,
    // where a scan by whole words has to finish with the remainder.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler.substr(0, at) + special + filler.substr(at);
      std::string expected = "\"" + filler.substr(0, at) + escaped_one(special) + filler.substr(at) + "\"";
      std::string out;
      quillet::json::append_string(out, text);
      EXPECT_EQ(out, expected) << "character " << int(special) << " at " << at;
    }
  }
  std::string twice;
  // The quote is the eighth byte, the last of the first word, and the backslash is the
  // seventeenth, the first byte after two full words.
  quillet::json::append_string(twice, "0123456\"89abcdef\\");
  EXPECT_EQ(twice, "\"0123456\\\"89abcdef\\\\\"");
}

// Eight bytes are checked at once; a byte to escape may also mark the byte after it (a borrow in
// the check), which must neither be escaped nor hide the next escape.
TEST(JsonEncode, EscapesNextToEachOtherAndToTheirNeighbours) {
  using namespace std::string_literals;
  // Several pairs put a character next to the one whose code is one higher: 0x1f and space, the
  // quote and `#`, the backslash and `]`. The `s` suffix keeps the text after the zero byte, at
  // which a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"\x00 abcdefgh"s, "\"\\u0000 abcdefgh\""},
      {"ab\x1f\x20" "cdefgh"s, "\"ab\\u001f cdefgh\""},
      {"abc\"#defghij", "\"abc\\\"#defghij\""},
      {"abcd\\]efghij", "\"abcd\\\\]efghij\""},
      {"{\"key\":\"bench\",\"use_case\":\"default\"}", "\"{\\\"key\\\":\\\"bench\\\",\\\"use_case\\\":\\\"default\\\"}\""},
      {"\"\"\"\"\"\"\"\"\"", "\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\""},
      {"\t\r\b\f\n\x02\x10\x1e", "\"\\t\\r\\b\\f\\n\\u0002\\u0010\\u001e\""},
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    quillet::json::append_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonTextFrame, TextThatIsNotAnEnvelopeIsRawAsIs) {
  // Any failure to decode turns the whole frame into Raw, whether the text is no JSON, is valid
  // JSON of another shape, has something after the envelope, lacks a field or holds a negative id.
  // Two envelopes in one frame are not split.
  const std::string raw_texts[] = {
      "hello",
      "07b8cdc190468b4778e3af644d5a2d9a0abe144c",
      "12345",
      "{}",
      "",
      R"({"Event":{"Log":"x"}} trailing)",
      R"({"Event":{"Log":"x"}}{"Event":{"Log":"y"}})",
      R"({"Response":{"id":1}})",
      R"({"Response":{"id":-1,"body":{"Err":"x"}}})",
  };
  for (const auto& text : raw_texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fenmoor::server_message_from_text(text), ServerMessage::raw(text));
  }
  // A Raw envelope carries its own text.
  EXPECT_EQ(fenmoor::server_message_from_text(R"({"Raw":"fingerprint"})"), ServerMessage::raw("fingerprint"));
}

TEST(JsonTextFrame, AValidEnvelopeReadsAsInABinaryFrame) {
  // The last text has whitespace around the envelope, which is allowed, unlike the trailing word
  // in the raw cases.
  const std::string envelopes[] = {
      R"({"Response":{"id":3,"body":{"Ok":{"StringResponse":"hi"}}}})",
      R"({"Event":{"Log":"loading"}})",
      R"({"Event":{"SessionId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}})",
      R"({"StreamResponse":{"id":9,"body":"Finish"}})",
      " {\"Event\":{\"Log\":\"padded\"}}\n",
  };
  for (const auto& text : envelopes) {
    SCOPED_TRACE(text);
    auto from_binary = fenmoor::decode_server_message(std::vector<std::uint8_t>(text.begin(), text.end()),
                                                      quillet::ContentType::Json);
    ASSERT_TRUE(from_binary) << from_binary.error().to_string();
    auto from_text = fenmoor::server_message_from_text(text);
    EXPECT_EQ(from_text, *from_binary);
    // Index 3 is Raw. server_message_from_text falls back to it without reporting an error, so
    // this check makes sure that the envelope was really decoded.
    EXPECT_NE(from_text.index(), 3u);
  }
  // The loop only shows that the two readers agree; this compares one result with a message built
  // by hand, so a mistake common to both would show.
  EXPECT_EQ(fenmoor::server_message_from_text(envelopes[0]),
            ServerMessage::response(3, ResponseResult::ok(Response(std::string("hi")))));
}

}  // namespace
