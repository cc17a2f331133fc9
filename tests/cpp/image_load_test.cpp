// Image loading (bytes, files, data URLs, HTTP), base64, and the dictionary form of fragments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <png.h>
#include <webp/encode.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include "fenmoor/base64.hpp"
#include "fenmoor/fragment_dict.hpp"
#include "fenmoor/image_load.hpp"
#include "loopback_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using fenmoor::FragmentDict;
using fenmoor::Image;
using fenmoor::ImageResult;
using fenmoor::Picture;
using fenmoor::TurnContentFragment;
using Bytes = std::vector<std::uint8_t>;

// ---- fixtures -------------------------------------------------------------------------------

// Distinct values in every sample; alpha never 0, so lossless encoders keep the colours.
Picture sample_picture(std::uint8_t channels, std::uint32_t width = 3, std::uint32_t height = 2) {
  // Pixel 1 is (40, 225, 10), with alpha 80 when there are four channels. Larger pictures wrap
  // modulo 256: pixel 7 has 280 - 256 = 24 as its first sample. Alpha runs from 60 to 160 over the
  // default six pixels and would first wrap to 0 at pixel 61 (60 + 61 * 20 = 1280), so keep
  // four-channel pictures to 61 pixels or fewer.
  Picture picture{width, height, channels, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    picture.pixels.push_back(static_cast<std::uint8_t>(i * 40));
    picture.pixels.push_back(static_cast<std::uint8_t>(255 - i * 30));
    picture.pixels.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    if (channels == 4) picture.pixels.push_back(static_cast<std::uint8_t>(60 + i * 20));
  }
  return picture;
}

// Tests compare this text whole, for empty input as well as for HTML and other foreign data, so a
// change of the loader's wording has to be repeated here.
const std::string not_an_image = "unsupported image format (the data is not PNG, JPEG, GIF, BMP or WebP)";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The callback stb_image_write calls with its output. One image may come in many pieces, so each
// is added at the end; out must point to a Bytes.
void append_to(void* out, void* data, int size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), p, p + size);
}

enum class StbFormat { Jpeg, Bmp };

// pixels holds `components` samples per pixel (1 grey, 3 RGB, 4 RGBA).
Bytes stb_encode(StbFormat format, int width, int height, int components, const Bytes& pixels) {
  // Rows are taken as tightly packed, so pixels must hold width * height * components bytes. The
  // 100 is the JPEG quality. A failed encode is reported with EXPECT, since ASSERT cannot be used
  // in a function that returns a value.
  Bytes out;
  const void* data = pixels.data();
  int ok = format == StbFormat::Jpeg ? stbi_write_jpg_to_func(append_to, &out, width, height, components, data, 100)
                                     : stbi_write_bmp_to_func(append_to, &out, width, height, components, data);
  EXPECT_TRUE(ok);
  return out;
}

// A PNG in any colour type and depth, written with libpng. rows holds the raw samples
// (16-bit ones big-endian), without filter bytes.
struct PngSpec {
  std::uint32_t width, height;
  int bit_depth, colour_type;
  // The length must be a multiple of height, because write_png gets the bytes per row by division.
  Bytes rows;
  // The defaults let a case stop after rows. The fields are filled by position, so a case with a
  // transparent colour still has to pass {} for both palette fields.
  std::vector<png_color> palette = {};
  std::vector<png_byte> palette_alpha = {};
  std::optional<png_color_16> transparent_colour = std::nullopt;
};

