// The compact binary codec: integer widths, tags, envelopes, UUIDs, text, hostile counts,
// truncation, the QOI picture form and the display texts of encoding failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenmoor/image.hpp"
#include "fenmoor/protocol.hpp"
#include "quillet/codec.hpp"
#include "test_util.hpp"

namespace {

using fenmoor::ClientMessage;
using fenmoor::Request;
using fenmoor::Response;
using fenmoor::ResponseResult;
using fenmoor::ServerMessage;
using quillet::CompactErrorKind;
using quillet::ContentType;

// Encodes through the compact writer directly and returns hex text, so a mismatch prints as
// readable digits. The expectations are lower case with two digits a byte, and the result's size()
// is therefore twice the byte count.
template <class T>
std::string encode_hex(const T& value) {
  return test::hex(quillet::compact::to_bytes(value));
}

// Keeps a failure as a value instead of throwing. Callers that dereference the result in the same
// expression do so only for input that must decode.
template <class T>
quillet::CodecResult<T> decode_hex(std::string_view hex) {
  // This vector is gone when the function returns, so T has to own what it decoded. The messages
  // used here hold strings and vectors, not views into the input.
  auto bytes = test::unhex(hex);
  return quillet::from_bytes<T>(bytes, ContentType::Compact);
}

// The compact failure kind of decoding `hex` as T, or nothing when it decodes.
template <class T>
std::optional<CompactErrorKind> failure_kind(std::string_view hex) {
  auto decoded = decode_hex<T>(hex);
  if (decoded) return std::nullopt;
  // The outer kind is checked first because the compact kind only has a meaning for a compact
  // failure. It is an EXPECT since googletest's fatal assertions cannot be used in a function that
  // returns a value.
  EXPECT_EQ(decoded.error().kind(), quillet::SerializationDeserializationError::Kind::CompactError);
  return decoded.error().compact_kind();
}

// The parameter fixes the width at 64 bits, so counts up to 2^64-1 can be written as length
// prefixes; 300 gives "ac02".
std::string varint_hex(std::uint64_t value) { return encode_hex(value); }

// The fields are width, height, channels and the pixel bytes row by row, so the vector must hold 2
// * 1 * 4 = 8 bytes.
fenmoor::Picture two_pixel_picture() {
  // An opaque red pixel, then (0, 0, 255, 128).
  return fenmoor::Picture{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 128}};
}

// The coder starts from opaque black (0, 0, 0, 255). Red differs from it by -1 in the first
// channel, as 0 - 1 wraps to 255, so one byte with the channel differences is enough. The second
// pixel changes alpha, which a difference cannot express, so it is written in full. The total is
// 14 + 1 + 5 + 8 = 28 bytes.
const char* const two_pixel_qoi =
    "716f6966"        // magic
    "00000002"        // width
    "00000001"        // height
    "04" "00"         // channels, colorspace
    "5a"              // difference to the start pixel
    "ff0000ff80"      // full RGBA pixel
    "0000000000000001";

// ---- integers ------------------------------------------------------------------------------

