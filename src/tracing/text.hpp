// Small text helpers shared by the log filter and the trace-context propagators: trimming,
// ASCII case folding, lower-case hex, UTF-8 validation and reading environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tracing::text {

// Without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view text);

// Without leading and trailing spaces and tabs (the "optional white space" of HTTP headers).
std::string_view trim_ows(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);  // ASCII letters only
std::string to_lower(std::string_view text);                         // ASCII letters only

bool is_valid_utf8(std::string_view text);

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads exactly 2 * out.size() lower-case hex digits; false (out unspecified) otherwise.
bool from_lower_hex(std::string_view digits, std::span<std::uint8_t> out);

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> environment(const char* name);

}  // namespace tracing::text