// Gives back the finished PNG, or no bytes and a test failure if libpng reports an error. The
// settings must be made before png_write_info, which writes the chunks that precede the pixels.
Bytes write_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng leaves by longjmp when it meets an error and arrives here with a non-zero value. The
  // jump skips destructors, so code between here and the end should create no local object that
  // needs one.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  // libpng calls this for each piece of output; the pointer given to png_set_write_fn comes back
  // through png_get_io_ptr. The lambda captures nothing, which is what lets it convert to a plain
  // function pointer.
  auto append = [](png_structp p, png_bytep data, size_t size) {
    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
    bytes->insert(bytes->end(), data, data + size);
  };
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette's alpha list may be shorter than the palette itself: PNG treats the entries beyond
  // it as opaque.
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.palette_alpha.empty())
    png_set_tRNS(png, info, spec.palette_alpha.data(), int(spec.palette_alpha.size()), nullptr);
  // A tRNS chunk means one alpha per palette entry for palette images, but one fully transparent
  // colour for grey and RGB. That is why it is set in two ways, and a spec should fill in one of
  // them at most.
  png_color_16 transparent = spec.transparent_colour.value_or(png_color_16{});
  if (spec.transparent_colour) png_set_tRNS(png, info, nullptr, 0, &transparent);
  png_write_info(png, info);
  // For the 16-bit RGBA case, 8 bytes over 1 row give a stride of 8. A height of 0 would divide by
  // zero.
  std::size_t stride = spec.rows.size() / spec.height;
  for (std::uint32_t y = 0; y < spec.height; ++y) png_write_row(png, spec.rows.data() + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Four channels go to the RGBA encoders and any other count to the RGB ones, so picture must have
// 3 or 4. The stride is in bytes: 3 pixels of 4 channels make 12. The lossy calls use quality 90.
Bytes webp_encode(const Picture& picture, bool lossless) {
  std::uint8_t* data = nullptr;
  const std::uint8_t* pixels = picture.pixels.data();
  int width = int(picture.width), height = int(picture.height), stride = width * picture.channels;
  std::size_t size = 0;
  if (picture.channels == 4)
    size = lossless ? WebPEncodeLosslessRGBA(pixels, width, height, stride, &data)
                    : WebPEncodeRGBA(pixels, width, height, stride, 90, &data);
  else
    size = lossless ? WebPEncodeLosslessRGB(pixels, width, height, stride, &data)
                    : WebPEncodeRGB(pixels, width, height, stride, 90, &data);
  EXPECT_GT(size, 0u);
  // libwebp allocated the buffer, so it is copied before WebPFree releases it. A failed encode
  // gives size 0: the check above reports it and the copy is empty.
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// Two 2x1 frames over a red-and-blue palette: red, blue; then blue, red.
const Bytes two_frame_gif = {
    'G', 'I', 'F', '8', '9', 'a', 0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,  // screen 2x1, 2-colour table
    0xff, 0x00, 0x00, 0x00, 0x00, 0xff,                                    // red, blue
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,            // frame 1
    0x02, 0x02, 0x44, 0x0a, 0x00,                                          // clear, 0, 1, end
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,            // frame 2
    0x02, 0x02, 0x0c, 0x0a, 0x00,                                          // clear, 1, 0, end
    0x3b};

// The message is evaluated just when the check fails, so error() is not asked of a successful
// result. A failed load gives an empty Picture, which lets the caller's comparison fail too
// instead of reading a value that is not there.
Picture loaded(const ImageResult& result) {
  EXPECT_TRUE(result) << result.error().text;
  return result ? *result->picture() : Picture{};
}

// The counterpart of loaded(). If the image did load, the stand-alone text "(loaded)" matches none
// of the expected errors, so the caller's comparison shows what happened.
std::string error_of(const ImageResult& result) {
  EXPECT_FALSE(result);
  return result ? std::string("(loaded)") : result.error().text;
}

// What a failed fetch of url starts with; libcurl's own reason follows.
std::string fetch_failure(const std::string& url) { return "error sending request for url (" + url + "): "; }

// The process id keeps test programs that run side by side apart. Two objects in one process would
// share the directory, and the first to go would remove it under the other, so keep one alive at a
// time.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("orvel-images-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  // Removes everything below the directory, including what tests put there through path()
  // themselves, such as a FIFO or a certificate.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Replaces a file of the same name. The stream closes as the function returns, so the caller
  // finds all bytes on disk behind the path it gets.
  std::string write(const std::string& name, const Bytes& bytes) const {
    std::ofstream file(path_ / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return (path_ / name).string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// ---- base64 ---------------------------------------------------------------------------------

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The lengths 0 to 6 go twice through every padding: one byte left over needs "==", two need
  // "=", none needs nothing. "f" is 01100110, split into 011001 (25, 'Z') and 100000 (32, 'g'),
  // then "==".
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(fenmoor::base64_encode(bytes_of(plain)), encoded);
    auto decoded = fenmoor::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  Bytes all;
  // Counting down puts 0xff 0xfe 0xfd first, which encodes as "//79". The 256 bytes are 85 groups
  // of three and one byte more, so the text also ends in padding.
  for (int i = 0; i < 256; ++i) all.push_back(std::uint8_t(255 - i));
  std::string text = fenmoor::base64_encode(all);
  // These two symbols set the standard alphabet apart from the one with '-' and '_'. Finding both
  // shows that the round trip really covers them.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  auto decoded = fenmoor::base64_decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

TEST(Base64, RejectsNonCanonicalText) {
  // The offset names the character at fault. In "Zh==", 'h' is 33 (100001) and its last four bits
  // belong to no byte, so they must be zero: offset 1. In "Zm9=", '9' is 61 (111101) with two
  // spare bits, 01: offset 2. A wrong run of '=' is reported at its start, or at the first '=' too
  // many, as in "Zg===" at offset 4. Bytes that cannot be printed are shown in hex.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "missing base64 padding"},
      {"Zm8", "missing base64 padding"},
      {"Zg=", "invalid base64 padding at offset 2"},
      {"Zg===", "invalid base64 padding at offset 4"},
      {"Zm9v=", "invalid base64 padding at offset 4"},
      {"Zg==Zg==", "invalid base64 padding at offset 2"},
      {"====", "invalid base64 padding at offset 0"},
      {"Z===", "invalid base64 length: a lone symbol at offset 0"},
      {"Zm9vZ", "invalid base64 length: a lone symbol at offset 4"},
      {"Zh==", "invalid base64: non-zero trailing bits at offset 1"},
      {"Zm9=", "invalid base64: non-zero trailing bits at offset 2"},
      {"Zm-v", "invalid base64 symbol '-' at offset 2"},
      {"Zm9v Zg==", "invalid base64 symbol ' ' at offset 4"},
      {"Zm9v\n", "invalid base64 byte 0x0a at offset 4"},
  };
  for (auto [text, error] : cases) {
    auto decoded = fenmoor::base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

// ---- decoding by content --------------------------------------------------------------------

TEST(ImageFromBytes, PngKeepsRgbAndRgba) {
  // Encoder and decoder both belong to the library here, so this shows that they agree with each
  // other. The next test takes its input from libpng instead.
  for (std::uint8_t channels : {3, 4}) {
    Picture picture = sample_picture(channels);
    EXPECT_EQ(loaded(fenmoor::image_from_bytes(fenmoor::encode_png(picture))), picture) << int(channels);
  }
}

TEST(ImageFromBytes, PngOfEveryColourTypeBecomesEightBitRgbOrRgba) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::uint8_t channels;
    Bytes pixels;
  };
  // Samples of 16 bits keep their high byte: 0xff00 becomes 0xff, where scaling by 255/65535 would
  // give 254. Grey is repeated three times. A colour marked transparent adds a fourth channel, 0
  // for pixels of exactly that colour and 255 for the others. Palette indices {1, 0} over red and
  // blue give blue, then red. In png_color_16 the order is index, red, green, blue, grey, so the
  // grey case puts 200 last.
  const std::vector<Case> cases = {
      {"grey", {2, 1, 8, PNG_COLOR_TYPE_GRAY, {0, 200}}, 3, {0, 0, 0, 200, 200, 200}},
      {"grey and alpha", {2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {10, 20, 30, 40}}, 4, {10, 10, 10, 20, 30, 30, 30, 40}},
      {"16-bit grey", {2, 1, 16, PNG_COLOR_TYPE_GRAY, {0x80, 0x00, 0xff, 0xff}}, 3, {128, 128, 128, 255, 255, 255}},
      {"16-bit RGB", {1, 1, 16, PNG_COLOR_TYPE_RGB, {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00}}, 3, {0x12, 0xab, 0xff}},
      {"16-bit RGBA",
       {1, 1, 16, PNG_COLOR_TYPE_RGBA, {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00, 0x7f, 0xff}}, 4, {0x12, 0xab, 0xff, 0x7f}},
      {"grey with a transparent grey",
       {2, 1, 8, PNG_COLOR_TYPE_GRAY, {0, 200}, {}, {}, png_color_16{0, 0, 0, 0, 200}},
       4, {0, 0, 0, 255, 200, 200, 200, 0}},
      {"RGB with a transparent colour",
       {2, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}, {}, {}, png_color_16{0, 4, 5, 6, 0}},
       4, {1, 2, 3, 255, 4, 5, 6, 0}},
      {"palette", {2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {{255, 0, 0}, {0, 0, 255}}}, 3, {0, 0, 255, 255, 0, 0}},
      {"palette with alpha",
       {2, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1}, {{255, 0, 0}, {0, 0, 255}}, {255, 128}},
       4, {255, 0, 0, 255, 0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    Picture picture = loaded(fenmoor::image_from_bytes(write_png(c.spec)));
    EXPECT_EQ(picture.width, c.spec.width) << c.name;
    EXPECT_EQ(picture.height, c.spec.height) << c.name;
    // As std::uint8_t the counts would be printed as control characters when they differ; int
    // prints the number.
    EXPECT_EQ(int(picture.channels), int(c.channels)) << c.name;
    EXPECT_EQ(picture.pixels, c.pixels) << c.name;
  }
}

TEST(ImageFromBytes, JpegIsRgbEvenWhenGrey) {
  // JPEG changes sample values even at quality 100, so just the size and the channel count are
  // compared.
  Picture colour = sample_picture(3, 8, 4);
  Picture decoded = loaded(fenmoor::image_from_bytes(stb_encode(StbFormat::Jpeg, 8, 4, 3, colour.pixels)));
  EXPECT_EQ(decoded.width, 8u);
  EXPECT_EQ(decoded.height, 4u);
  EXPECT_EQ(int(decoded.channels), 3);

  // A single component must come back as three equal samples per pixel. They are compared with
  // each other and not with 90, for the encoding may shift the value.
  Bytes grey(8 * 4, 90);
  Picture from_grey = loaded(fenmoor::image_from_bytes(stb_encode(StbFormat::Jpeg, 8, 4, 1, grey)));
  EXPECT_EQ(int(from_grey.channels), 3);
  // Has to be an ASSERT: the loop reads i + 1 and i + 2, which a size that is no multiple of three
  // would put past the end.
  ASSERT_EQ(from_grey.pixels.size(), 8u * 4 * 3);
  for (std::size_t i = 0; i < from_grey.pixels.size(); i += 3) {
    EXPECT_EQ(from_grey.pixels[i], from_grey.pixels[i + 1]);
    EXPECT_EQ(from_grey.pixels[i], from_grey.pixels[i + 2]);
  }
}

// Huffman tables whose symbol counts add up to more than 256 are refused before the decoder
// sees them, also when the segment's length claims fewer bytes than the tables take.
TEST(ImageFromBytes, JpegWithOversizedHuffmanTableIsRefused) {
  Bytes jpeg = stb_encode(StbFormat::Jpeg, 8, 8, 3, sample_picture(3, 8, 8).pixels);
  // The search starts after the two-byte start-of-image marker.
  std::size_t dht = 2;
  while (dht + 1 < jpeg.size() && !(jpeg[dht] == 0xff && jpeg[dht + 1] == 0xc4)) ++dht;
  // From the marker on: two bytes of marker, two of length, one naming the table, then 16 counts
  // at offsets 5 to 20. All must lie inside the file before they are overwritten.
  ASSERT_LT(dht + 21, jpeg.size());
  Bytes oversized = jpeg;
  // Sixteen counts of 255 add up to 4080 symbols, far beyond the 256 a table can hold.
  std::fill(oversized.begin() + long(dht) + 5, oversized.begin() + long(dht) + 21, 0xff);
  Bytes short_segment = oversized;
  // The length counts its own two bytes, so 3 leaves room for the table's name and none of its
  // counts. A check that trusts the length alone would stop before it adds them up.
  short_segment[dht + 2] = 0;
  short_segment[dht + 3] = 3;
  for (const Bytes& bytes : {oversized, short_segment})
    EXPECT_EQ(error_of(fenmoor::image_from_bytes(bytes)), "error decoding JPEG image: corrupt Huffman table");
}

// Where the first IDAT chunk of a PNG starts (at its length).
std::size_t first_png_data(const Bytes& png) {
  // A PNG chunk is length, type, data and CRC, with four bytes each for length and type, so the
  // length starts 4 before the type. The PNG must contain an IDAT: with none, search gives the end
  // and the result would be size() - 4.
  std::string_view type = "IDAT";
  return std::size_t(std::search(png.begin(), png.end(), type.begin(), type.end()) - png.begin()) - 4;
}

// The PNG with a chunk put before its first IDAT chunk. Its CRC is left zero: stb does not check
// CRCs.
Bytes with_chunk_before_pixels(Bytes png, std::string_view type, const Bytes& data) {
  // The position stays valid until the insert because png itself is not touched in between; the
  // new chunk is built apart.
  auto idat = png.begin() + long(first_png_data(png));
  // The length is big-endian and just its low two bytes are filled, so data may hold at most 65535
  // bytes. For empty data the chunk comes to 12 bytes: length, type and CRC.
  Bytes chunk = {0, 0, std::uint8_t(data.size() >> 8), std::uint8_t(data.size())};
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  chunk.insert(chunk.end(), 4, 0);
  png.insert(idat, chunk.begin(), chunk.end());
  return png;
}

// Overwrites without changing the size, so at + replacement.size() must not pass the end. The
// bytes are taken by value: the caller's valid picture stays as it was for the next case.
Bytes with_bytes(Bytes bytes, std::size_t at, const Bytes& replacement) {
  std::copy(replacement.begin(), replacement.end(), bytes.begin() + long(at));
  return bytes;
}

// Inputs that would make stb_image read or write out of bounds, or allocate far beyond what the
// data could fill, are refused before stb sees them. Each case is one such input, found by
// fuzzing, made from a valid picture.
TEST(ImageFromBytes, RefusesWhatTheDecoderWouldMishandle) {
  Bytes png = fenmoor::encode_png(sample_picture(3));
  Bytes jpeg = stb_encode(StbFormat::Jpeg, 8, 8, 3, sample_picture(3, 8, 8).pixels);
  std::size_t frame = 2;  // the start-of-frame segment: length, precision, height, width
  while (frame + 1 < jpeg.size() && !(jpeg[frame] == 0xff && jpeg[frame + 1] == 0xc0)) ++frame;
  // Counted from the marker, the height is at offset 5 and the width at 7, two bytes each. The
  // last byte the cases change is therefore at 8.
  ASSERT_LT(frame + 9, jpeg.size());
  std::size_t scan = frame;  // the start-of-scan segment: length, components, their tables
  while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xff && jpeg[scan + 1] == 0xda)) ++scan;
  ASSERT_LT(scan + 6, jpeg.size());
  // The component count is at scan + 4, followed by two bytes for each component: its id and its
  // tables. With three components the range starts at scan + 11, and scan_range + 1 is its last
  // coefficient. The first component's tables are at scan + 6, the byte the cases overwrite.
  const std::size_t scan_range = scan + 5 + 2 * std::size_t(jpeg[scan + 4]);  // first and last coefficient
  Bytes bmp = stb_encode(StbFormat::Bmp, 3, 2, 3, sample_picture(3).pixels);
  const std::size_t data_at = first_png_data(png);
  const std::string truncated = " image: truncated pixel data";
  // The offsets into the headers: a PNG's width is at 16, after 8 bytes of signature and 8 of
  // chunk length and type, and 0x0bb8 by 0x07d0 is 3000 by 2000. A GIF's height is at 8, after the
  // 6-byte signature and the width. A BMP's width is at 18, little-endian: 0x2c, 0x01 is 300, and
  // 0xc8 is 200.
  const std::pair<Bytes, std::string> cases[] = {
      // An empty first IDAT chunk: stb copied its nothing to a buffer not yet allocated.
      {with_chunk_before_pixels(png, "IDAT", {}), "error decoding PNG image: empty first IDAT chunk"},
      // An IDAT chunk claiming 2 GiB, also when the file ends after its type: stb grew its buffer
      // to that before reading.
      {with_bytes(png, data_at, {0x80, 0, 0, 0}), "error decoding PNG image: IDAT chunk longer than the data"},
      {with_bytes(Bytes(png.begin(), png.begin() + long(data_at) + 8), data_at, {0x80, 0, 0, 0}),
       "error decoding PNG image: IDAT chunk longer than the data"},
      // A scan decoding with Huffman tables 3, which no DHT defined: stb took uninitialised memory
      // for them and read far outside them.
      {with_bytes(jpeg, scan + 6, {0x33}), "error decoding JPEG image: corrupt Huffman table"},
      // The same in AC table 3 alone, with a scan range of DC alone, which stb ignores outside
      // progressive mode.
      {with_bytes(with_bytes(jpeg, scan + 6, {0x03}), scan_range + 1, {0}), "error decoding JPEG image: corrupt Huffman table"},
      // A GIF screen 0 pixels high: stb gave back a picture without pixels.
      {with_bytes(two_frame_gif, 8, {0, 0}), "error decoding GIF image: no pixels (2x0)"},
      // Headers claiming more pixels than their data can hold (stb filled them with zeros, at
      // length): PNG 3000x2000, JPEG 1000x1000 and BMP 300x200 in files of a few hundred bytes.
      {with_bytes(png, 16, {0, 0, 0x0b, 0xb8, 0, 0, 0x07, 0xd0}), "error decoding PNG" + truncated},
      {with_bytes(jpeg, frame + 5, {0x03, 0xe8, 0x03, 0xe8}), "error decoding JPEG" + truncated},
      {with_bytes(bmp, 18, {0x2c, 0x01, 0, 0, 0xc8, 0}), "error decoding BMP" + truncated},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_of(fenmoor::image_from_bytes(bytes)), text);
}

// BMP holds its samples uncompressed, so whole pictures can be compared. stb writes the rows
// bottom up and the colours as BGR; equality shows that the decoder turns both round.
TEST(ImageFromBytes, BmpKeepsExactPixels) {
  for (std::uint8_t channels : {3, 4}) {
    Picture picture = sample_picture(channels);
    Bytes bmp = stb_encode(StbFormat::Bmp, 3, 2, channels, picture.pixels);
    EXPECT_EQ(loaded(fenmoor::image_from_bytes(bmp)), picture) << int(channels);
  }
}

TEST(ImageFromBytes, GifGivesItsFirstFrameAsRgba) {
  // The second frame holds the same two colours the other way round, so the order red, blue tells
  // which frame was taken. The result has four channels although no pixel is transparent.
  Picture picture = loaded(fenmoor::image_from_bytes(two_frame_gif));
  EXPECT_EQ(picture, (Picture{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 255}}));
}

