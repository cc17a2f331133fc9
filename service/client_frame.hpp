// What a client's WebSocket frame holds. Clients send binary frames of compact messages; a text
// frame is read as a JSON message, which is handy when talking to the service by hand.
//
// Pure, and linked apart from the service (orvel_client_frame) so that the fuzz target decodes
// frames exactly as a session does: no bytes from a client may crash the service.
#pragma once

#include <cstdint>
#include <span>

#include "fenmoor/protocol.hpp"

namespace orvel_local {

fenmoor::Result<fenmoor::ClientMessage> decode_client_frame(std::span<const std::uint8_t> bytes, bool text);

}  // namespace orvel_local
