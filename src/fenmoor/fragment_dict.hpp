// The dictionary form of a conversation fragment that Python code reads and writes:
// {"type": "text", "text": ...} or {"type": "image", "url": ...}.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "fenmoor/content.hpp"
#include "fenmoor/image_load.hpp"
#include "quillet/result.hpp"

namespace fenmoor {

// Text keys to text values; keys are unique and kept in the caller's order.
using FragmentDict = std::vector<std::pair<std::string, std::string>>;

// {"type", "text"} then {"text", t}; or {"type", "image"} then {"url", PNG data URL}.
// Throws std::invalid_argument for an image fragment without a picture.
FragmentDict to_dict(const TurnContentFragment& fragment);

// Builds a fragment from its dictionary form; an image "url" is an http:// or https:// address,
// a "data:image..." URL or else a file path, loaded within `limits`. Blocking: it may read a file
// or download (and then polls *cancelled). The error is the display text: "type field is
// required", "url field is required", "text field is required", "invalid fragment type: <type>"
// or "error embedding image: <image error>". Keys other than "type", "text" and "url" are ignored.
quillet::Result<TurnContentFragment, std::string> from_dict(const FragmentDict& dict,
                                                             const std::atomic<bool>* cancelled = nullptr,
                                                             const ImageLimits& limits = {});

}  // namespace fenmoor
