#include "fenmoor/image_load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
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

// A picture's size is checked against the cap before anything is allocated: a header of a few
// bytes can claim gigabytes of pixels (stb fills missing data with zeros). The check counts what
// the decoder holds at once: the picture, and for GIF stb's canvas, background and history.
bool too_large_to_decode(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                         std::uint64_t max_picture_bytes) {
  return width * height * bytes_per_pixel > max_picture_bytes;
}
constexpr std::uint64_t stb_gif_bytes_per_pixel = 4 + 4 + 1;

ImageError too_large(std::uint64_t width, std::uint64_t height) {
  return {"image too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels"};
}

// ---- PNG, JPEG, GIF, BMP through stb_image --------------------------------------------------

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// What the chunks of a PNG say that stb does not tell or does not check.
struct PngChunks {
  // A tRNS chunk. stb reports a grey or RGB PNG's channels without it, though it honours the
  // transparent colour when asked for four channels.
  bool transparency = false;
  // The first IDAT chunk is empty: stb then copies its zero bytes to a buffer it has not yet
  // allocated (memcpy to null, undefined behaviour). No encoder writes one; it is refused.
  bool empty_first_data = false;
  // An IDAT chunk claims more bytes than follow it: stb grows its buffer to the claimed length
  // (up to 4 GiB) before it finds the data missing.
  bool data_past_end = false;
  std::uint64_t data_bytes = 0;  // of all IDAT chunks
};

PngChunks read_png_chunks(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t signature_size = 8, header_size = 8, crc_size = 4;
  PngChunks chunks;
  bool seen_data = false;
  std::size_t at = signature_size;
  while (at + header_size <= bytes.size()) {  // stb acts on a chunk whose CRC is missing
    std::uint32_t length = read_be32(bytes.data() + at);
    std::string_view type(reinterpret_cast<const char*>(bytes.data()) + at + 4, 4);
    if (type == "IEND") break;
    if (type == "tRNS" && !seen_data) chunks.transparency = true;
    if (type == "IDAT") {
      if (!seen_data) chunks.empty_first_data = length == 0;
      seen_data = true;
      chunks.data_bytes += length;
    }
    if (length > bytes.size() - at - header_size) {
      chunks.data_past_end = type == "IDAT";
      break;
    }
    at += header_size + length + crc_size;
  }
  return chunks;
}

// Deflate turns at most 258 bytes into 2 bits, so compressed pixels take at least 1/1032 of their
// size; a PNG with less data is truncated, and stb would fill the rest of its claimed size with
// zeros. Samples per pixel by colour type (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA).
bool png_data_too_short(std::span<const std::uint8_t> bytes, const PngChunks& chunks, std::uint64_t width,
                        std::uint64_t height) {
  constexpr std::size_t colour_type_at = 25;
  constexpr std::uint64_t deflate_max_ratio = 1032, zlib_overhead = 6;
  constexpr std::array<std::uint64_t, 7> samples_of_colour_type = {1, 0, 3, 1, 2, 0, 4};
  if (bytes.size() <= colour_type_at || bytes[colour_type_at] >= samples_of_colour_type.size()) return false;
  const std::uint64_t depth = bytes[colour_type_at - 1];
  const std::uint64_t pixel_bytes = width * height * samples_of_colour_type[bytes[colour_type_at]] * depth / 8;
  return chunks.data_bytes < zlib_overhead || (chunks.data_bytes - zlib_overhead) * deflate_max_ratio < pixel_bytes;
}

// Every 8x8 block of a JPEG takes at least one bit of coded data (its DC code), so the file holds
// at least one byte per 8 blocks of its largest component; stb would decode zeros past a short
// file's end.
bool jpeg_data_too_short(std::span<const std::uint8_t> bytes, std::uint64_t width, std::uint64_t height) {
  constexpr std::uint64_t pixels_per_byte = 8 * 64;
  return width * height > std::uint64_t(bytes.size()) * pixels_per_byte;
}

