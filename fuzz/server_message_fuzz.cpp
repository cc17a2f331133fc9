// Fuzz target for the decoder of what the service sends: arbitrary bytes read as a compact
// server message.
//
// Decoding may refuse the bytes, but must never crash, hang or allocate without bound; a message
// that decodes must survive a round trip (check.hpp).
#include <cstdint>
#include <span>

#include "check.hpp"
#include "fenmoor/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr auto compact = fenmoor::ContentType::Compact;
  auto decoded = fenmoor::decode_server_message(std::span<const std::uint8_t>(data, size), compact);
  if (decoded) fuzz::check_round_trip(*decoded, compact, fenmoor::decode_server_message);
  return 0;
}
