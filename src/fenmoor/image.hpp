// A decoded picture shared by reference, and its wire form: the picture encoded as QOI bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fenmoor {

// 8-bit RGB or RGBA pixels, row by row.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;  // 3 or 4
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Picture&, const Picture&) = default;
};

// Copying an Image shares the picture; it never copies pixels.
class Image {
 public:
  Image() = default;
  explicit Image(Picture picture) : picture_(std::make_shared<const Picture>(std::move(picture))) {}

  const Picture* picture() const { return picture_.get(); }
  bool empty() const { return !picture_; }

  friend bool operator==(const Image& a, const Image& b) {
    if (a.picture_ == b.picture_) return true;
    return a.picture_ && b.picture_ && *a.picture_ == *b.picture_;
  }

 private:
  std::shared_ptr<const Picture> picture_;
};

// What is wrong with the picture as 8-bit RGB or RGBA: a channel count other than 3 or 4, a zero
// width or height, or pixel bytes that do not match the size. Nothing when it is well-formed.
// Every encoder of pictures checks this first.
std::optional<std::string> picture_problem(const Picture& picture);

// QOI encoding of a picture (colorspace byte 0). Throws std::invalid_argument when the picture
// cannot be held by QOI (picture_problem, or too many pixels).
std::vector<std::uint8_t> encode_qoi(const Picture& picture);
// Decodes QOI bytes; the header's size is checked against the data before anything is
// allocated. Throws quillet::CompactFailure (custom decoding failure) on bad input.
Picture decode_qoi(std::span<const std::uint8_t> bytes);

// Wire hooks used by the codecs.
std::vector<std::uint8_t> to_wire_bytes(const Image& image);
void from_wire_bytes(std::span<const std::uint8_t> bytes, Image& out);
std::string custom_debug_text(const Image& image);

}  // namespace fenmoor
