// The shared text helpers: hex digits, UTF-8, UUID text and percent-encoding. The UTF-8 cases of
// the compact decoder and the baggage and session URL cases live with those layers' tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "basics/hex.hpp"
#include "basics/percent.hpp"
#include "basics/utf8.hpp"
#include "basics/uuid_text.hpp"

namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingNextToThem) {
  // The neighbours of each digit range in ASCII, and the end-of-input marker.
  for (int c : std::initializer_list<int>{'/', ':', '@', 'G', '`', 'g', -1, 0xB0}) EXPECT_EQ(basics::hex_value(c), -1) << c;
  EXPECT_EQ(basics::hex_value('0'), 0);
  EXPECT_EQ(basics::hex_value('9'), 9);
  EXPECT_EQ(basics::hex_value('a'), 10);
  EXPECT_EQ(basics::hex_value('F'), 15);

  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(basics::to_hex(bytes), "000fa0ff");
  std::array<std::uint8_t, 4> back{};
  ASSERT_TRUE(basics::from_lower_hex("000fa0ff", back));
  EXPECT_EQ(back, bytes);
  // Trace ids are lower-case only, and exactly as long as asked.
  EXPECT_FALSE(basics::from_lower_hex("000FA0FF", back));
  EXPECT_FALSE(basics::from_lower_hex("000fa0f", back));
  EXPECT_FALSE(basics::from_lower_hex("000fa0fff0", back));
}

TEST(Utf8, TheEightByteAsciiStepStopsAtEveryOddByte) {
  // A bad byte at each place of the first and second eight-byte run, and a good text of each
  // length around the run, so the fast path can neither skip nor misread a byte.
  for (std::size_t at = 0; at < 17; ++at) {
    std::string text(17, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(basics::is_valid_utf8(text)) << at;
    text[at] = 'b';
    EXPECT_TRUE(basics::is_valid_utf8(text.substr(0, at))) << at;
  }
  EXPECT_TRUE(basics::is_valid_utf8(std::string(9, 'a') + "\xc3\xa9" + std::string(8, 'b')));
  EXPECT_FALSE(basics::is_valid_utf8(std::string(9, 'a') + "\xc3"));       // cut at the end
  EXPECT_FALSE(basics::is_valid_utf8(std::string(8, 'a') + "\xc1\xbf"));   // overlong U+007F
  EXPECT_FALSE(basics::is_valid_utf8(std::string(8, 'a') + "\xf8\x88\x80\x80\x80"));  // five bytes
  EXPECT_TRUE(basics::is_valid_utf8(std::string("a\0b", 3)));
}

TEST(Utf8, CodePointsAtEveryLengthBoundary) {
  struct Case {
    std::uint32_t code_point;
    const char* bytes;
  } cases[] = {
      {0x7F, "\x7f"},          {0x80, "\xc2\x80"},         {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},   {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out;
    basics::append_utf8(out, c.code_point);
    EXPECT_EQ(out, c.bytes) << c.code_point;
    EXPECT_TRUE(basics::is_valid_utf8(out)) << c.code_point;
  }
  std::string surrogate;
  basics::append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xed\xa0\x80");
  EXPECT_FALSE(basics::is_valid_utf8(surrogate));
}

TEST(UuidText, EveryAcceptedFormReadsToTheCanonicalText) {
  const std::string canonical = "6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";
  for (std::string form : {canonical, std::string("6A1B2C3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3"),
                           std::string("6a1b2c3d4e5f4a6b9c7d8e9fa0b1c2d3"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    auto id = basics::parse_uuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(basics::uuid_text(*id), canonical) << form;
    std::string appended = "id=";
    basics::append_uuid(appended, *id);
    EXPECT_EQ(appended, "id=" + canonical);
  }
}

TEST(UuidText, RefusalsNameTheFirstProblem) {
  const std::string canonical = "6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {canonical.substr(0, 35) + "g",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"{" + canonical.substr(0, 3) + "\xc3\xa9" + canonical.substr(5) + "}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at 5"},
      {"6a1b2c3d-4e5f-4a6b-9c7d8e9fa0b1c2d3", "invalid group count: expected 5, found 4"},
      {"6a1b2c3d4-e5f-4a6b-9c7d-8e9fa0b1c2d3", "invalid group length in group 0: expected 8, found 9"},
      {"6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d", "invalid group length in group 4: expected 12, found 11"},
      // The last group is counted inside the braces and after the prefix.
      {"{6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d}", "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3a",
       "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(basics::parse_uuid(c.text)) << c.text;
    EXPECT_EQ(basics::uuid_problem(c.text), c.problem) << c.text;
  }
}

TEST(Percent, EncodingKeepsWhatTheCallerKeepsAndDecodingNeedsTwoDigits) {
  EXPECT_EQ(basics::percent_encode("a b/c?d=e&f~g.h_i-j\xc3\xa9%"), "a%20b%2Fc%3Fd%3De%26f~g.h_i-j%C3%A9%25");
  EXPECT_EQ(basics::percent_encode("a,b", [](char c) { return c != ','; }), "a%2Cb");
  EXPECT_EQ(basics::percent_decode("%41%4a%4A%20%25x"), std::optional<std::string>("AJJ %x"));
  EXPECT_EQ(basics::percent_decode("%00"), std::optional<std::string>(std::string(1, '\0')));
  for (const char* bad : {"%", "%4", "a%4", "%g1", "%1g", "%%41"}) EXPECT_FALSE(basics::percent_decode(bad)) << bad;
}

}  // namespace