TEST(CompactVarint, UnsignedBoundariesBothWays) {
  // Most rows come in pairs around a change of length: 127 is the last one-byte value and 16383
  // the last two-byte one. For 300 the low seven bits are 0x2c, written as ac with the
  // continuation bit, and the remaining 300 >> 7 = 2 follows.
  struct Case {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {std::numeric_limits<std::uint32_t>::max(), "ffffffff0f"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(encode_hex(c.value), c.hex);
    auto decoded = decode_hex<std::uint64_t>(c.hex);
    // A failed decode leaves nothing to dereference, so the test stops here instead of going on to
    // the next line.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.value);
    // The bytes of a value do not depend on the integer type it is stored in. The guard keeps
    // larger values out of the narrowing cast, which would silently drop their upper half.
    if (c.value <= std::numeric_limits<std::uint32_t>::max()) {
      EXPECT_EQ(encode_hex(static_cast<std::uint32_t>(c.value)), c.hex);
      auto narrow = decode_hex<std::uint32_t>(c.hex);
      ASSERT_TRUE(narrow);
      EXPECT_EQ(*narrow, c.value);
    }
  }
  // Nine bytes carry 9 * 7 = 63 bits, so the top bit of a 64-bit value needs one byte more. The
  // count is in hex digits, two for each byte.
  EXPECT_EQ(encode_hex(std::numeric_limits<std::uint64_t>::max()).size(), 20u);  // ten bytes
}

TEST(CompactVarint, RejectsVarintsWiderThanTheirType) {
  // The last byte a width allows may only carry the bits left of that width: 4 bits for the
  // fifth byte of a 32-bit value, 1 bit for the tenth byte of a 64-bit value.
  EXPECT_EQ(*decode_hex<std::uint32_t>("808080800f"), 0xF0000000u);
  // The fifth byte starts at bit 28, so its 0x10 stands for bit 32, the first one that does not
  // fit. Dropping it would turn the value into 0 without any error.
  EXPECT_EQ(failure_kind<std::uint32_t>("8080808010"), CompactErrorKind::DeserializeBadVarint);
  // Here the fifth byte also holds bits that do fit, and the value is still refused as a whole,
  // not cut down to 32 bits.
  EXPECT_EQ(failure_kind<std::uint32_t>("ffffffff7f"), CompactErrorKind::DeserializeBadVarint);
  // The fifth byte adds no bits but asks for a sixth, which a 32-bit value cannot have. The
  // failure is a bad varint and not an unexpected end, as the sixth byte is there.
  EXPECT_EQ(failure_kind<std::uint32_t>("808080808001"), CompactErrorKind::DeserializeBadVarint);

  EXPECT_EQ(*decode_hex<std::uint64_t>("ffffffffffffffffff01"), std::numeric_limits<std::uint64_t>::max());
  // The tenth byte starts at bit 63, so 1 is the largest value it may hold and 2 would be bit 64.
  EXPECT_EQ(failure_kind<std::uint64_t>("ffffffffffffffffff02"), CompactErrorKind::DeserializeBadVarint);
  EXPECT_EQ(failure_kind<std::uint64_t>("ffffffffffffffffffff01"), CompactErrorKind::DeserializeBadVarint);

  // Enum indexes are 32-bit: a server message index with a fifth byte of 16 is not a varint.
  EXPECT_EQ(failure_kind<ServerMessage>("8080808010"), CompactErrorKind::DeserializeBadVarint);
  // A token id is 32-bit even inside a list.
  EXPECT_EQ(failure_kind<Response>("000180808080100000"), CompactErrorKind::DeserializeBadVarint);
}

TEST(CompactVarint, SignedValuesAreZigzagged) {
  // A value n >= 0 is written as 2n and a negative one as -2n - 1, which keeps small magnitudes
  // short. So -64 becomes 127 and fits in one byte, while 64 becomes 128 and needs two.
  struct Case {
    std::int64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {-64, "7f"},
      {64, "8001"},
      {std::numeric_limits<std::int64_t>::min(), "ffffffffffffffffff01"},
      {std::numeric_limits<std::int64_t>::max(), "feffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(encode_hex(c.value), c.hex);
    auto decoded = decode_hex<std::int64_t>(c.hex);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.value);
  }
  // A 32-bit value is mapped within its own width: the minimum becomes 2^32 - 1 and takes five
  // bytes, not the ten that the 64-bit minimum needs.
  EXPECT_EQ(encode_hex(std::numeric_limits<std::int32_t>::min()), "ffffffff0f");
  EXPECT_EQ(encode_hex(std::numeric_limits<std::int32_t>::max()), "feffffff0f");
  EXPECT_EQ(*decode_hex<std::int32_t>("ffffffff0f"), std::numeric_limits<std::int32_t>::min());

  // adapter_idx of a Forward: Some(-1).
  fenmoor::Forward forward{"m", {}, {}, fenmoor::PostProcessor::Logits, -1};
  // The bytes are variant 0, the tag as length 1 and "m", two empty list counts, the processor
  // index 0, then 01 for a value that is present and 01 for -1 after the sign mapping.
  EXPECT_EQ(encode_hex(Request(forward)), "00016d0000000101");
}

// Token lists are read many ids at a time; long lists of every width must come back exactly,
// and an id wider than 32 bits deep inside one must still be rejected.
TEST(CompactVarint, LongTokenListsKeepValuesAndWidthChecks) {
  std::vector<std::uint32_t> ids;
  // Both sides of every step in encoded length are listed: 127 and 128, 16383 and 16384, and so on
  // up to the largest five-byte id.
  const std::uint32_t widths[] = {0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456,
                                  std::numeric_limits<std::uint32_t>::max()};
  // 7 and 11 share no factor, so the multiples of 7 below 500 reach all eleven boundary values.
  // The other ids come from a product that wraps modulo 2^32, shifted right by 0 to 28 bits so
  // that short and long encodings mix; the shift stays under 32, where it would be undefined.
  for (std::uint32_t i = 0; i < 500; ++i) ids.push_back(i % 7 == 0 ? widths[i % 11] : (i * 2654435761u) >> (i % 29));
  // The empty list, a single id and the lengths around 64 are the places where a reader that takes
  // ids in groups passes from one way of reading to the other.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                             std::size_t{200}, ids.size()}) {
    SCOPED_TRACE(length);
    std::vector<std::uint32_t> tokens(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(length));
    Response response(tokens);
    std::vector<std::uint8_t> bytes = quillet::compact::to_bytes(response);
    // The expected bytes are built one varint at a time, so the list encoding is compared with the
    // single-value one and not with itself. The writer appends to this vector, after the variant
    // byte that is already in it.
    std::vector<std::uint8_t> expected = {0};  // variant IntArray, then the count and each id
    quillet::compact::Writer w(expected);
    w.varint(tokens.size());
    for (auto id : tokens) w.varint(id);
    EXPECT_EQ(bytes, expected);
    auto back = quillet::from_bytes<Response>(bytes, ContentType::Compact);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, response);
  }

  // 100 ids, the 70th of them too wide (a fifth byte of 16, or six bytes); padding follows so
  // that the list is read in whole blocks.
  for (const char* bad : {"8080808010", "ffffffff1f", "808080808001"}) {
    SCOPED_TRACE(bad);
    // The count is written correctly as 100, so the list itself is well formed and only the width
    // of one id can make it fail.
    std::string hex = "00" + varint_hex(100);
    for (int i = 0; i < 100; ++i) hex += i == 69 ? bad : "ac02";
    // 200 hex digits are 100 zero bytes. Without them the ids near the end could be read by a
    // different path than those in the middle.
    hex += std::string(200, '0');
    EXPECT_EQ(failure_kind<Response>(hex), CompactErrorKind::DeserializeBadVarint);
  }
}