// BMP pixels are stored uncompressed (stb reads no run-length BMP), so the file holds at least
// width x height x bits per pixel bits; stb would read zeros past a short file's end.
bool bmp_data_too_short(std::span<const std::uint8_t> bytes, std::uint64_t width, std::uint64_t height) {
  constexpr std::size_t header_size_at = 14;
  const bool core_header = bytes.size() > header_size_at && bytes[header_size_at] == 12;  // OS/2: 16-bit sizes
  const std::size_t bits_at = core_header ? 24 : 28;
  if (bytes.size() < bits_at + 2) return false;  // stb refuses it
  const std::uint64_t bits = bytes[bits_at] | std::uint64_t(bytes[bits_at + 1]) << 8;
  if (bits > 32) return false;  // stb refuses it
  return std::uint64_t(bytes.size()) * 8 < width * height * bits;
}

// The stb_image release Debian ships trusts the Huffman tables (DHT) of a JPEG: symbol counts
// adding up to more than 256 make it write past its tables, in stbi_info too; and a scan that
// uses a table no DHT defined makes it decode with uninitialised memory as the table, indexing
// far outside it. Later releases refuse such files; so do we, before stb sees them. The walk
// visits every marker stb could act on, reading a DHT's tables from the stream the way stb does
// (even past the segment).
bool jpeg_huffman_tables_fit(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t max_symbols = 256, table_header = 17, tables_per_class = 4;
  auto byte_at = [&bytes](std::size_t at) -> std::size_t { return at < bytes.size() ? bytes[at] : 0; };
  std::array<bool, 2 * tables_per_class> defined{};  // DC tables 0-3, then AC tables 0-3
  bool progressive = false;
  auto uses_undefined = [&](std::size_t table_class, std::size_t id) {
    return id >= tables_per_class || !defined[table_class * tables_per_class + id];
  };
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
        std::size_t table_class = byte_at(table) >> 4, id = byte_at(table) & 15;
        if (table_class < 2 && id < tables_per_class) defined[table_class * tables_per_class + id] = true;
        left -= long(table_header + symbols);
        table += table_header + symbols;
      }
    }
    if (marker == 0xc2) progressive = true;
    if (marker == 0xda) {  // a scan: its components' table choices, then the spectral range
      std::size_t components = byte_at(at + 4), choices = at + 5, range = choices + 2 * components;
      // Outside progressive mode stb decodes every scan with both tables, whatever its range.
      bool dc_first = !progressive || (byte_at(range) == 0 && (byte_at(range + 2) >> 4) == 0);
      bool ac = !progressive || byte_at(range + 1) > 0;
      for (std::size_t i = 0; i < components; ++i) {
        std::size_t choice = byte_at(choices + 2 * i + 1);
        if ((dc_first && uses_undefined(0, choice >> 4)) || (ac && uses_undefined(1, choice & 15))) return false;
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

PictureResult decode_with_stb(std::span<const std::uint8_t> bytes, Sniffed sniffed, std::uint64_t max_picture_bytes) {
  if (bytes.size() > std::size_t(INT_MAX)) return decoding_error(sniffed.name, "data too large");
  const int length = static_cast<int>(bytes.size());
  if (sniffed.format == Format::Jpeg && !jpeg_huffman_tables_fit(bytes))
    return decoding_error(sniffed.name, "corrupt Huffman table");
  const PngChunks png = sniffed.format == Format::Png ? read_png_chunks(bytes) : PngChunks{};
  if (png.empty_first_data) return decoding_error(sniffed.name, "empty first IDAT chunk");
  if (png.data_past_end) return decoding_error(sniffed.name, "IDAT chunk longer than the data");
  int width = 0, height = 0, components = 0;
  // stb's reason here would be its generic "not of any known type": it tried every format.
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &components))
    return decoding_error(sniffed.name, "corrupt or unsupported header");
  // stb hands back a GIF whose screen is 0 pixels high or wide as a picture without pixels.
  if (width <= 0 || height <= 0)
    return decoding_error(sniffed.name, "no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  const int channels = components == 2 || components == 4 || png.transparency ? 4 : 3;
  const std::uint64_t held_per_pixel = sniffed.format == Format::Gif ? stb_gif_bytes_per_pixel : channels;
  if (too_large_to_decode(width, height, held_per_pixel, max_picture_bytes)) return too_large(width, height);
  if ((sniffed.format == Format::Png && png_data_too_short(bytes, png, width, height)) ||
      (sniffed.format == Format::Jpeg && jpeg_data_too_short(bytes, width, height)) ||
      (sniffed.format == Format::Bmp && bmp_data_too_short(bytes, width, height)))
    return decoding_error(sniffed.name, "truncated pixel data");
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

PictureResult decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_picture_bytes) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decoding_error("WebP", "incompatible libwebp version");
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return decoding_error("WebP", webp_status_text(status));
  if (config.input.has_animation) return decoding_error("WebP", "animated WebP is not supported");
  const int width = config.input.width, height = config.input.height;
  const int channels = config.input.has_alpha ? 4 : 3;
  if (too_large_to_decode(width, height, channels, max_picture_bytes)) return too_large(width, height);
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

PictureResult decode_picture(std::span<const std::uint8_t> bytes, std::uint64_t max_picture_bytes) {
  Sniffed sniffed = sniff_format(bytes);
  switch (sniffed.format) {
    case Format::Png:
    case Format::Jpeg:
    case Format::Gif:
    case Format::Bmp: return decode_with_stb(bytes, sniffed, max_picture_bytes);
    case Format::WebP: return decode_webp(bytes, max_picture_bytes);
    case Format::Unsupported: break;
  }
  return unsupported_format(sniffed.name);
}

// ---- limits ---------------------------------------------------------------------------------

std::string limit_text(std::uint64_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes (" + max_image_bytes_variable + ")";
}

// "60 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (long long millis = duration.count() % 1000) {
    std::string fraction = std::to_string(1000 + millis).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

ImageError bad_variable(const char* variable, std::string_view value, std::string_view wanted) {
  return {std::string(variable) + " must be " + std::string(wanted) + ", not \"" + std::string(value) + "\""};
}

// ---- files ----------------------------------------------------------------------------------

ImageError file_error(const std::string& path, int error) {
  return {"error reading file " + path + ": " + std::system_category().message(error)};
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

BytesResult read_file(const std::string& path, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  // open() would stop at the NUL and read some other file.
  if (path.find('\0') != std::string::npos) return ImageError{"error reading file: the path contains a NUL character"};
  // Without O_NONBLOCK, opening a FIFO waits for a writer, uninterruptibly; reads of a regular
  // file ignore the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return file_error(path, errno);
  FileCloser closer{fd};

  // Only regular files are read: a FIFO or a socket may never end, and a device may be endless
  // (/dev/zero) or act on being read.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return file_error(path, errno);
  if (S_ISDIR(info.st_mode)) return file_error(path, EISDIR);
  if (!S_ISREG(info.st_mode)) return ImageError{"not a regular file: " + path};
  auto too_large = [&] { return ImageError{"file " + limit_text(limits.max_bytes) + ": " + path}; };
  if (std::uint64_t(info.st_size) > limits.max_bytes) return too_large();

  // The size is only a hint: the file may grow while it is read, and files such as those of
  // /proc say 0. So the reading stops one byte past the limit whatever the size said.
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  try {  // a limit raised far enough lets a file outgrow the memory
    bytes.reserve(std::size_t(info.st_size));
    for (;;) {
      if (cancelled && cancelled->load()) return ImageError{"reading cancelled for file " + path};
      const std::uint64_t left = limits.max_bytes - bytes.size();
      ssize_t got = ::read(fd, chunk, left < sizeof chunk ? std::size_t(left) + 1 : sizeof chunk);
      if (got == 0) return bytes;
      if (got < 0) {
        if (errno == EINTR) continue;
        return file_error(path, errno);
      }
      if (std::uint64_t(got) > left) return too_large();
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
  } catch (const std::bad_alloc&) {
    return file_error(path, ENOMEM);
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

struct Download {
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes;
  const std::atomic<bool>* cancelled;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* state) {
  auto* download = static_cast<Download*>(state);
  std::size_t length = size * count;
  if (length > download->max_bytes - download->body.size()) {
    download->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  try {
    download->body.insert(download->body.end(), data, data + length);
    return length;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// libcurl calls this often during a transfer and about once a second while it waits.
int check_progress(void* state, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* download = static_cast<Download*>(state);
  if (download->cancelled && download->cancelled->load()) return 1;
  if (received > 0 && std::uint64_t(received) > download->max_bytes) {
    download->too_large = true;
    return 1;
  }
  return 0;
}

BytesResult fetch(const std::string& url, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  auto failure = [&url](std::string_view what, std::string_view why) {
    return ImageError{std::string(what) + " for url (" + url + "): " + std::string(why)};
  };
  if (!curl_ready()) return failure("error building the HTTP client", "libcurl could not be initialised");
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return failure("error building the HTTP client", "libcurl could not make a handle");

  Download download{{}, limits.max_bytes, cancelled};
  const long timeout_ms = long(std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(limits.download_timeout.count(), 1), LONG_MAX));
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
  option(CURLOPT_WRITEDATA, &download);
  option(CURLOPT_XFERINFOFUNCTION, check_progress);
  option(CURLOPT_XFERINFODATA, &download);
  option(CURLOPT_NOPROGRESS, 0L);
  // A body announced as too large is refused before it is read; append_body stops the others.
  constexpr auto largest_offset = std::uint64_t(std::numeric_limits<curl_off_t>::max());
  option(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(std::min(limits.max_bytes, largest_offset)));
  // The whole download, connecting included: its own shorter default must not cut in first.
  option(CURLOPT_TIMEOUT_MS, timeout_ms);
  option(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Certificate and host-name checks stay at libcurl's defaults, which are on.
  if (set != CURLE_OK) return failure("error building the HTTP client", curl_easy_strerror(set));

  CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_OK) return std::move(download.body);
  if (code == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled->load())
    return ImageError{"download cancelled for url (" + url + ")"};
  if (code == CURLE_FILESIZE_EXCEEDED || download.too_large)
    return ImageError{"response body " + limit_text(limits.max_bytes) + " for url (" + url + ")"};
  if (code == CURLE_OPERATION_TIMEDOUT)
    return ImageError{"download took longer than " + seconds_text(limits.download_timeout) + " (" +
                      download_timeout_variable + ") for url (" + url + ")"};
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

ImageResult image_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_picture_bytes) {
  PictureResult picture = decode_picture(bytes, max_picture_bytes);
  if (!picture) return std::move(picture).error();
  return Image(std::move(*picture));
}

quillet::Result<ImageLimits, ImageError> image_limits_from_environment() {
  ImageLimits limits;
  if (const char* value = std::getenv(max_image_bytes_variable); value && *value) {
    const std::string_view text = value;
    std::uint64_t bytes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || bytes == 0)
      return bad_variable(max_image_bytes_variable, text, "a positive whole number of bytes");
    limits.max_bytes = bytes;
  }
  if (const char* value = std::getenv(download_timeout_variable); value && *value) {
    const std::string_view text = value;
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(value, &end);
    // A finite, positive number within a year, written in decimal: no "inf", "nan" or hex floats.
    constexpr double a_year = 365.0 * 24 * 3600;
    bool decimal = text.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
    if (!decimal || end != value + text.size() || errno != 0 || !(seconds > 0) || seconds > a_year)
      return bad_variable(download_timeout_variable, text, "a positive number of seconds");
    limits.download_timeout = std::max(std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000))));
  }
  return limits;
}

ImageResult image_from_file(const std::string& path, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  BytesResult bytes = read_file(path, cancelled, limits);
  if (!bytes) return std::move(bytes).error();
  return image_from_bytes(*bytes);
}

ImageResult image_from_inlined_image(std::string_view data_url, std::uint64_t max_picture_bytes) {
  std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return ImageError{"Invalid data URL format: missing comma separator."};
  std::string_view payload = data_url.substr(comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = base64_decode(payload);
  if (!bytes) return ImageError{std::move(bytes).error()};
  return image_from_bytes(*bytes, max_picture_bytes);
}

ImageResult image_from_url(const std::string& url, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  BytesResult body = fetch(url, cancelled, limits);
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
  if (auto problem = picture_problem(picture)) throw std::invalid_argument(*problem);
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
