#include "fenmoor/image_load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>
#include <png.h>
#include <webp/decode.h>

#include "fenmoor/base64.hpp"

// Only the formats we promise; the others stb_image knows (TGA above all) have no signature and
// would turn arbitrary bytes, such as an HTML error page, into noise pictures.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace fenmoor {
namespace {

using PictureResult = quillet::Result<Picture, ImageError>;
using BytesResult = quillet::Result<std::vector<std::uint8_t>, ImageError>;

// ---- recognising the format -----------------------------------------------------------------

enum class Format { Png, Jpeg, Gif, Bmp, WebP, Unsupported };

struct Sniffed {
  Format format;
  std::string_view name;
};

bool has_prefix(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, prefix.size()) == prefix;
}

Sniffed sniff_format(std::span<const std::uint8_t> bytes) {
  if (has_prefix(bytes, "\x89PNG\r\n\x1a\n")) return {Format::Png, "PNG"};
  if (has_prefix(bytes, "\xff\xd8\xff")) return {Format::Jpeg, "JPEG"};
  if (has_prefix(bytes, "GIF87a") || has_prefix(bytes, "GIF89a")) return {Format::Gif, "GIF"};
  if (has_prefix(bytes, "BM")) return {Format::Bmp, "BMP"};
  if (has_prefix(bytes, "RIFF") && has_prefix(bytes, "WEBP", 8)) return {Format::WebP, "WebP"};
  // Named only to make the refusal clearer.
  if (has_prefix(bytes, std::string_view("II*\0", 4)) || has_prefix(bytes, std::string_view("MM\0*", 4)))
    return {Format::Unsupported, "TIFF"};
  if (has_prefix(bytes, "ftypavif", 4) || has_prefix(bytes, "ftypavis", 4)) return {Format::Unsupported, "AVIF"};
  if (has_prefix(bytes, "ftypheic", 4) || has_prefix(bytes, "ftypmif1", 4)) return {Format::Unsupported, "HEIF"};
  return {Format::Unsupported, {}};
}

ImageError unsupported_format(std::string_view name) {
  if (name.empty()) return {"unsupported image format (the data is not PNG, JPEG, GIF, BMP or WebP)"};
  return {"unsupported image format: " + std::string(name)};
}

ImageError decoding_error(std::string_view format, std::string_view why) {
  return {"error decoding " + std::string(format) + " image: " + std::string(why)};
}

// Decoded pictures are capped at 512 MiB, the usual default of image decoders, and checked
// before anything is allocated: a header of a few bytes can claim gigabytes of pixels (stb fills
// missing data with zeros). The cap also keeps every picture within what QOI, the wire form,
// can hold (fewer than 400 million pixels).
constexpr std::uint64_t max_picture_bytes = std::uint64_t(512) << 20;
bool too_large_to_decode(std::uint64_t width, std::uint64_t height, int channels) {
  return width * height * std::uint64_t(channels) > max_picture_bytes;
}

ImageError too_large(std::uint64_t width, std::uint64_t height) {
  return {"image too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels"};
}

// ---- PNG, JPEG, GIF, BMP through stb_image --------------------------------------------------

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// stb reports a grey or RGB PNG's channels without its tRNS chunk, though it honours the
// transparent colour when asked for four channels; so look for the chunk ahead of the pixels.
bool png_has_transparency(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t signature_size = 8, chunk_overhead = 12;
  std::size_t at = signature_size;
  while (at + chunk_overhead <= bytes.size()) {
    std::uint32_t length = read_be32(bytes.data() + at);
    std::string_view type(reinterpret_cast<const char*>(bytes.data()) + at + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    if (length > bytes.size() - at - chunk_overhead) return false;
    at += chunk_overhead + length;
  }
  return false;
}

// The stb_image release Debian ships trusts the symbol counts of a JPEG Huffman table (DHT):
// counts adding up to more than 256 make it write past its tables, in stbi_info too. Later
// releases refuse such files; so do we, before stb sees them. The walk visits every marker stb
// could act on, reading a DHT's tables from the stream the way stb does (even past the segment).
bool jpeg_huffman_tables_fit(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t max_symbols = 256, table_header = 17;
  auto byte_at = [&bytes](std::size_t at) -> std::size_t { return at < bytes.size() ? bytes[at] : 0; };
  std::size_t at = 2;  // past the start-of-image marker
  while (at + 1 < bytes.size()) {
    if (bytes[at] != 0xff || bytes[at + 1] == 0xff) {  // entropy-coded data, or fill before a marker
      ++at;
      continue;
    }
    std::uint8_t marker = bytes[at + 1];
    if (marker == 0xd9) return true;  // end of image: stb reads no further
    // Byte stuffing, TEM, restart markers and start of image carry no length.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      at += 2;
      continue;
    }
    std::size_t length = byte_at(at + 2) << 8 | byte_at(at + 3);
    if (marker == 0xc4) {
      std::size_t table = at + 4;
      for (long left = long(length) - 2; left > 0;) {
        std::size_t symbols = 0;
        for (std::size_t i = 1; i < table_header; ++i) symbols += byte_at(table + i);
        if (symbols > max_symbols) return false;
        left -= long(table_header + symbols);
        table += table_header + symbols;
      }
    }
    at += 2 + length;
  }
  return true;
}

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