TEST(CompactFloats, LittleEndianIeeeBytesIncludingNonFinite) {
  fenmoor::OptimStep step;
  step.lr = std::numeric_limits<float>::infinity();
  step.wd = -1.0f;
  step.max_grad_norm = 0.5f;
  step.model_tag = "m";
  auto hex = encode_hex(Request(step));
  // The first byte is the variant index, then three floats with their low byte first: -1.0f is
  // 0xbf800000 and goes out as 00 00 80 bf. The other zero bytes are fields the test left at their
  // defaults.
  EXPECT_EQ(hex, "02" "0000807f" "000080bf" "0000003f" "00" "016d" "00" "00");
  auto back = decode_hex<Request>(hex);
  ASSERT_TRUE(back);
  // Comparing whole requests works here because infinity equals itself. The NaN case below has to
  // look at the field instead, since a NaN is not equal even to its own copy.
  EXPECT_EQ(*back, Request(step));

  step.lr = std::numeric_limits<float>::quiet_NaN();
  auto nan = decode_hex<Request>(encode_hex(Request(step)));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(std::get<fenmoor::OptimStep>(*nan).lr));
}

// ---- tags and variants ---------------------------------------------------------------------

TEST(CompactDecode, BoolAndOptionBytesMustBeZeroOrOne) {
  // Request id 1: Save { save_path "p", model_tag "m", inference_only, model_key, request_id }.
  struct Case {
    // The three failing rows are the first row with one byte changed to 02: the bool, then the
    // first option, then the second. The last row has both options present, to show that 01 is
    // accepted there too.
    const char* hex;
    std::optional<CompactErrorKind> failure;
  } cases[] = {
      {"000103017001" "6d" "01" "00" "00", std::nullopt},
      {"000103017001" "6d" "02" "00" "00", CompactErrorKind::DeserializeBadBool},
      {"000103017001" "6d" "01" "02" "00", CompactErrorKind::DeserializeBadOption},
      {"000103017001" "6d" "01" "00" "02", CompactErrorKind::DeserializeBadOption},
      {"000103017001" "6d" "01" "01" "0100" "0105", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(failure_kind<ClientMessage>(c.hex), c.failure);
  }
}

TEST(CompactDecode, UnknownVariantIsACustomFailureNamingTheIndex) {
  // Each input is valid up to the unknown index, so nothing else can be the cause. In "00010013" a
  // response, id 1 and the ok result come first, then 0x13 = 19. The back quotes in the expected
  // text keep 4 from matching inside a longer number.
  struct Case {
    const char* hex;
    bool client;
    const char* index_text;
  } cases[] = {
      {"04", false, "`4`"},                 // ServerMessage
      {"0301", true, "`3`"},                // ClientMessage
      {"000111", true, "`17`"},             // Request
      {"00010013", false, "`19`"},          // Response
      {"000102", false, "`2`"},             // response result
      {"00010403", true, "`3`"},            // Signals
      {"000100030004", false, "`4`"},       // FinishReason of a GenerateResponse
      {"0203", false, "`3`"},               // SSE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = test::unhex(c.hex);
    // error() is taken without looking whether decoding failed, so a row added here must be one
    // that fails. `auto` makes a copy, which outlives the temporary result.
    auto error = c.client ? quillet::from_bytes<ClientMessage>(bytes, ContentType::Compact).error()
                          : quillet::from_bytes<ServerMessage>(bytes, ContentType::Compact).error();
    EXPECT_EQ(error.compact_kind(), CompactErrorKind::SerdeDeCustom);
    EXPECT_TRUE(error.to_string().starts_with("CompactError: ")) << error.to_string();
    EXPECT_NE(error.to_string().find(c.index_text), std::string::npos) << error.to_string();
  }
}

TEST(CompactEnvelope, VariantIndexThenPayload) {
  // 300 takes two bytes in the id, and then the request starts with its own index: 04 for a signal
  // and 00 for Exit. No length or separator stands between the parts, so a reader has to know each
  // type to find where the next begins.
  EXPECT_EQ(encode_hex(ClientMessage::request(300, Request(fenmoor::Signals::Exit))), "00ac02" "0400");
  EXPECT_EQ(encode_hex(ClientMessage::request(5, Request(fenmoor::Signals::DeallocAll))), "0005" "0402");
  EXPECT_EQ(encode_hex(Request(fenmoor::Signals::DeallocAll)), "0402");
  EXPECT_EQ(encode_hex(ClientMessage::event(fenmoor::CSE(fenmoor::JobRequest{8}))), "020108");
  EXPECT_EQ(encode_hex(ServerMessage::raw("hi")), "03026869");
  // Variant 0, id 1, result index 1 for an error, then the text as a byte count and its bytes.
  EXPECT_EQ(encode_hex(ServerMessage::response(1, ResponseResult::err("no"))), "000101026e6f");
}

TEST(CompactEnvelope, StreamFinishCarriesNothingAfterItsIndex) {
  // A finish has only the envelope index, the id 7 and the item index 1. An item has index 0 and
  // goes on with a result, as the second half of the test shows.
  auto finish = ServerMessage::stream_response(7, quillet::StreamItem<ResponseResult>::finish());
  EXPECT_EQ(encode_hex(finish), "010701");
  auto decoded = decode_hex<ServerMessage>("010701");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, finish);

  auto item = ServerMessage::stream_response(
      7, quillet::StreamItem<ResponseResult>(ResponseResult::ok(Response(fenmoor::UnitResult::ok()))));
  // After the id come 00 for an item, 00 for an ok result, and 05 00 for the unit response with
  // its own ok index.
  EXPECT_EQ(encode_hex(item), "0107" "00" "00" "0500");
}

