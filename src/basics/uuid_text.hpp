// UUID text. Writing: the canonical lower-case hyphenated form. Reading is lenient, as the
// service's UUID library is: simple (32 digits), hyphenated (8-4-4-4-12), braced "{...}" and
// "urn:uuid:..." forms, digits of either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace basics {

using Uuid = boost::uuids::uuid;

void append_uuid(std::string& out, const Uuid& id);
std::string uuid_text(const Uuid& id);

// Nothing when `text` is in none of the accepted forms.
std::optional<Uuid> parse_uuid(std::string_view text);

// Why `text` is no UUID, worded as the service's UUID library words it: the first character
// that cannot appear ("invalid character: ... found `x` at 3"), else the wrong length, group
// count or group length.
std::string uuid_problem(std::string_view text);

}  // namespace basics