std::string_view stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "corrupt data";
}

PictureResult decode_with_stb(std::span<const std::uint8_t> bytes, Sniffed sniffed) {
  if (bytes.size() > std::size_t(INT_MAX)) return decoding_error(sniffed.name, "data too large");
  const int length = static_cast<int>(bytes.size());
  if (sniffed.format == Format::Jpeg && !jpeg_huffman_tables_fit(bytes))
    return decoding_error(sniffed.name, "corrupt Huffman table");
  int width = 0, height = 0, components = 0;
  // stb's reason here would be its generic "not of any known type": it tried every format.
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &components))
    return decoding_error(sniffed.name, "corrupt or unsupported header");
  bool png_alpha = sniffed.format == Format::Png && png_has_transparency(bytes);
  int channels = components == 2 || components == 4 || png_alpha ? 4 : 3;
  if (too_large_to_decode(width, height, channels)) return too_large(width, height);
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(bytes.data(), length, &width, &height, &components, channels));
  if (!pixels) return decoding_error(sniffed.name, stb_reason());

  Picture picture{std::uint32_t(width), std::uint32_t(height), std::uint8_t(channels), {}};
  std::size_t size = std::size_t(width) * std::size_t(height) * std::size_t(channels);
  picture.pixels.assign(pixels.get(), pixels.get() + size);
  return picture;
}

// ---- WebP through libwebp -------------------------------------------------------------------

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated data";
    default: return "decoding failed";
  }
}

PictureResult decode_webp(std::span<const std::uint8_t> bytes) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decoding_error("WebP", "incompatible libwebp version");
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return decoding_error("WebP", webp_status_text(status));
  if (config.input.has_animation) return decoding_error("WebP", "animated WebP is not supported");
  const int width = config.input.width, height = config.input.height;
  const int channels = config.input.has_alpha ? 4 : 3;
  if (too_large_to_decode(width, height, channels)) return too_large(width, height);
  Picture picture{std::uint32_t(width), std::uint32_t(height), std::uint8_t(channels), {}};
  picture.pixels.resize(std::size_t(width) * std::size_t(height) * std::size_t(channels));
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.pixels.data();
  config.output.u.RGBA.stride = width * channels;
  config.output.u.RGBA.size = picture.pixels.size();
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return decoding_error("WebP", webp_status_text(status));
  return picture;
}

PictureResult decode_picture(std::span<const std::uint8_t> bytes) {
  Sniffed sniffed = sniff_format(bytes);
  switch (sniffed.format) {
    case Format::Png:
    case Format::Jpeg:
    case Format::Gif:
    case Format::Bmp: return decode_with_stb(bytes, sniffed);
    case Format::WebP: return decode_webp(bytes);
    case Format::Unsupported: break;
  }
  return unsupported_format(sniffed.name);
}

// ---- files ----------------------------------------------------------------------------------