TEST(CompactDecode, TrailingBytesAfterACompleteMessageAreIgnored) {
  // The message ends after "hi", and the last three bytes are left unread. Success therefore does
  // not tell a caller that the whole input was used.
  auto decoded = decode_hex<ServerMessage>("0001" "00" "04" "026869" "ffff00");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, ServerMessage::response(1, ResponseResult::ok(Response(std::string("hi")))));
}

// ---- UUIDs and text ------------------------------------------------------------------------

TEST(CompactDecode, UuidIsASixteenByteString) {
  const std::string id = "6a1b2c3d4e5f4a6b9c7d8e9fa0b1c2d3";
  // 10 is the length 16 in hex. It counts raw bytes, not the 32 digits of the text form, which
  // appears only in JSON with its hyphens.
  auto decoded = decode_hex<ServerMessage>("0201" "10" + id);
  ASSERT_TRUE(decoded);
  auto json = quillet::to_bytes(*decoded, ContentType::Json);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::string(json->begin(), json->end()), R"({"Event":{"SessionId":"6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3"}})");
  EXPECT_EQ(encode_hex(*decoded), "020110" + id);

  // The count and the data agree in all three cases (15, 17 and 0 bytes), so the failure is about
  // the length of the UUID and not about input that ends too soon.
  EXPECT_EQ(failure_kind<ServerMessage>("0201" "0f" + id.substr(0, 30)), CompactErrorKind::SerdeDeCustom);
  EXPECT_EQ(failure_kind<ServerMessage>("0201" "11" + id + "00"), CompactErrorKind::SerdeDeCustom);
  EXPECT_EQ(failure_kind<ServerMessage>("0201" "00"), CompactErrorKind::SerdeDeCustom);
}

