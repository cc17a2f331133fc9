/*
 * Decodes a client's frame with the protocol's own decoder, choosing JSON for text, compact for
 * binary.
 */
#include "service/client_frame.hpp"

namespace orvel_local {

fenmoor::Result<fenmoor::ClientMessage> decode_client_frame(std::span<const std::uint8_t> bytes, bool text) {
  return fenmoor::decode_client_message(bytes, text ? fenmoor::ContentType::Json : fenmoor::ContentType::Compact);
}

}  // namespace orvel_local