ImageError file_error(const std::string& path, int error) {
  return {"error reading file " + path + ": " + std::system_category().message(error)};
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

BytesResult read_file(const std::string& path) {
  // open() would stop at the NUL and read some other file.
  if (path.find('\0') != std::string::npos) return ImageError{"error reading file: the path contains a NUL character"};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(path, errno);
  FileCloser closer{fd};

  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(std::size_t(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return file_error(path, errno);
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// ---- downloads ------------------------------------------------------------------------------

// curl_global_init is not thread-safe; a function-local static runs it exactly once.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A reqwest-like default: enough for ordinary redirect chains, finite for redirect loops.
constexpr long max_redirects = 10;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

size_t append_body(char* data, size_t size, size_t count, void* body) {
  try {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(body);
    bytes->insert(bytes->end(), data, data + size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

// libcurl calls this often during a transfer and about once a second while it waits.
int check_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

BytesResult fetch(const std::string& url, const std::atomic<bool>* cancelled) {
  auto failure = [&url](std::string_view what, std::string_view why) {
    return ImageError{std::string(what) + " for url (" + url + "): " + std::string(why)};
  };
  if (!curl_ready()) return failure("error building the HTTP client", "libcurl could not be initialised");
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return failure("error building the HTTP client", "libcurl could not make a handle");

  std::vector<std::uint8_t> body;
  char detail[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl.get(), name, value);
  };
  option(CURLOPT_ERRORBUFFER, detail);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_NOSIGNAL, 1L);  // several threads may download at once
  // Never let an address, or a redirect, reach file:// or any other local or exotic scheme.
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, max_redirects);
  option(CURLOPT_WRITEFUNCTION, append_body);
  option(CURLOPT_WRITEDATA, &body);
  if (cancelled) {
    option(CURLOPT_XFERINFOFUNCTION, check_cancelled);
    option(CURLOPT_XFERINFODATA, cancelled);
    option(CURLOPT_NOPROGRESS, 0L);
  }
  // Certificate and host-name checks stay at libcurl's defaults, which are on.
  if (set != CURLE_OK) return failure("error building the HTTP client", curl_easy_strerror(set));

  CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_OK) return body;
  if (code == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled->load())
    return ImageError{"download cancelled for url (" + url + ")"};
  std::string why = detail[0] ? detail : curl_easy_strerror(code);
  // libcurl's text for a failed connection ("Couldn't connect to server") hides the reason.
  long os_error = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    why += " (" + std::system_category().message(int(os_error)) + ")";
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  bool body_failed =
      status != 0 && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_WRITE_ERROR);
  return failure(body_failed ? "error reading the response body" : "error sending request", why);
}

}  // namespace

ImageResult image_from_bytes(std::span<const std::uint8_t> bytes) {
  PictureResult picture = decode_picture(bytes);
  if (!picture) return std::move(picture).error();
  return Image(std::move(*picture));
}

ImageResult image_from_file(const std::string& path) {
  BytesResult bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  return image_from_bytes(*bytes);
}

ImageResult image_from_inlined_image(std::string_view data_url) {
  std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return ImageError{"Invalid data URL format: missing comma separator."};
  std::string_view payload = data_url.substr(comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = base64_decode(payload);
  if (!bytes) return ImageError{std::move(bytes).error()};
  return image_from_bytes(*bytes);
}

ImageResult image_from_url(const std::string& url, const std::atomic<bool>* cancelled) {
  BytesResult body = fetch(url, cancelled);
  if (!body) return std::move(body).error();
  ImageResult image = image_from_bytes(*body);
  if (!image) return image;
  // Refuse now, rather than when a request carrying it is encoded, a picture the wire cannot hold.
  try {
    (void)encode_qoi(*image->picture());
  } catch (const std::invalid_argument& e) {
    return ImageError{e.what()};
  }
  return image;
}

std::vector<std::uint8_t> encode_png(const Picture& picture) {
  if (picture.channels != 3 && picture.channels != 4)
    throw std::invalid_argument("PNG encoding needs an RGB or RGBA picture");
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != std::size_t(picture.width) * picture.height * picture.channels)
    throw std::invalid_argument("picture size does not match its pixels");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = picture.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // One pass into a buffer of the worst-case size rather than a sizing pass and a writing pass.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<std::uint8_t> out(size);
  int written = png_image_write_to_memory(&image, out.data(), &size, 0, picture.pixels.data(), 0, nullptr);
  std::string message = image.message;
  png_image_free(&image);
  if (!written) throw std::invalid_argument("PNG encoding failed: " + message);
  out.resize(size);
  return out;
}

std::string image_to_inlined_string(const Image& image) {
  if (image.empty()) throw std::invalid_argument("empty image");
  return "data:image/png;base64," + base64_encode(encode_png(*image.picture()));
}

}  // namespace fenmoor