TEST(CompactDecode, TextMustBeValidUtf8) {
  // Two rows put eight ASCII bytes in front of the interesting part, so that a check which skips
  // ASCII in groups still has to look at what follows the group.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"e282ac", true},              // euro sign
      {"f09f9880", true},            // four-byte form
      {"4142434445464748e282ac", true},
      {"ff", false},
      {"80", false},                 // lone continuation byte
      {"c080", false},               // overlong NUL
      {"e08080", false},             // overlong three-byte form
      {"eda080", false},             // surrogate
      {"f4908080", false},           // above U+10FFFF
      {"e282", false},               // sequence cut by the string's end
      {"4142434445464748ff", false}, // after an ASCII run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string payload = c.bytes;
    // Two hex digits are one byte, hence the division. Since the count matches the payload, the
    // text check is the only thing left that can fail.
    std::string hex = "0200" + varint_hex(payload.size() / 2) + payload;  // SSE Log
    auto kind = failure_kind<ServerMessage>(hex);
    if (c.valid)
      EXPECT_EQ(kind, std::nullopt);
    else
      EXPECT_EQ(kind, CompactErrorKind::DeserializeBadUtf8);
  }
}

// ---- truncation and hostile counts ---------------------------------------------------------

ServerMessage realistic_server_message() {
  fenmoor::GenerateResponse r;
  // The c with a cedilla takes two bytes, so the 16 characters are 17 bytes. Some prefixes
  // therefore end in the middle of a character.
  r.completion = "Bonjour, ça va ?";
  r.finish_reason = fenmoor::FinishReason::length;
  // These need two and three bytes as varints, so the truncation test also cuts inside a number,
  // as it does in the three-byte id 2^20 below.
  r.usage = fenmoor::Usage{300, 70000};
  r.uuid = quillet::Uuid{{0x6a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x6b, 0x9c, 0x7d, 0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3}};
  r.timings = fenmoor::Timings{fenmoor::Duration{0, 5}, fenmoor::Duration{1, 500000000}, std::nullopt,
                               fenmoor::Duration{0, 999999999}};
  return ServerMessage::response(1u << 20, ResponseResult::ok(Response(r)));
}

ClientMessage realistic_train_request() {
  fenmoor::TrainRequest t;
  t.model_tag = "policy";
  // The first five tokens cover one, two, three and five encoded bytes.
  t.tokens = {1, 127, 128, 70000, 4000000000u, 5, 6, 7, 8, 9, 10};
  t.image_tokens = {{3, {0.5f, -0.25f}}};
  t.loss_target = {0.0f, 1.0f, 1.0f};
  t.loss_qualifier = "tessel.loss/ppo_loss";
  t.adapter_idx = -3;
  // Each key holds a different kind of loss argument, so all four forms pass through the map. The
  // last one is spelled as a std::uint32_t to pick the integer form and not the float one.
  t.loss_args.insert_or_assign("advantages", fenmoor::LossArg(fenmoor::FloatArray{{0.5f, -0.25f}}));
  t.loss_args.insert_or_assign("mask", fenmoor::LossArg(fenmoor::IntArray{{1, 0, 1}}));
  t.loss_args.insert_or_assign("clip", fenmoor::LossArg(0.2f));
  t.loss_args.insert_or_assign("k", fenmoor::LossArg(std::uint32_t{4}));
  t.cum_lens = {0, 11};
  return ClientMessage::request(42, Request(t));
}

