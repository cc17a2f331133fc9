// Small text helpers shared by the log filter and the trace-context propagators: trimming,
// ASCII case folding and reading environment variables. Hex and UTF-8 checks come from basics/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "basics/hex.hpp"
#include "basics/utf8.hpp"

namespace tracing::text {

// Without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view text);

// Without leading and trailing spaces and tabs (the "optional white space" of HTTP headers).
std::string_view trim_ows(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);  // ASCII letters only
std::string to_lower(std::string_view text);                         // ASCII letters only

using basics::from_lower_hex;
using basics::is_valid_utf8;
using basics::to_hex;

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> environment(const char* name);

}  // namespace tracing::text
