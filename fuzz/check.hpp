// What the fuzz targets check beyond "no crash": a failed check aborts, so libFuzzer keeps the
// input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fenmoor/protocol.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A message that decoded must encode again in the same content type, and those bytes must decode
// to the same message and encode to the same bytes. Messages are compared by their encoding and
// their debug text rather than with ==, since a float payload may be NaN, which never equals
// itself.
template <class Message, class Decode>
void check_round_trip(const Message& message, fenmoor::ContentType type, Decode decode) {
  auto encode = [type](const Message& m, const char* which) {
    auto bytes = fenmoor::encode(m, type);
    if (!bytes) fail(std::string("the ") + which + " message does not encode: " + bytes.error().to_string());
    return std::move(*bytes);
  };
  auto bytes = encode(message, "decoded");
  auto again = decode(std::span<const std::uint8_t>(bytes), type);
  if (!again) fail("the re-encoded message does not decode: " + again.error().to_string());
  if (encode(*again, "re-decoded") != bytes) fail("encoding is not stable across a round trip");
  std::string text = fenmoor::debug_text(message);
  if (fenmoor::debug_text(*again) != text) fail("the round trip changed the message: " + text);
}

}  // namespace fuzz
