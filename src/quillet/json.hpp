// The JSON encoding: structs are objects in declaration order, enums externally tagged
// ({"Variant": payload} or "Variant"), absent options null, byte strings arrays of numbers,
// UUIDs hyphenated lower-case text, non-finite floats null.
//
// Reading (json_reader.hpp) follows the type descriptions: unknown fields are skipped, a
// missing option is absent, a missing defaulted field keeps its default, a repeated field and
// any other missing field fail, naming it and the place in the text.
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/describe.hpp"
#include "quillet/errors.hpp"
#include "quillet/float_text.hpp"
#include "quillet/json_reader.hpp"

namespace quillet::json {

// ---- writer --------------------------------------------------------------------------------

void append_string(std::string& out, std::string_view text);
void append_uuid(std::string& out, const Uuid& id);
void append_value(std::string& out, const Value& value);

template <class T>
void encode(std::string& out, const T& value);

template <class T>
void encode_fields(std::string& out, const T& value) {
  out.push_back('{');
  bool first = true;
  for_each_field(description_of<T>(), [&](const auto& f) {
    if (f.skipped) return;
    if (!first) out.push_back(',');
    first = false;
    append_string(out, f.name);
    out.push_back(':');
    encode(out, f.get(value));
  });
  out.push_back('}');
}

template <class T>
void encode(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Integer<T>) {
    out += std::to_string(value);
  } else if constexpr (Float<T>) {
    if (std::isfinite(value))
      append_json_number(out, value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, value);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    append_uuid(out, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    append_value(out, value);
  } else if constexpr (BytesLike<T>) {
    encode(out, to_wire_bytes(value));
  } else if constexpr (is_optional<T>::value) {
    if (value)
      encode(out, *value);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.push_back(',');
      first = false;
      encode(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, k);
      out.push_back(':');
      encode(out, v);
    }
    out.push_back('}');
  } else if constexpr (is_pair<T>::value) {
    out.push_back('[');
    encode(out, value.first);
    out.push_back(',');
    encode(out, value.second);
    out.push_back(']');
  } else if constexpr (RecordType<T>) {
    encode_fields(out, value);
  } else if constexpr (NewtypeType<T>) {
    encode(out, value.*(description_of<T>().member));
  } else if constexpr (OneOfType<T>) {
    constexpr auto d = description_of<T>();
    std::string_view name = d.variants[value.index()];
    std::visit(
        [&](const auto& payload) {
          if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, Unit>) {
            append_string(out, name);
          } else {
            out.push_back('{');
            append_string(out, name);
            out.push_back(':');
            encode(out, payload);
            out.push_back('}');
          }
        },
        as_variant(value));
  } else if constexpr (UnitEnumType<T>) {
    append_string(out, description_of<T>().variants[static_cast<std::size_t>(value)]);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
std::string to_string(const T& value) {
  std::string out;
  out.reserve(128);
  encode(out, value);
  return out;
}

// ---- reader --------------------------------------------------------------------------------

// Reads a whole JSON text as a T; only whitespace may follow it. Throws JsonFailure, whose text
// names the problem and where reading stopped: "missing field `prompt` at line 1 column 33".
template <class T>
T from_string(std::string_view text) {
  Reader reader(text);
  T value{};
  try {
    reader.read(value);
    reader.expect_end();
  } catch (const json_scan::Failure& failure) {
    throw JsonFailure(failure.to_string());
  }
  return value;
}

// A document parsed already, read from its compact text (to which a failure's place refers).
template <class T>
T from_value(const Value& j) {
  return from_string<T>(j.dump());
}

// A free-form JSON value; the same reader, so the same failures. Throws JsonFailure.
Value parse(std::string_view text);

}  // namespace quillet::json
