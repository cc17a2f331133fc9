// Standard base64 (RFC 4648 alphabet with '=' padding) for the data URLs of pictures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/result.hpp"

namespace fenmoor {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only the standard alphabet, no white space, exactly the padding the length
// calls for, and zero bits after the last whole byte. Anything else is an error text naming
// the fault, so that every accepted text has a single byte string behind it.
quillet::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace fenmoor
