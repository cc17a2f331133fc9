/*
 * Converts conversation fragments to and from their dictionary form. Reading looks at the type
 * first, then at the one field that type needs, and for an image passes the address to the
 * matching loader. Faults in the dictionary or in loading come back as error texts, whereas
 * writing an empty image throws.
 */
#include "fenmoor/fragment_dict.hpp"

#include <string_view>

#include "fenmoor/image_load.hpp"

namespace fenmoor {
namespace {

using FragmentResult = quillet::Result<TurnContentFragment, std::string>;

FragmentResult failure(std::string text) { return FragmentResult(std::move(text)); }

// Returns a pointer into the dictionary, valid only while the dictionary lives unchanged, or null
// when the key is missing.
const std::string* find(const FragmentDict& dict, std::string_view key) {
  for (const auto& [name, value] : dict)
    if (name == key) return &value;
  return nullptr;
}

// The address decides the loader. Each prefix is longer than the length the address must exceed
// for its loader ("http://" 7 > 6, "https://" 8 > 7, "data:image" 10 > 9), so the prefix alone
// decides; "https:/" is a file path.
ImageResult load_image(const std::string& url, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  std::string_view address = url;
  if (address.starts_with("http://") || address.starts_with("https://"))
    return image_from_url(url, cancelled, limits);
  // The picture's data is in the address itself, so there is no file or network wait to cancel.
  if (address.starts_with("data:image")) return image_from_inlined_image(address);
  return image_from_file(url, cancelled, limits);
}

}  // namespace

FragmentDict to_dict(const TurnContentFragment& fragment) {
  if (const auto* text = std::get_if<std::string>(&fragment)) return {{"type", "text"}, {"text", *text}};
  // The picture is encoded again as PNG whatever it was loaded from, so a fragment read from a
  // JPEG path comes back with a PNG data URL.
  return {{"type", "image"}, {"url", image_to_inlined_string(std::get<Image>(fragment))}};
}

FragmentResult from_dict(const FragmentDict& dict, const std::atomic<bool>* cancelled, const ImageLimits& limits) {
  const std::string* type = find(dict, "type");
  if (!type) return failure("type field is required");
  if (*type == "image") {
    const std::string* url = find(dict, "url");
    if (!url) return failure("url field is required");
    ImageResult image = load_image(*url, cancelled, limits);
    if (!image) return failure("error embedding image: " + image.error().text);
    return FragmentResult(TurnContentFragment(std::move(*image)));
  }
  if (*type == "text") {
    const std::string* text = find(dict, "text");
    if (!text) return failure("text field is required");
    return FragmentResult(TurnContentFragment(*text));
  }
  return failure("invalid fragment type: " + *type);
}

}  // namespace fenmoor
