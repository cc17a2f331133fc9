// The JSON encoding: structs are objects in declaration order, enums externally tagged
// ({"Variant": payload} or "Variant"), absent options null, byte strings arrays of numbers,
// UUIDs hyphenated lower-case text, non-finite floats null.
//
// Reading ignores unknown fields, reads a missing option as absent, keeps the declared default
// of a missing defaulted field and fails on any other missing field, naming it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/describe.hpp"
#include "quillet/errors.hpp"
#include "quillet/float_text.hpp"

namespace quillet::json {

using Value = nlohmann::json;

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

[[noreturn]] void fail(std::string message);
// The way the service's JSON reader names an unexpected value: `string "x"`, `integer `5``, ...
std::string unexpected(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
Uuid parse_uuid(const Value& v);
std::vector<std::uint8_t> read_bytes(const Value& v);

template <class T>
void decode(const Value& j, T& out);

template <Integer T>
void decode_integer(const Value& j, T& out, std::string_view type_name) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name));
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name));
    out = static_cast<T>(v);
  } else {
    invalid_type(j, type_name);
  }
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
void decode_record(const Value& j, T& out) {
  constexpr auto d = description_of<T>();
  if (j.is_object()) {
    for_each_field(d, [&](const auto& f) {
      if (f.skipped) return;
      auto it = j.find(f.name);
      using M = typename std::decay_t<decltype(f)>::value_type;
      if (it == j.end()) {
        if (f.has_default) return;
        if constexpr (is_optional<M>::value) {
          f.get(out).reset();
          return;
        } else {
          fail("missing field `" + std::string(f.name) + "`");
        }
      }
      decode(*it, f.get(out));
    });
  } else if (j.is_array()) {
    // The sequence form: fields in declaration order.
    std::size_t index = 0, expected = 0;
    for_each_field(d, [&](const auto& f) { expected += f.skipped ? 0 : 1; });
    for_each_field(d, [&](const auto& f) {
      if (f.skipped) return;
      if (index >= j.size()) {
        if (!f.has_default)
          fail("invalid length " + std::to_string(j.size()) + ", expected struct " + std::string(d.name) +
               " with " + std::to_string(expected) + " elements");
        return;
      }
      decode(j[index++], f.get(out));
    });
    if (j.size() > expected) fail("trailing elements in struct " + std::string(d.name));
  } else {
    invalid_type(j, "struct " + std::string(d.name));
  }
}

template <class S, class D, std::size_t... I>
void decode_variant(const Value* payload, S& out, std::size_t index, std::string_view name,
                    std::index_sequence<I...>) {
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using A = variant_alternative_t<K, S>;
    A& alt = as_variant(out).template emplace<K>();
    if constexpr (std::is_same_v<A, Unit>) {
      if (payload && !payload->is_null()) invalid_type(*payload, "unit variant");
    } else {
      if (!payload) fail("invalid type: unit variant, expected newtype variant `" + std::string(name) + "`");
      decode(*payload, alt);
    }
  };
  (void)((index == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
}

// Finds the variant named by a JSON enum value; `payload` is null for the bare-string form.
template <std::size_t N>
std::size_t variant_index(const Value& j, const std::array<std::string_view, N>& names, std::string_view enum_name,
                          const Value*& payload) {
  std::string name;
  if (j.is_string()) {
    name = j.get<std::string>();
    payload = nullptr;
  } else if (j.is_object() && j.size() == 1) {
    name = j.begin().key();
    payload = &j.begin().value();
  } else {
    invalid_type(j, "enum " + std::string(enum_name));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  std::string message = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) message += (i ? ", `" : "`") + std::string(names[i]) + "`";
  fail(message);
}

template <class T>
void decode(const Value& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) invalid_type(j, "a boolean");
    out = j.get<bool>();
  } else if constexpr (Integer<T>) {
    decode_integer(j, out, integer_name<T>());
  } else if constexpr (Float<T>) {
    if (!j.is_number()) invalid_type(j, std::is_same_v<T, float> ? "f32" : "f64");
    out = static_cast<T>(j.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) invalid_type(j, "a string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out = parse_uuid(j);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
  } else if constexpr (BytesLike<T>) {
    auto bytes = read_bytes(j);
    try {
      from_wire_bytes(std::span<const std::uint8_t>(bytes), out);
    } catch (const DecodeFailure& e) {
      fail(e.what());
    }
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null())
      out.reset();
    else
      decode(j, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) invalid_type(j, "a sequence");
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) decode(e, out.emplace_back());
  } else if constexpr (is_string_map<T>::value) {
    if (!j.is_object()) invalid_type(j, "a map");
    out = T{};
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      decode(it.value(), v);
      out.insert_or_assign(it.key(), std::move(v));
    }
  } else if constexpr (is_pair<T>::value) {
    if (!j.is_array()) invalid_type(j, "a tuple of size 2");
    if (j.size() != 2) fail("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
    decode(j[0], out.first);
    decode(j[1], out.second);
  } else if constexpr (RecordType<T>) {
    decode_record(j, out);
  } else if constexpr (NewtypeType<T>) {
    decode(j, out.*(description_of<T>().member));
  } else if constexpr (OneOfType<T>) {
    constexpr auto d = description_of<T>();
    const Value* payload = nullptr;
    std::size_t index = variant_index(j, d.variants, d.name, payload);
    decode_variant<T, decltype(d)>(payload, out, index, d.variants[index],
                                   std::make_index_sequence<variant_count<T>>{});
  } else if constexpr (UnitEnumType<T>) {
    constexpr auto d = description_of<T>();
    const Value* payload = nullptr;
    std::size_t index = variant_index(j, d.variants, d.name, payload);
    if (payload && !payload->is_null()) invalid_type(*payload, "unit variant");
    out = static_cast<T>(index);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

// Parses a whole JSON text (nothing may follow it) and decodes a T. Throws JsonFailure.
Value parse(std::string_view text);

template <class T>
T from_value(const Value& j) {
  T value{};
  decode(j, value);
  return value;
}

template <class T>
T from_string(std::string_view text) {
  return from_value<T>(parse(text));
}

}  // namespace quillet::json
