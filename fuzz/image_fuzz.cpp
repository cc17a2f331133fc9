// Fuzz target for the picture decoders: arbitrary bytes loaded as a picture by content (PNG,
// JPEG, GIF, BMP, WebP), and read as QOI, the wire form of a picture.
//
// Decoding may refuse the bytes but must never crash, hang or allocate without bound. A picture
// that decodes is well-formed 8-bit RGB or RGBA and survives the QOI round trip the wire puts it
// through.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "check.hpp"
#include "fenmoor/image.hpp"
#include "fenmoor/image_load.hpp"
#include "quillet/errors.hpp"

namespace {

// Far below the product's cap: instrumented, every decoded pixel costs dozens of coverage calls,
// so that a header claiming a large picture would make a run take seconds. The cap's arithmetic
// and refusal run all the same, and no decoder path needs a large picture to be reached.
constexpr std::uint64_t picture_cap = std::uint64_t(64) << 10;

void check_picture(const fenmoor::Picture& picture, const char* source) {
  auto text = [&] { return std::string(source) + " " + fenmoor::custom_debug_text(fenmoor::Image(picture)); };
  if (auto problem = fenmoor::picture_problem(picture)) fuzz::fail(text() + ": " + *problem);
  if (fenmoor::decode_qoi(fenmoor::encode_qoi(picture)) != picture) fuzz::fail(text() + " does not round-trip QOI");
}

std::optional<fenmoor::Picture> read_qoi(std::span<const std::uint8_t> bytes) {
  try {
    return fenmoor::decode_qoi(bytes);
  } catch (const quillet::CompactFailure&) {
    return std::nullopt;  // refused: what it must do with bytes that are not a QOI picture
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto image = fenmoor::image_from_bytes(bytes, picture_cap)) check_picture(*image->picture(), "loaded");
  if (auto picture = read_qoi(bytes)) check_picture(*picture, "QOI");
  return 0;
}
