// The protocol binding of the session with the service, and its message codecs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenmoor/events.hpp"
#include "fenmoor/requests.hpp"
#include "fenmoor/responses.hpp"
#include "quillet/codec.hpp"

namespace fenmoor {

// The six message roles of the session protocol.
struct FenmoorProtocol {
  using Req = Request;
  using Resp = ResponseResult;
  using StreamReq = Request;
  using StreamResp = ResponseResult;
  using ClientEvent = CSE;
  using ServerEvent = SSE;
};

using ClientMessage = quillet::ClientMessage<Request, Request, CSE>;
using ServerMessage = quillet::ServerMessage<ResponseResult, ResponseResult, SSE>;
using ServerEventOrRaw = quillet::MessageOrRaw<SSE>;
using quillet::ContentType;
template <class T>
using Result = quillet::CodecResult<T>;

// Codecs of the two envelopes (instantiated once, in protocol.cpp).
Result<std::vector<std::uint8_t>> encode(const ClientMessage& message, ContentType type);
Result<std::vector<std::uint8_t>> encode(const ServerMessage& message, ContentType type);
Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes, ContentType type);
Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes, ContentType type);
// A text frame from the service: a JSON server message, or Raw with the whole text.
ServerMessage server_message_from_text(std::string_view text);

// Debug text as used in log lines and error messages.
std::string debug_text(const Request& request);
std::string debug_text(const ResponseResult& result);
std::string debug_text(const ClientMessage& message);
std::string debug_text(const ServerMessage& message);

}  // namespace fenmoor
