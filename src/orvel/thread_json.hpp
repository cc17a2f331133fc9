// The thread JSON of StringThread.to_json / from_json:
//   {"turns":[[{"role":"user","content":[{"Text":"Hi"}]},{"flavor":"PerToken","mult":0.0}]],"uuid":null}
#pragma once

#include <string>
#include <string_view>

#include "orvel/errors.hpp"
#include "orvel/thread.hpp"

namespace orvel {

// Compact, keys in the order turns, uuid; metadata is never written. Fails only for a picture
// that cannot be encoded.
RecipeResult<std::string> thread_to_json(const StringThreadValue& thread);

// Strict: one object (or the two-element array [turns, uuid]) and nothing after it but
// whitespace. "turns" is required and may appear once, "uuid" is optional and may appear once,
// other keys are skipped. A failure is a JsonError whose text names the problem and the line
// and column where reading stopped, worded as the service's JSON library words it.
RecipeResult<StringThreadValue> thread_from_json(std::string_view text);

}  // namespace orvel
