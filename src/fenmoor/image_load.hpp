// Loading pictures for conversation turns: from encoded bytes (format guessed by content), files,
// data URLs and HTTP(S) addresses; and the PNG data URL a picture is shown as.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenmoor/image.hpp"
#include "quillet/result.hpp"

namespace fenmoor {

// Why a picture could not be loaded, as a display text.
struct ImageError {
  std::string text;
};
using ImageResult = quillet::Result<Image, ImageError>;

// Decodes PNG, JPEG, GIF (first frame), BMP or WebP, recognised by content. The picture is always
// 8-bit RGB or RGBA: grey becomes RGB, grey with alpha (or a transparent colour) becomes RGBA,
// 16-bit samples keep their high byte.
ImageResult image_from_bytes(std::span<const std::uint8_t> bytes);
// Reads the whole file, then decodes as image_from_bytes.
ImageResult image_from_file(const std::string& path);
// "data:<anything>,<base64>": the payload ends at a second comma if there is one.
ImageResult image_from_inlined_image(std::string_view data_url);
// Blocking GET that follows redirects over http and https only. The HTTP status is not examined
// (an error page fails as undecodable content). Polls *cancelled (when given) during the
// transfer and gives up when it turns true.
ImageResult image_from_url(const std::string& url, const std::atomic<bool>* cancelled = nullptr);

// "data:image/png;base64,..." for the picture. Throws std::invalid_argument for an empty image.
std::string image_to_inlined_string(const Image& image);
// Throws std::invalid_argument when the picture is not well-formed 8-bit RGB or RGBA.
std::vector<std::uint8_t> encode_png(const Picture& picture);

}  // namespace fenmoor
