/*
 * Hands whole message envelopes to quillet's templates, which encode, decode and print them from
 * the describe_wire overloads. The content type is passed on unchanged, so decode with the type
 * used to encode. Both directions report through Result.
 */
#include "fenmoor/protocol.hpp"

#include "quillet/debug.hpp"

namespace fenmoor {

Result<std::vector<std::uint8_t>> encode(const ClientMessage& message, ContentType type) {
  return quillet::to_bytes(message, type);
}

Result<std::vector<std::uint8_t>> encode(const ServerMessage& message, ContentType type) {
  return quillet::to_bytes(message, type);
}

Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes, ContentType type) {
  return quillet::from_bytes<ClientMessage>(bytes, type);
}

Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes, ContentType type) {
  return quillet::from_bytes<ServerMessage>(bytes, type);
}

// Returns no Result: text that is not a JSON server message still yields a value, Raw, so callers
// must handle that case.
ServerMessage server_message_from_text(std::string_view text) {
  return quillet::from_text_frame<ResponseResult, ResponseResult, SSE>(text);
}

std::string debug_text(const Request& request) { return quillet::debug::to_string(request); }
std::string debug_text(const ResponseResult& result) { return quillet::debug::to_string(result); }
std::string debug_text(const ClientMessage& message) { return quillet::debug::to_string(message); }
std::string debug_text(const ServerMessage& message) { return quillet::debug::to_string(message); }

}  // namespace fenmoor