TEST(ImageFromBytes, WebpLosslessAndLossy) {
  // Lossless input must come back exactly, and the channel count follows the content: four for the
  // translucent picture, three for the opaque one.
  Picture translucent = sample_picture(4);
  EXPECT_EQ(loaded(fenmoor::image_from_bytes(webp_encode(translucent, true))), translucent);
  Picture opaque = sample_picture(3);
  EXPECT_EQ(loaded(fenmoor::image_from_bytes(webp_encode(opaque, true))), opaque);

  // Lossy samples may differ from the original, so just the size and channels are checked.
  Picture lossy = loaded(fenmoor::image_from_bytes(webp_encode(sample_picture(3, 16, 8), false)));
  EXPECT_EQ(lossy.width, 16u);
  EXPECT_EQ(lossy.height, 8u);
  EXPECT_EQ(int(lossy.channels), 3);
}

TEST(ImageFromBytes, RefusesWhatItCannotDecode) {
  Bytes png = fenmoor::encode_png(sample_picture(3));
  // The signature takes 8 bytes and the IHDR chunk 25, so 40 bytes end inside the next chunk's
  // type. The header can be read but no pixels follow.
  Bytes truncated_png(png.begin(), png.begin() + 40);
  Bytes webp = webp_encode(sample_picture(4), true);
  // 20 bytes hold the 12 of the RIFF header and the 8 of the first chunk's header: enough to be
  // recognised as WebP, with nothing to decode.
  Bytes truncated_webp(webp.begin(), webp.begin() + 20);
  // A PNG whose header claims more pixels than the wire form can hold.
  Bytes huge_png = bytes_of("\x89PNG\r\n\x1a\n");
  // The length must be given, because a plain literal would end at its first NUL, here the first
  // byte. The 25 are 4 of length, 4 of type, 13 of header and 4 of CRC; 0x7530 is 30000.
  Bytes ihdr = bytes_of(std::string_view("\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30\x08\0\0\0\0\0\0\0\0", 25));
  huge_png.insert(huge_png.end(), ihdr.begin(), ihdr.end());

  // Literals with NULs inside need their lengths here too. The AVIF one is split in two because
  // "\x1cf" would read the 'f' as another hex digit.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, not_an_image},
      {bytes_of("<html><body>Not Found</body></html>"), not_an_image},
      {bytes_of(std::string_view("II*\0\x08\0\0\0", 8)), "unsupported image format: TIFF"},
      {bytes_of(std::string_view("\0\0\0\x1c" "ftypavif", 12)), "unsupported image format: AVIF"},
      {bytes_of("\xff\xd8\xff\xe0 not really"), "error decoding JPEG image: corrupt or unsupported header"},
      {truncated_webp, "error decoding WebP image: truncated data"},
      {huge_png, "image too large: 30000x30000 pixels"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_of(fenmoor::image_from_bytes(bytes)), text);
  // The reason after the prefix is stb's own.
  EXPECT_TRUE(error_of(fenmoor::image_from_bytes(truncated_png)).starts_with("error decoding PNG image: "));
}

