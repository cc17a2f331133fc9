// Fuzz target for the decoder of what the service sends: arbitrary bytes read as a compact
// server message.
//
// Decoding may refuse the bytes, but must never crash, hang or allocate without bound. A message
// that decodes must encode again, and those bytes must decode to the same message and encode to
// the same bytes. Messages are compared by their encoding and their debug text rather than with
// ==, since a float payload may be NaN, which never equals itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fenmoor/protocol.hpp"

namespace {

constexpr auto compact = fenmoor::ContentType::Compact;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_message_fuzz: %s\n", what.c_str());
  std::abort();
}

std::vector<std::uint8_t> encode_or_fail(const fenmoor::ServerMessage& message, const char* which) {
  auto bytes = fenmoor::encode(message, compact);
  if (!bytes) fail(std::string("the ") + which + " message does not encode: " + bytes.error().to_string());
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = fenmoor::decode_server_message(std::span<const std::uint8_t>(data, size), compact);
  if (!decoded) return 0;

  std::vector<std::uint8_t> bytes = encode_or_fail(*decoded, "decoded");
  auto again = fenmoor::decode_server_message(bytes, compact);
  if (!again) fail("the re-encoded message does not decode: " + again.error().to_string());
  if (encode_or_fail(*again, "re-decoded") != bytes) fail("encoding is not stable across a round trip");

  std::string text = fenmoor::debug_text(*decoded);
  if (fenmoor::debug_text(*again) != text) fail("the round trip changed the message: " + text);
  return 0;
}
