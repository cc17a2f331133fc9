// Fuzz target for what orvel-local reads from a client: one WebSocket frame, decoded by the same
// function the session calls. The first byte says the frame's kind (odd: text, even: binary);
// the rest is the frame.
//
// No frame may crash the service. A compact message that decodes must survive a round trip
// (check.hpp); a JSON one must at least have a debug text (the session logs it), since the JSON
// round trip is the wire JSON target's to check.
#include <cstdint>
#include <span>

#include "check.hpp"
#include "service/client_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool text = data[0] & 1;
  auto decoded = orvel_local::decode_client_frame(std::span<const std::uint8_t>(data + 1, size - 1), text);
  if (!decoded) return 0;
  if (text)
    (void)fenmoor::debug_text(*decoded);
  else
    fuzz::check_round_trip(*decoded, fenmoor::ContentType::Compact, fenmoor::decode_client_message);
  return 0;
}
