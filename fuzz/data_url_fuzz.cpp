// Fuzz target for picture data URLs: the strict base64 decoder, and a whole "data:...,<base64>"
// text loaded as a picture.
//
// Base64 decoding is strict, so every text it accepts is the one encoding of what it decoded to;
// and the input bytes, encoded, must decode back to themselves.
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "fenmoor/base64.hpp"
#include "fenmoor/image_load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto decoded = fenmoor::base64_decode(text); decoded && fenmoor::base64_encode(*decoded) != text)
    fuzz::fail("accepted base64 is not the encoding of what it decodes to");

  const std::string encoded = fenmoor::base64_encode(std::span<const std::uint8_t>(data, size));
  auto back = fenmoor::base64_decode(encoded);
  if (!back) fuzz::fail("base64 of the input does not decode: " + back.error());
  if (*back != std::vector<std::uint8_t>(data, data + size)) fuzz::fail("base64 does not round-trip the input");

  // A small cap on pictures, as in the image target: the decoders are that target's to explore.
  constexpr std::uint64_t picture_cap = std::uint64_t(64) << 10;
  (void)fenmoor::image_from_inlined_image(text, picture_cap);
  return 0;
}
