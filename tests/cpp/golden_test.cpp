// Reference vectors from independent implementations: every message must round-trip exactly
// through both encodings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fenmoor/protocol.hpp"
#include "test_util.hpp"

namespace {

// The environment variable wins over the macro of the same name, which must expand to a path when
// this is built. A variable set to empty text still counts as set, and the vectors are then looked
// for in the working directory.
std::filesystem::path golden_dir() {
  if (const char* dir = std::getenv("ORVEL_GOLDEN_DIR")) return dir;
  return ORVEL_GOLDEN_DIR;
}

// Each direction starts from the reference text, so a matching mistake in encoder and decoder
// cannot cancel out. ASSERT leaves just this function: the caller goes on to the next vector.
template <class Msg>
void check_vector(const std::string& name, const std::string& json_text, const std::string& hex) {
  SCOPED_TRACE(name);
  auto from_json = quillet::from_json_text<Msg>(json_text);
  ASSERT_TRUE(from_json) << from_json.error().to_string();
  auto compact = quillet::to_bytes(*from_json, quillet::ContentType::Compact);
  ASSERT_TRUE(compact) << compact.error().to_string();
  EXPECT_EQ(test::hex(*compact), hex);

  auto bytes = test::unhex(hex);
  auto from_compact = quillet::from_bytes<Msg>(bytes, quillet::ContentType::Compact);
  ASSERT_TRUE(from_compact) << from_compact.error().to_string();
  auto json = quillet::to_bytes(*from_compact, quillet::ContentType::Json);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::string(json->begin(), json->end()), json_text);
  EXPECT_TRUE(*from_compact == *from_json);
}

TEST(Golden, EveryVectorRoundTripsBothWays) {
  auto path = golden_dir() / "vectors.jsonl";
  // A missing input must never pass as a skipped test.
  ASSERT_TRUE(std::filesystem::exists(path)) << "no reference vectors at " << path
                                              << ": tests/golden is part of the checkout";
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = nlohmann::json::parse(line);
    auto name = v.at("name").get<std::string>();
    auto json_text = v.at("json").get<std::string>();
    auto hex = v.at("compact_hex").get<std::string>();
    // Any direction other than "client" is checked as a server message.
    if (v.at("direction") == "client")
      check_vector<fenmoor::ClientMessage>(name, json_text, hex);
    else
      check_vector<fenmoor::ServerMessage>(name, json_text, hex);
    ++count;
  }
  // A file with no lines, or blank ones alone, would otherwise pass without a check.
  EXPECT_GT(count, 0);
}

}  // namespace
