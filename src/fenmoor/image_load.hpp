// Loading pictures for conversation turns: from encoded bytes (format guessed by content), files,
// data URLs and HTTP(S) addresses; and the PNG data URL a picture is shown as.
#pragma once

#include <atomic>
#include <chrono>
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

// Bounds on reading one picture's encoded bytes, so that no path or address can make a load grow
// without end or wait forever.
struct ImageLimits {
  static constexpr std::uint64_t default_max_bytes = std::uint64_t(64) << 20;
  static constexpr std::chrono::milliseconds default_download_timeout{60'000};

  std::uint64_t max_bytes = default_max_bytes;  // of a file, or of a response body
  std::chrono::milliseconds download_timeout = default_download_timeout;  // a whole download, redirects included
};

// The environment variables that change the limits: a number of bytes, and a number of seconds
// (decimals allowed).
inline constexpr const char* max_image_bytes_variable = "TESSEL_MAX_IMAGE_BYTES";
inline constexpr const char* download_timeout_variable = "TESSEL_IMAGE_DOWNLOAD_TIMEOUT";

// The default limits with each variable that is set and not empty applied. A value that is not a
// positive number is an error naming the variable. Reads the environment: call it where nothing
// changes the environment at the same time.
quillet::Result<ImageLimits, ImageError> image_limits_from_environment();

// Decoded pictures are capped at 512 MiB, the usual default of image decoders; the cap also keeps
// every picture within what QOI, the wire form, can hold (fewer than 400 million pixels).
inline constexpr std::uint64_t default_max_picture_bytes = std::uint64_t(512) << 20;

// Decodes PNG, JPEG, GIF (first frame), BMP or WebP, recognised by content. The picture is always
// 8-bit RGB or RGBA: grey becomes RGB, grey with alpha (or a transparent colour) becomes RGBA,
// 16-bit samples keep their high byte. A picture whose decoding would hold more than
// `max_picture_bytes` is refused before anything is allocated; so is data too short for the
// picture its header claims, where the format bounds how far its data can expand.
ImageResult image_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_picture_bytes = default_max_picture_bytes);
// Reads the whole file, then decodes as image_from_bytes. Only a regular file is read, and only
// up to limits.max_bytes; polls *cancelled (when given) between reads and gives up when it turns
// true.
ImageResult image_from_file(const std::string& path, const std::atomic<bool>* cancelled = nullptr,
                            const ImageLimits& limits = {});
// "data:<anything>,<base64>": the payload ends at a second comma if there is one. Decodes as
// image_from_bytes.
ImageResult image_from_inlined_image(std::string_view data_url,
                                     std::uint64_t max_picture_bytes = default_max_picture_bytes);
// Blocking GET that follows redirects over http and https only. The HTTP status is not examined
// (an error page fails as undecodable content). Polls *cancelled (when given) during the
// transfer and gives up when it turns true; gives up too on a body larger than limits.max_bytes
// and when the whole download takes longer than limits.download_timeout.
ImageResult image_from_url(const std::string& url, const std::atomic<bool>* cancelled = nullptr,
                           const ImageLimits& limits = {});

// "data:image/png;base64,..." for the picture. Throws std::invalid_argument for an empty image.
std::string image_to_inlined_string(const Image& image);
// Throws std::invalid_argument when the picture is not well-formed 8-bit RGB or RGBA.
std::vector<std::uint8_t> encode_png(const Picture& picture);

}  // namespace fenmoor