ClientMessage realistic_thread_with_picture() {
  fenmoor::Turn turn = fenmoor::Turn::user("look:");
  // A picture is nested in a turn, a thread and several request layers, which puts QOI data deep
  // inside a message that gets cut.
  turn.content.emplace_back(fenmoor::Image(two_pixel_picture()));
  fenmoor::TokenizeThreadRequest r{"m", {fenmoor::Turn::system("sys"), turn}};
  return ClientMessage::request(7, Request(fenmoor::FrontRequest(fenmoor::FrontRequestWithTag(r))));
}

template <class Msg>
void expect_every_prefix_fails(const Msg& message) {
  // The whole message has to survive the round trip first. Otherwise a decoder that rejects
  // everything would also pass the loop below.
  auto bytes = quillet::compact::to_bytes(message);
  auto whole = quillet::from_bytes<Msg>(bytes, ContentType::Compact);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, message);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    // The rest of the message still lies behind the span, so a decoder that read past its end
    // would find the right bytes, succeed and be caught by the assertion. n = 0 gives the empty
    // input.
    auto prefix = std::span<const std::uint8_t>(bytes.data(), n);
    auto decoded = quillet::from_bytes<Msg>(prefix, ContentType::Compact);
    ASSERT_FALSE(decoded);
    // This holds inside the picture too: its byte count is checked against the input before the
    // QOI data is looked at, so a cut picture is an unexpected end and not a bad picture.
    EXPECT_EQ(decoded.error().compact_kind(), CompactErrorKind::DeserializeUnexpectedEnd);
  }
}

TEST(CompactDecode, EveryTruncationFailsCleanly) {
  // A fatal assertion in the helper only leaves the helper, so the other two messages are still
  // tested.
  expect_every_prefix_fails(realistic_server_message());
  expect_every_prefix_fails(realistic_train_request());
  expect_every_prefix_fails(realistic_thread_with_picture());
}

TEST(CompactDecode, CountsLargerThanTheInputFailBeforeAllocating) {
  // Had any of these been allocated before checking, even 2^33 elements (32 GB of floats, far
  // more of turns) would throw bad_alloc.
  const std::uint64_t huge[] = {std::uint64_t{1} << 33, std::uint64_t{1} << 36, std::uint64_t{1} << 40,
                                std::uint64_t{1} << 60, std::numeric_limits<std::uint64_t>::max()};
  // The larger counts also rule out a check that multiplies without care: 2^60 elements of 16
  // bytes are 2^64 bytes, which wraps to 0 and would look as if it fitted.
  for (std::uint64_t count : huge) {
    std::string n = varint_hex(count);
    SCOPED_TRACE(n);
    // Response payloads: FloatArray, IntArray, StringResponse, Turns, TokenizedTurns.
    EXPECT_EQ(failure_kind<ServerMessage>("000100" "01" + n + "0000803f"), CompactErrorKind::DeserializeUnexpectedEnd);
    EXPECT_EQ(failure_kind<ServerMessage>("000100" "00" + n + "01"), CompactErrorKind::DeserializeUnexpectedEnd);
    // One letter follows the count, so the input is not empty, only far shorter than claimed.
    EXPECT_EQ(failure_kind<ServerMessage>("000100" "04" + n + "41"), CompactErrorKind::DeserializeUnexpectedEnd);
    EXPECT_EQ(failure_kind<ServerMessage>("000100" "12" + n + "0000"), CompactErrorKind::DeserializeUnexpectedEnd);
    EXPECT_EQ(failure_kind<ServerMessage>("000100" "0c" + n + "00000000"), CompactErrorKind::DeserializeUnexpectedEnd);
    // TrainRequest with an empty prefix, then the loss_args map count.
    EXPECT_EQ(failure_kind<ClientMessage>("0001" "0b" "016d" "00" "00" "00" "00" "00" + n + "0161"),
              CompactErrorKind::DeserializeUnexpectedEnd);
    // The float list inside an image token.
    EXPECT_EQ(failure_kind<ClientMessage>("0001" "00" "016d" "00" "01" "05" + n + "00000000"),
              CompactErrorKind::DeserializeUnexpectedEnd);
    // The picture bytes of an EmbedImageRequest.
    EXPECT_EQ(failure_kind<ClientMessage>("0001" "10" "00" "016d" + n + "716f6966"),
              CompactErrorKind::DeserializeUnexpectedEnd);
  }
  // The check is exact: two floats in eight bytes decode, three do not.
  auto two = decode_hex<ServerMessage>("000100" "01" "02" "0000803f00000040");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, ServerMessage::response(1, ResponseResult::ok(Response(std::vector<float>{1.0f, 2.0f}))));
  // Three floats need twelve bytes and eight are left. A check of the count alone, 3 against 8,
  // would have let this through.
  EXPECT_EQ(failure_kind<ServerMessage>("000100" "01" "03" "0000803f00000040"),
            CompactErrorKind::DeserializeUnexpectedEnd);
}