// ---- PNG data URLs --------------------------------------------------------------------------

TEST(EncodePng, RefusesMalformedPictures) {
  // One channel is refused even with the right number of samples. The second picture needs 2 * 2 *
  // 3 = 12 samples and has 3. These are mistakes of the caller, so they throw, unlike bad input
  // data, which comes back as an error result.
  Picture grey{2, 1, 1, {0, 0}};
  Picture short_pixels{2, 2, 3, {1, 2, 3}};
  Picture empty{0, 0, 4, {}};
  for (const Picture& picture : {grey, short_pixels, empty})
    EXPECT_THROW((void)fenmoor::encode_png(picture), std::invalid_argument);
  EXPECT_THROW((void)fenmoor::image_to_inlined_string(Image()), std::invalid_argument);
}

TEST(InlinedImage, RoundTripsThroughAPngDataUrl) {
  for (std::uint8_t channels : {3, 4}) {
    Picture picture = sample_picture(channels);
    // PNG is lossless, so the picture that comes out of the URL must equal the one that went in,
    // alpha included.
    std::string url = fenmoor::image_to_inlined_string(Image(picture));
    ASSERT_TRUE(url.starts_with("data:image/png;base64,")) << url;
    EXPECT_EQ(loaded(fenmoor::image_from_inlined_image(url)), picture);
  }
}

