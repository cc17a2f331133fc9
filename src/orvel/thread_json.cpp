// The thread JSON: the wire JSON codec applied to the thread's own description.
#include "orvel/thread_json.hpp"

#include "quillet/errors.hpp"
#include "quillet/json.hpp"

namespace orvel {

RecipeResult<std::string> thread_to_json(const StringThreadValue& thread) {
  try {
    return quillet::json::to_string(thread);
  } catch (const std::exception& e) {  // a picture QOI cannot hold
    return RecipeError::json(e.what());
  }
}

RecipeResult<StringThreadValue> thread_from_json(std::string_view text) {
  try {
    return quillet::json::from_string<StringThreadValue>(text);
  } catch (const quillet::JsonFailure& failure) {
    return RecipeError::json(failure.what());
  }
}

}  // namespace orvel