// ---- pictures ------------------------------------------------------------------------------

TEST(QoiWire, TwoPixelPictureHasTheReferenceBytes) {
  EXPECT_EQ(test::hex(fenmoor::encode_qoi(two_pixel_picture())), two_pixel_qoi);

  fenmoor::EmbedImageRequest request{std::nullopt, "m", fenmoor::Image(two_pixel_picture())};
  // 0x1c is 28, the length of the QOI data in bytes. The picture travels as a byte string within
  // the request, after index 16, the absent option and the tag.
  std::string hex = std::string("10" "00" "016d" "1c") + two_pixel_qoi;
  EXPECT_EQ(encode_hex(Request(request)), hex);
  auto decoded = decode_hex<Request>(hex);
  ASSERT_TRUE(decoded);
  // A reference into `decoded`, which has to stay alive until the last check.
  const auto& image = std::get<fenmoor::EmbedImageRequest>(*decoded).image;
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(*image.picture(), two_pixel_picture());

  // An RGB picture keeps three channels through the wire.
  fenmoor::Picture rgb{1, 2, 3, {1, 2, 3, 250, 251, 252}};
  EXPECT_EQ(fenmoor::decode_qoi(fenmoor::encode_qoi(rgb)), rgb);
}

TEST(QoiWire, HeadersClaimingMorePixelsThanTheDataHoldAreRejected) {
  // Writes the 14-byte header with the high byte first, unlike the floats of the codec: 10000 is
  // 0x2710 and becomes 00 00 27 10.
  auto header = [](std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> h = {'q', 'o', 'i', 'f'};
    for (std::uint32_t v : {width, height})
      for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(v >> shift));
    h.push_back(4);
    h.push_back(0);
    return h;
  };
  // The end marker is correct whatever the dimensions are, so a rejected picture fails by its
  // header or by too few chunks. One chunk gives 14 + 1 + 8 = 23 bytes.
  auto with_chunks = [&](std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> chunks) {
    auto bytes = header(width, height);
    bytes.insert(bytes.end(), chunks.begin(), chunks.end());
    for (int i = 0; i < 7; ++i) bytes.push_back(0);
    bytes.push_back(1);
    return bytes;
  };

  // One run chunk stands for at most 62 pixels.
  fenmoor::Picture black{62, 1, 4, {}};
  // Opaque black is the pixel the coder starts from, so the run can begin with the very first
  // pixel and the whole picture fits in one chunk.
  for (int i = 0; i < 62; ++i) black.pixels.insert(black.pixels.end(), {0, 0, 0, 255});
  // The low six bits of 0xfd are 61, and a run stores its length less one, so it stands for 62
  // pixels.
  auto run62 = with_chunks(62, 1, {0xfd});
  EXPECT_EQ(fenmoor::encode_qoi(black), run62);
  EXPECT_EQ(fenmoor::decode_qoi(run62), black);

  // The first row asks for one pixel more than the run holds. With both sides at 2^32 - 1, four
  // bytes a pixel come to about 2^66, more than 64 bits can count, so the size has to be checked
  // without that product. Byte 12 is the channel count, after the magic and the two dimensions.
  const std::vector<std::uint8_t> rejected[] = {
      with_chunks(63, 1, {0xfd}),
      with_chunks(10000, 10000, {0xfd}),       // 400 MB of pixels from 23 bytes
      with_chunks(0xFFFFFFFF, 0xFFFFFFFF, {0xfd}),
      with_chunks(0, 1, {0xfd}),
      [&] { auto b = with_chunks(1, 1, {0xfd}); b[12] = 5; return b; }(),  // channels
      [&] { auto b = with_chunks(1, 1, {0xfd}); b[0] = 'Q'; return b; }(), // magic
      {0x71, 0x6f, 0x69, 0x66},
  };
  for (const auto& bytes : rejected) {
    SCOPED_TRACE(test::hex(bytes));
    // decode_qoi reports failure by throwing. Any other exception would leave the loop and fail
    // the test, so a bad_alloc from an oversized picture could not go unnoticed.
    try {
      fenmoor::decode_qoi(bytes);
      ADD_FAILURE() << "decoded";
    } catch (const quillet::CompactFailure& e) {
      EXPECT_EQ(e.kind, CompactErrorKind::SerdeDeCustom);
    }
  }

  // Inside a message the whole message fails.
  std::string hex = "0001" "10" "00" "016d" + varint_hex(rejected[1].size()) + test::hex(rejected[1]);
  // The byte count in front of the picture is right, so the input is not truncated. The exception
  // seen above comes out of from_bytes as an ordinary error of the same kind.
  EXPECT_EQ(failure_kind<ClientMessage>(hex), CompactErrorKind::SerdeDeCustom);
}

