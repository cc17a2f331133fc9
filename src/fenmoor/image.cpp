/*
 * Checks pictures and converts them between raw pixels and QOI bytes, which are also the wire form
 * of an Image. Encoding validates the picture before the QOI library reads its pixels; decoding
 * validates the header before the library allocates for it. Buffers the library returns are owned
 * by a unique_ptr and copied into vectors. Unusable pictures raise std::invalid_argument, and bad
 * bytes raise quillet::CompactFailure.
 */
#include "fenmoor/image.hpp"

#include <cstdlib>
#include <stdexcept>

#include "quillet/errors.hpp"

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

namespace fenmoor {
namespace {

// Magic, width and height take four bytes each, channels and colorspace one each: 14 in all.
constexpr std::size_t qoi_header_size = 14;
constexpr std::size_t qoi_padding_size = 8;
constexpr std::size_t qoi_max_run = 62;  // the most pixels one chunk can stand for

// The QOI library allocates with malloc by default, so its buffers must go back through free, not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

[[noreturn]] void bad_image(const char* why) {
  throw quillet::CompactFailure(quillet::CompactErrorKind::SerdeDeCustom, std::string("invalid QOI image: ") + why);
}

// Each byte is widened before shifting, since a plain uint8_t becomes a signed int and a high
// first byte would not fit after << 24. Bytes 0, 0, 1, 2 give 258.
std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<std::string> picture_problem(const Picture& picture) {
  if (picture.channels != 3 && picture.channels != 4)
    return "a picture must be RGB or RGBA, not " + std::to_string(picture.channels) + " channels";
  // Casting the width first makes the product a std::size_t; in 32 bits, 65536 x 65536 would wrap
  // to 0. A 2x3 RGB picture needs 18 bytes.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != std::size_t(picture.width) * picture.height * picture.channels)
    return "picture size does not match its pixels";
  return std::nullopt;
}

std::vector<std::uint8_t> encode_qoi(const Picture& picture) {
  // qoi_encode gets only a pointer and the claimed size, so a short pixel vector would be read
  // past its end.
  if (auto problem = picture_problem(picture)) throw std::invalid_argument(*problem);
  qoi_desc desc{picture.width, picture.height, picture.channels, QOI_SRGB};
  int length = 0;
  std::unique_ptr<void, FreeDeleter> data(qoi_encode(picture.pixels.data(), &desc, &length));
  if (!data) throw std::invalid_argument("picture too large for QOI");
  auto* p = static_cast<const std::uint8_t*>(data.get());
  return {p, p + length};
}

Picture decode_qoi(std::span<const std::uint8_t> bytes) {
  // This has to come first: the header reads below reach up to byte 12.
  if (bytes.size() < qoi_header_size + qoi_padding_size) bad_image("too short");
  // qoi_decode takes the length as an int.
  if (bytes.size() > std::size_t(INT32_MAX)) bad_image("too long");
  std::uint32_t width = read_be32(bytes.data() + 4);
  std::uint32_t height = read_be32(bytes.data() + 8);
  std::uint8_t channels = bytes[12];
  if (read_be32(bytes.data()) != QOI_MAGIC) bad_image("bad magic");
  if (width == 0 || height == 0 || (channels != 3 && channels != 4)) bad_image("bad header");
  // Every chunk stands for at most 62 pixels: a header claiming more than the data can hold
  // is rejected before the pixel buffer is allocated.
  std::size_t chunk_bytes = bytes.size() - qoi_header_size - qoi_padding_size;
  // For example, 100 bytes leave 78 for chunks, at most 4836 pixels: 69x70 (4830) passes and 70x70
  // (4900) is refused.
  if (std::uint64_t(width) * height > std::uint64_t(chunk_bytes) * qoi_max_run) bad_image("truncated pixel data");
  if (std::uint64_t(width) * height >= QOI_PIXELS_MAX) bad_image("too many pixels");

  qoi_desc desc{};
  // The final 0 keeps the channel count named in the header instead of forcing 3 or 4.
  std::unique_ptr<void, FreeDeleter> data(qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0));
  if (!data) bad_image("undecodable");
  Picture picture{desc.width, desc.height, desc.channels, {}};
  auto* p = static_cast<const std::uint8_t*>(data.get());
  picture.pixels.assign(p, p + std::size_t(desc.width) * desc.height * desc.channels);
  return picture;
}

std::vector<std::uint8_t> to_wire_bytes(const Image& image) {
  // An empty image has a null picture(), which must not be dereferenced below.
  if (image.empty()) throw std::invalid_argument("empty image");
  return encode_qoi(*image.picture());
}

// Decoding finishes before the assignment, so when it throws, out keeps its old picture.
void from_wire_bytes(std::span<const std::uint8_t> bytes, Image& out) { out = Image(decode_qoi(bytes)); }

// Gives only the size and channel layout, never pixels, and accepts an empty image where
// to_wire_bytes throws.
std::string custom_debug_text(const Image& image) {
  if (image.empty()) return "Image(empty)";
  const Picture& p = *image.picture();
  return "Image(" + std::to_string(p.width) + "x" + std::to_string(p.height) + (p.channels == 4 ? " RGBA" : " RGB") + ")";
}

}  // namespace fenmoor
