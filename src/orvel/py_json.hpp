// Python values as JSON values, for the model builder's extra parameters.
#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "orvel/errors.hpp"

namespace orvel {

// None, bool, int (up to the unsigned 64-bit range), finite float, str, dict (keys as text, the
// written object sorted by key), list and tuple map to their JSON counterparts; anything else
// becomes the JSON string of its str(). NaN or an infinity fails with the Python error
// "ValueError: NaN/Inf not valid in JSON"; so does a str() that raises, with its own error.
// Interpreter lock held.
RecipeResult<nlohmann::json> py_to_json(nanobind::handle value);

}  // namespace orvel