// ---- display texts -------------------------------------------------------------------------

TEST(SerializationDeserializationError, DisplayNamesTheVariantThenTheCause) {
  std::vector<std::uint8_t> none;
  // With no bytes at all the envelope index, the first thing read, is already missing.
  auto truncated = quillet::from_bytes<ServerMessage>(none, ContentType::Compact);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "CompactError: Hit the end of buffer, expected more data");

  auto bad_json = fenmoor::decode_server_message(std::vector<std::uint8_t>{'{'}, ContentType::Json);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), quillet::SerializationDeserializationError::Kind::JsonError);
  EXPECT_TRUE(bad_json.error().to_string().starts_with("JsonError: ")) << bad_json.error().to_string();

  // The quotes make this a complete JSON string apart from its content, yet the bad byte is
  // reported as a text error and not as a JSON one.
  auto bad_utf8 = fenmoor::decode_server_message(std::vector<std::uint8_t>{'"', 0xff, '"'}, ContentType::Json);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), quillet::SerializationDeserializationError::Kind::Utf8Error);
  EXPECT_TRUE(bad_utf8.error().to_string().starts_with("Utf8Error: ")) << bad_utf8.error().to_string();

  auto bad_bool = decode_hex<ClientMessage>("000103017001" "6d" "02" "00" "00");
  ASSERT_FALSE(bad_bool);
  // The cause is taken from describe(), so the test fixes how the two parts are joined without
  // repeating the wording.
  EXPECT_EQ(bad_bool.error().to_string(), "CompactError: " + std::string(quillet::describe(CompactErrorKind::DeserializeBadBool)));

  // A picture the encoding cannot hold fails the encoding of the whole message, in both forms.
  fenmoor::EmbedImageRequest empty{std::nullopt, "m", fenmoor::Image()};
  auto message = ClientMessage::request(1, Request(empty));
  // encode() returns the failure as a result. Its outer kind follows the requested form, so the
  // same empty picture gives a compact error here and a JSON error below.
  auto compact = fenmoor::encode(message, ContentType::Compact);
  ASSERT_FALSE(compact);
  EXPECT_TRUE(compact.error().to_string().starts_with("CompactError: ")) << compact.error().to_string();
  auto json = fenmoor::encode(message, ContentType::Json);
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().to_string().starts_with("JsonError: ")) << json.error().to_string();
}

}  // namespace