TEST(InlinedImage, PayloadLiesBetweenTheFirstAndSecondComma) {
  Picture picture = sample_picture(4);
  std::string payload = fenmoor::base64_encode(fenmoor::encode_png(picture));
  // What follows the second comma is left out: it is no base64 and would fail if it were decoded.
  // The next check shows that the text before the first comma may be anything.
  std::string url = "data:image/png;base64," + payload + ",not base64 at all!";
  EXPECT_EQ(loaded(fenmoor::image_from_inlined_image(url)), picture);
  EXPECT_EQ(loaded(fenmoor::image_from_inlined_image("whatever header," + payload)), picture);
}

TEST(InlinedImage, Failures) {
  // The steps fail in turn: no comma, then bad base64, then bytes that are no image. An empty
  // payload is valid base64 for zero bytes, so "data:," gets as far as the last step.
  EXPECT_EQ(error_of(fenmoor::image_from_inlined_image("data:image/png;base64")),
            "Invalid data URL format: missing comma separator.");
  EXPECT_EQ(error_of(fenmoor::image_from_inlined_image("data:image/png;base64,Zg")), "missing base64 padding");
  EXPECT_EQ(error_of(fenmoor::image_from_inlined_image("data:,")), not_an_image);
  EXPECT_EQ(error_of(fenmoor::image_from_inlined_image("data:text/plain;base64,aGVsbG8=")), not_an_image);
}

// ---- files ----------------------------------------------------------------------------------

TEST(ImageFromFile, ReadsAndDecodesTheWholeFile) {
  TempDir dir;
  // At 300 * 200 * 3 = 180000 bytes of pixels, and with BMP storing them uncompressed, the file is
  // large enough to need several reads.
  Picture picture = sample_picture(3, 300, 200);  // larger than one read
  std::string path = dir.write("picture.bmp", stb_encode(StbFormat::Bmp, 300, 200, 3, picture.pixels));
  EXPECT_EQ(loaded(fenmoor::image_from_file(path)), picture);
}

TEST(ImageFromFile, Failures) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.png";
  EXPECT_EQ(error_of(fenmoor::image_from_file(missing)),
            "error reading file " + missing + ": No such file or directory");
  // A directory gets the system's own reason, unlike the FIFO and the devices in the next test.
  EXPECT_EQ(error_of(fenmoor::image_from_file(dir.path())), "error reading file " + dir.path() + ": Is a directory");
  // Without the check the name would end at the NUL and open the picture.
  std::string picture = dir.write("picture.png", fenmoor::encode_png(sample_picture(3)));
  // The length 5 covers the NUL and ".txt"; without it the literal would end at once and the
  // plain, loadable path would be tested.
  EXPECT_EQ(error_of(fenmoor::image_from_file(picture + std::string("\0.txt", 5))),
            "error reading file: the path contains a NUL character");
  // An empty file is read without an error and fails when its content is looked at, just as empty
  // bytes do.
  EXPECT_EQ(error_of(fenmoor::image_from_file(dir.write("empty.png", {}))), not_an_image);
}

TEST(ImageFromFile, ReadsOnlyRegularFiles) {
  TempDir dir;
  std::string fifo = dir.path() + "/picture.fifo";
  // ASSERT stops here if there is no FIFO, since the loop would then test a missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO would wait for a writer that never comes; /dev/zero would never end.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")})
    EXPECT_EQ(error_of(fenmoor::image_from_file(path)), "not a regular file: " + path);
}

TEST(ImageFromFile, RefusesFilesLargerThanTheLimit) {
  TempDir dir;
  // Sparse: the size is what counts, and it costs no disk.
  std::string huge = dir.write("huge.png", fenmoor::encode_png(sample_picture(3)));
  // One byte more than the limit, 67108865. The file still begins with a whole PNG, so its size is
  // the sole reason to refuse it.
  std::filesystem::resize_file(huge, fenmoor::ImageLimits::default_max_bytes + 1);
  EXPECT_EQ(error_of(fenmoor::image_from_file(huge)),
            "file larger than 67108864 bytes (TESSEL_MAX_IMAGE_BYTES): " + huge);

  Bytes png = fenmoor::encode_png(sample_picture(3));
  std::string path = dir.write("picture.png", png);
  // The limit is inclusive: a file of exactly max_bytes loads, and one byte less of allowance
  // refuses it.
  fenmoor::ImageLimits exact{.max_bytes = png.size()}, short_by_one{.max_bytes = png.size() - 1};
  EXPECT_EQ(loaded(fenmoor::image_from_file(path, nullptr, exact)), sample_picture(3));
  EXPECT_EQ(error_of(fenmoor::image_from_file(path, nullptr, short_by_one)),
            "file larger than " + std::to_string(png.size() - 1) + " bytes (TESSEL_MAX_IMAGE_BYTES): " + path);
}

TEST(ImageFromFile, ReadingStopsAtTheLimitWhateverTheSizeSays) {
  // Files of /proc say their size is 0 and hold more.
  fenmoor::ImageLimits limits{.max_bytes = 16};
  // A size of 0 would pass a check made before reading, so the bytes must also be counted as they
  // arrive.
  EXPECT_EQ(error_of(fenmoor::image_from_file("/proc/self/maps", nullptr, limits)),
            "file larger than 16 bytes (TESSEL_MAX_IMAGE_BYTES): /proc/self/maps");
}

