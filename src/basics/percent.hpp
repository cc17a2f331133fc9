// Percent-encoding: "%XX" with upper-case hex digits for every byte a caller does not keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace basics {

// The unreserved characters of RFC 3986: letters, digits, '-', '.', '_' and '~'.
bool is_unreserved(char c);

// Every byte for which `keep` is false becomes "%XX".
std::string percent_encode(std::string_view text, bool (*keep)(char) = is_unreserved);

// Every "%XX" (either case) becomes its byte, other bytes stay; nothing when a '%' is not
// followed by two hex digits. The result is bytes: the caller checks any encoding it needs.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace basics
