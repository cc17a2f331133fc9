// Fuzz target for the wire JSON reader: arbitrary text read as a JSON client message, as a JSON
// server message, and as a text frame from the service (a server message or else Raw text).
//
// Reading may refuse the text but must never crash, hang or allocate without bound; a message
// that reads must survive a JSON round trip (check.hpp).
#include <cstdint>
#include <span>

#include "check.hpp"
#include "fenmoor/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr auto json = fenmoor::ContentType::Json;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto client = fenmoor::decode_client_message(bytes, json))
    fuzz::check_round_trip(*client, json, fenmoor::decode_client_message);
  if (auto server = fenmoor::decode_server_message(bytes, json))
    fuzz::check_round_trip(*server, json, fenmoor::decode_server_message);
  (void)fenmoor::debug_text(fenmoor::server_message_from_text(fuzz::as_text(data, size)));
  return 0;
}