TEST(ImageFromFile, GivesUpWhenCancelled) {
  TempDir dir;
  std::string path = dir.write("picture.png", fenmoor::encode_png(sample_picture(3)));
  // Set before the call, so the outcome does not depend on how fast the small file is read.
  std::atomic<bool> cancelled = true;
  EXPECT_EQ(error_of(fenmoor::image_from_file(path, &cancelled)), "reading cancelled for file " + path);
}

// ---- limits from the environment ------------------------------------------------------------

// Sets (or with nullptr unsets) a variable for its lifetime, then puts back what was there.
class ScopedVariable {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv gave. The name is
  // kept as a pointer and must outlive the object; the tests pass literals. The environment
  // belongs to the whole process, so no other thread should be using it meanwhile.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  // Empty means that the variable was not set, and the destructor then unsets it again instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

TEST(ImageLimits, DefaultsAndValuesFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    const char* bytes;
    const char* seconds;
    std::uint64_t max_bytes;
    milliseconds timeout;
  };
  // Unset and empty both give the defaults, 64 << 20 = 67108864 bytes and 60 seconds. The timeout
  // is rounded up to whole milliseconds: 1e-4 s is 0.1 ms and becomes 1, so a small positive value
  // does not turn into no time at all.
  const Case cases[] = {
      {nullptr, nullptr, 64 << 20, milliseconds(60'000)},
      {"", "", 64 << 20, milliseconds(60'000)},
      {"1", "2", 1, milliseconds(2'000)},
      {"1000000000000", "0.25", 1'000'000'000'000, milliseconds(250)},
      {"67108864", "1e-4", 64 << 20, milliseconds(1)},
  };
  for (const Case& c : cases) {
    // Both variables are put back at the end of each round, so no case sees the values of the one
    // before.
    ScopedVariable bytes("TESSEL_MAX_IMAGE_BYTES", c.bytes), seconds("TESSEL_IMAGE_DOWNLOAD_TIMEOUT", c.seconds);
    auto limits = fenmoor::image_limits_from_environment();
    ASSERT_TRUE(limits) << limits.error().text;
    EXPECT_EQ(limits->max_bytes, c.max_bytes) << (c.bytes ? c.bytes : "unset");
    EXPECT_EQ(limits->download_timeout, c.timeout) << (c.seconds ? c.seconds : "unset");
  }
}

TEST(ImageLimits, RefusesValuesThatAreNotPositiveNumbers) {
  // The whole text must be a decimal number: a leading space, trailing letters, a fraction or a
  // hex prefix is refused and not cut short. Twenty nines are more than 64 bits can hold.
  for (const char* value : {"0", "-1", "abc", "12abc", " 12", "1.5", "0x10", "99999999999999999999"}) {
    ScopedVariable bytes("TESSEL_MAX_IMAGE_BYTES", value);
    auto limits = fenmoor::image_limits_from_environment();
    ASSERT_FALSE(limits) << value;
    EXPECT_EQ(limits.error().text,
              "TESSEL_MAX_IMAGE_BYTES must be a positive whole number of bytes, not \"" + std::string(value) + "\"");
  }
  // Fractions and exponents are allowed here, but the value must be finite and above zero as a
  // double: 1e400 is too large for one, and 1e-400 is too small to be told from 0.
  for (const char* value : {"0", "-1", "abc", "nan", "inf", "0x10", "1e400", "1e-400", "5s", " 5"}) {
    ScopedVariable seconds("TESSEL_IMAGE_DOWNLOAD_TIMEOUT", value);
    auto limits = fenmoor::image_limits_from_environment();
    ASSERT_FALSE(limits) << value;
    EXPECT_EQ(limits.error().text,
              "TESSEL_IMAGE_DOWNLOAD_TIMEOUT must be a positive number of seconds, not \"" + std::string(value) + "\"");
  }
}

// ---- HTTP -----------------------------------------------------------------------------------

// An HTTP server on a loopback port with a few fixed routes:
//   /picture.png  the picture            /moved    302 to /picture.png
//   /loop         302 to itself          /to-file  302 to the given file:// URL
//   /stall        headers and a few bytes of a long body, then nothing until the client hangs up
//   /endless      a body without a length that goes on until the client hangs up
//   /huge         a body announced as 10 GB, then nothing until the client hangs up
//   anything else 404 with an HTML page
class HttpTestServer {
 public:
  // stalled_future_ is taken from stalled_ and therefore has to be declared after it, since
  // members are initialised in the order of their declaration.
  HttpTestServer(Bytes picture, std::string file_url)
      : picture_(picture.begin(), picture.end()), file_url_(std::move(file_url)),
        stalled_future_(stalled_.get_future()) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Returns at once if a stall has already begun. It blocks for good if no request ever reaches a
  // stalling route, so start the download first.
  void wait_until_stalled() { stalled_future_.wait(); }

 private:
  // Handles one connection. The loop answers further requests on it for as long as keep-alive
  // holds, and the buffer lives outside the loop because a read may take in bytes of the next
  // request.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      // as_tuple hands the error back as a value, so a client that hangs up ends the coroutine
      // quietly instead of by an exception.
      auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (request.target() == "/stall" || request.target() == "/huge") {
        co_await stall(stream, request.target() == "/stall" ? "100000" : "10000000000");
        co_return;
      }
      if (request.target() == "/endless") {
        co_await endless(stream);
        co_return;
      }
      http::response<http::string_body> response = respond(request);
      auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !response.keep_alive()) co_return;
    }
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& request) {
    http::response<http::string_body> response{http::status::ok, request.version()};
    std::string_view target = request.target();
    if (target == "/picture.png") {
      response.set(http::field::content_type, "image/png");
      response.body() = picture_;
    } else if (target == "/moved" || target == "/loop" || target == "/to-file") {
      response.result(http::status::found);
      // The first two targets are paths, which the client resolves against this server; /to-file
      // gives a complete URL with another scheme.
      std::string location = target == "/moved" ? "/picture.png" : target == "/loop" ? "/loop" : file_url_;
      response.set(http::field::location, location);
    } else {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/html");
      response.body() = "<html><body>Not Found</body></html>";
    }
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is filled in. Redirects
    // have none and get a length of 0.
    response.prepare_payload();
    return response;
  }

  // The announced length is never reached: just 16 bytes of the picture follow the headers. A test
  // can thus meet a download that is under way but makes no progress, or one refused for its
  // announced size.
  asio::awaitable<void> stall(beast::tcp_stream& stream, std::string_view length) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::string(length) +
                       "\r\n\r\n";
    head += picture_.substr(0, 16);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    // Comes before the error check, so a waiting test is released even if the write failed. A
    // promise can be set just once: each server object can serve a single /stall or /huge request.
    stalled_.set_value();
    if (ec) co_return;
    char byte;
    // The client has nothing more to send, so this read ends when it closes the connection.
    // Returning earlier would close the socket and turn the stall into a body cut short.
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> endless(beast::tcp_stream& stream) {
    // Without a Content-Length the body lasts until the connection closes, so the client cannot
    // know the size beforehand and has to count what it reads.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
    head += picture_.substr(0, 16);
    std::string more(1 << 16, '\0');
    // Sends head once and then more again and again. Both strings outlive the loop, so the views
    // into them stay valid across each suspension. The write fails once the client has gone, which
    // is what ends the loop.
    for (std::string_view next = head;; next = more) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(next), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  std::string picture_;
  std::string file_url_;
  std::promise<void> stalled_;
  std::future<void> stalled_future_;
  // Declared last, so that it is built after the members its handler uses and destroyed before
  // them.
  test::LoopbackServer server_{[this](tcp::socket socket) { return serve(std::move(socket)); }};
};

// An HTTPS server whose self-signed certificate for "localhost" no system root vouches for.
// It counts the TLS handshakes that succeed.
class UntrustedHttpsServer {
 public:
  // Makes the certificate, loads it, and starts the server last, so no connection can come before
  // the context is ready. Needs the openssl command; without it the constructor throws and the
  // test fails.
  explicit UntrustedHttpsServer(const TempDir& dir) : context_(ssl::context::tls_server) {
    std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    // The certificate names localhost, the host in url(), and is in date. That leaves its missing
    // root as the reason for a client to refuse it.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    context_.use_certificate_chain_file(cert);
    context_.use_private_key_file(key, ssl::context::pem);
    server_.emplace([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  std::string url() const {
    return "https://localhost:" + std::to_string(server_->port()) + "/picture.png";
  }
  int handshakes() const { return handshakes_; }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // Nothing is served after the handshake: the test just needs to know whether a client went
    // through with it.
    if (!ec) ++handshakes_;
  }

  ssl::context context_;
  std::atomic<int> handshakes_ = 0;
  std::optional<test::LoopbackServer> server_;  // started once the certificate is in place
};

// A loopback port nobody listens on.
unsigned short closed_port() {
  // Port 0 lets the system choose a free port. The acceptor closes on return, so a connection to
  // the port is then refused; use the number soon, before something else takes it.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The members depend on the ones before them: the file needs dir and picture, the server needs the
// file's path. Keep that order. Googletest builds a new fixture for each test, so each has its own
// server with an unused stall signal.
class ImageFromUrl : public ::testing::Test {
 protected:
  TempDir dir;
  Picture picture = sample_picture(4);
  std::string picture_file = dir.write("picture.png", fenmoor::encode_png(picture));
  HttpTestServer server{fenmoor::encode_png(picture), "file://" + picture_file};
};

TEST_F(ImageFromUrl, DownloadsAndFollowsRedirects) {
  EXPECT_EQ(loaded(fenmoor::image_from_url(server.url("/picture.png"))), picture);
  EXPECT_EQ(loaded(fenmoor::image_from_url(server.url("/moved"))), picture);
}

TEST_F(ImageFromUrl, AnErrorPageFailsInDecoding) {
  // A 404 is not a failure of the fetch: the page is taken as the body and refused because it is
  // no image.
  EXPECT_EQ(error_of(fenmoor::image_from_url(server.url("/missing.png"))), not_an_image);
}

TEST_F(ImageFromUrl, NeverReadsLocalFiles) {
  // The target is a real picture that would load, so an error shows that the file scheme itself
  // was refused, both through a redirect and directly.
  std::string redirected = server.url("/to-file");
  EXPECT_TRUE(error_of(fenmoor::image_from_url(redirected)).starts_with(fetch_failure(redirected)));
  std::string direct = "file://" + picture_file;
  EXPECT_TRUE(error_of(fenmoor::image_from_url(direct)).starts_with(fetch_failure(direct)));
}

TEST_F(ImageFromUrl, FetchFailures) {
  // The reason after the prefix is libcurl's; only its gist is checked.
  const std::pair<std::string, std::string> cases[] = {
      {server.url("/loop"), "redirects"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/picture.png", "(Connection refused)"},
      {"http://", "URL"},
      {"http://bad host/", "URL"},
  };
  for (const auto& [url, gist] : cases) {
    std::string error = error_of(fenmoor::image_from_url(url));
    EXPECT_TRUE(error.starts_with(fetch_failure(url))) << error;
    // The search for the gist starts at "): ", where the prefix ends, so a word in the URL or the
    // prefix cannot satisfy it. If that mark were missing, the search would start at npos and find
    // nothing.
    EXPECT_NE(error.find(gist, error.find("): ")), std::string::npos) << error;
  }
}

TEST_F(ImageFromUrl, RefusesAnUntrustedCertificate) {
  UntrustedHttpsServer https(dir);
  std::string error = error_of(fenmoor::image_from_url(https.url()));
  EXPECT_TRUE(error.starts_with(fetch_failure(https.url()))) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  // The client has to break off inside the handshake, before it could send a request.
  EXPECT_EQ(https.handshakes(), 0);
}

TEST_F(ImageFromUrl, GivesUpWhenCancelled) {
  std::atomic<bool> cancelled = false;
  std::string url = server.url("/stall");
  // Filled in by the download thread and read after join(), so the two never touch it at once. The
  // optional lets it start out empty.
  std::optional<ImageResult> result;
  std::thread download([&] { result.emplace(fenmoor::image_from_url(url, &cancelled)); });
  // Waits until the headers and first bytes are sent, so the flag stops a transfer in progress and
  // not one that has yet to start.
  server.wait_until_stalled();
  cancelled = true;
  download.join();
  EXPECT_EQ(error_of(*result), "download cancelled for url (" + url + ")");
}

TEST_F(ImageFromUrl, GivesUpOnABodyLargerThanTheLimit) {
  // Announced too large, and too large only once read.
  for (const std::string& path : {"/huge", "/endless"}) {
    std::string url = server.url(path);
    // 1 << 20 is 1048576. /huge passes it by its Content-Length alone. /endless passes it with its
    // 16 picture bytes and 16 blocks of 65536, together 1048592.
    EXPECT_EQ(error_of(fenmoor::image_from_url(url, nullptr, {.max_bytes = 1 << 20})),
              "response body larger than 1048576 bytes (TESSEL_MAX_IMAGE_BYTES) for url (" + url + ")");
  }
  std::string url = server.url("/endless");
  // The same with the default limit, which takes 1024 blocks of 65536 bytes over loopback before
  // the download is given up.
  EXPECT_EQ(error_of(fenmoor::image_from_url(url)),
            "response body larger than 67108864 bytes (TESSEL_MAX_IMAGE_BYTES) for url (" + url + ")");
}

TEST_F(ImageFromUrl, GivesUpAfterTheDeadline) {
  std::string url = server.url("/stall");
  // The stalled server neither finishes nor hangs up, so the deadline alone ends this download.
  // The 300 ms appear as 0.3 s in the message.
  fenmoor::ImageLimits limits{.download_timeout = std::chrono::milliseconds(300)};
  EXPECT_EQ(error_of(fenmoor::image_from_url(url, nullptr, limits)),
            "download took longer than 0.3 s (TESSEL_IMAGE_DOWNLOAD_TIMEOUT) for url (" + url + ")");
}

// ---- dictionary form ------------------------------------------------------------------------

TEST(FragmentDict, TextRoundTrips) {
  for (std::string text : {"", "hello", "a,b"}) {
    FragmentDict dict = fenmoor::to_dict(TurnContentFragment(text));
    // The dictionary is an ordered list of pairs, so this comparison also fixes that the type
    // comes first.
    EXPECT_EQ(dict, (FragmentDict{{"type", "text"}, {"text", text}}));
    auto fragment = fenmoor::from_dict(dict);
    ASSERT_TRUE(fragment) << fragment.error();
    EXPECT_EQ(*fragment, TurnContentFragment(text));
  }
}

TEST(FragmentDict, ImageRoundTripsThroughItsDataUrl) {
  for (std::uint8_t channels : {3, 4}) {
    Picture picture = sample_picture(channels);
    FragmentDict dict = fenmoor::to_dict(TurnContentFragment(Image(picture)));
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict[0], (std::pair<std::string, std::string>{"type", "image"}));
    EXPECT_EQ(dict[1].first, "url");
    EXPECT_TRUE(dict[1].second.starts_with("data:image/png;base64,"));
    auto fragment = fenmoor::from_dict(dict);
    ASSERT_TRUE(fragment) << fragment.error();
    EXPECT_EQ(*fragment, TurnContentFragment(Image(picture)));
  }
}

TEST(FragmentDict, OtherKeysAndOrderDoNotMatter) {
  // Entries are found by key, so the type may come last. For a text fragment the url entry is not
  // used, and no attempt is made to load it.
  auto fragment = fenmoor::from_dict({{"extra", "y"}, {"text", "x"}, {"url", "ignored"}, {"type", "text"}});
  ASSERT_TRUE(fragment) << fragment.error();
  EXPECT_EQ(*fragment, TurnContentFragment(std::string("x")));
}

TEST(FragmentDict, ImagesComeFromFilesAndAddresses) {
  TempDir dir;
  Picture picture = sample_picture(3);
  std::string path = dir.write("picture.png", fenmoor::encode_png(picture));
  HttpTestServer server(fenmoor::encode_png(picture), "");
  // The same "image" type serves both: the start of the address decides whether it is opened as a
  // file or downloaded.
  for (const std::string& url : {path, server.url("/picture.png")}) {
    auto fragment = fenmoor::from_dict({{"type", "image"}, {"url", url}});
    ASSERT_TRUE(fragment) << url << ": " << fragment.error();
    EXPECT_EQ(*fragment, TurnContentFragment(Image(picture))) << url;
  }
}

TEST(FragmentDict, Failures) {
  // The loader follows from the exact, case-sensitive start of the address.
  const std::pair<FragmentDict, std::string> cases[] = {
      {{}, "type field is required"},
      {{{"text", "x"}}, "type field is required"},
      {{{"type", "image"}, {"text", "x"}}, "url field is required"},
      {{{"type", "text"}, {"url", "x"}}, "text field is required"},
      {{{"type", "IMAGE"}, {"url", "x"}}, "invalid fragment type: IMAGE"},
      {{{"type", "Text"}, {"text", "x"}}, "invalid fragment type: Text"},
      {{{"type", "video"}}, "invalid fragment type: video"},
      {{{"type", ""}}, "invalid fragment type: "},
      {{{"type", "image"}, {"url", "data:image"}},
       "error embedding image: Invalid data URL format: missing comma separator."},
      {{{"type", "image"}, {"url", "data:imag"}},
       "error embedding image: error reading file data:imag: No such file or directory"},
      {{{"type", "image"}, {"url", "https:/"}},
       "error embedding image: error reading file https:/: No such file or directory"},
      {{{"type", "image"}, {"url", "HTTP://127.0.0.1:9/x.png"}},
       "error embedding image: error reading file HTTP://127.0.0.1:9/x.png: No such file or directory"},
      {{{"type", "image"}, {"url", ""}}, "error embedding image: error reading file : No such file or directory"},
  };
  for (const auto& [dict, text] : cases) {
    auto fragment = fenmoor::from_dict(dict);
    ASSERT_FALSE(fragment) << text;
    EXPECT_EQ(fragment.error(), text);
  }
}

TEST(FragmentDict, LoadsWithinTheLimitsGiven) {
  TempDir dir;
  std::string path = dir.write("picture.png", fenmoor::encode_png(sample_picture(3)));
  HttpTestServer server(fenmoor::encode_png(sample_picture(3)), "");
  std::string url = server.url("/picture.png");
  // A PNG's signature alone takes 8 bytes, so the picture is over the limit by either route. Each
  // case then shows that from_dict passes the limits on to that loader.
  fenmoor::ImageLimits limits{.max_bytes = 8};
  const std::pair<std::string, std::string> cases[] = {
      {path, "file larger than 8 bytes (TESSEL_MAX_IMAGE_BYTES): " + path},
      {url, "response body larger than 8 bytes (TESSEL_MAX_IMAGE_BYTES) for url (" + url + ")"},
  };
  for (const auto& [address, text] : cases) {
    auto fragment = fenmoor::from_dict({{"type", "image"}, {"url", address}}, nullptr, limits);
    ASSERT_FALSE(fragment) << address;
    EXPECT_EQ(fragment.error(), "error embedding image: " + text);
  }
}

TEST(FragmentDict, ShortestHttpAddressGoesToTheDownloader) {
  // The bare prefix is already enough to choose the downloader, and the missing host is left for
  // libcurl to refuse. One slash fewer would make it a file name.
  auto fragment = fenmoor::from_dict({{"type", "image"}, {"url", "http://"}});
  ASSERT_FALSE(fragment);
  EXPECT_TRUE(fragment.error().starts_with("error embedding image: " + fetch_failure("http://"))) << fragment.error();
}

}  // namespace
