// JSON Schema (draft 2020-12) documents of wire types, their canonical pretty text and the
// protocol fingerprint (SHA-1 over the documents of the six message roles).
//
// The generator walks the same descriptions as the codecs, with the conventions of the
// service's generator: named types go to "$defs" and are referenced, options admit null,
// payload enums are "oneOf" lists of tagged objects, unit variants of a mixed enum are grouped
// into one string entry placed first. The text is what the peers hash, so every byte counts:
// see `pretty` for the key order and number forms.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/describe.hpp"
#include "quillet/json.hpp"

namespace quillet::schema {

using Value = nlohmann::json;

inline constexpr std::string_view meta_schema = "https://json-schema.org/draft/2020-12/schema";

// What a field's attributes tell about the schema of its type.
struct Hints {
  bool machine_word = false;  // 64-bit integers are usize/isize: formats "uint"/"int"
};

// ---- building blocks (schema.cpp) -------------------------------------------------------------

Value integer_schema(std::string_view format, bool is_unsigned, std::int64_t minimum, std::int64_t maximum,
                     bool bounded);
// Makes a schema also admit null: ["T", "null"] when it names one type, else anyOf with null.
void allow_null(Value& schema);
// Metadata keywords can only sit on an object schema; the "any value" schema `true` becomes {}.
Value& as_object(Value& schema);
// The "$ref" to a definition.
Value reference(std::string_view name);
// A tagged object {"Name": payload} of an externally tagged enum.
Value tagged_variant(std::string_view name, Value payload, bool closed);

// ---- the generator --------------------------------------------------------------------------

// Collects the definitions reached from one root type. Each named type is defined once; two
// different types with the same name in one document are a declaration error.
class Generator {
 public:
  // The whole root document of T: "$schema", "title", T's own keywords, "$defs".
  template <Described T>
  Value document();

  // The schema of T where it is used: a "$ref" for named types, the schema itself otherwise.
  template <class T>
  Value use(Hints hints = {});

 private:
  template <class T>
  Value body();
  template <class T>
  Value integer(Hints hints);
  template <class T>
  Value record_body();
  template <class T>
  Value one_of_body();
  template <class T, std::size_t... I>
  Value one_of_entries(std::index_sequence<I...>);
  template <class T>
  static constexpr bool named();
  template <class T>
  static std::string_view name_of();
  template <class T>
  static const void* identity() {
    static const char tag = 0;
    return &tag;
  }

  // Registers `name` for the type `owner`; false when it is defined (or being defined) already.
  bool claim(std::string_view name, const void* owner);

  Value defs_ = Value::object();
  std::map<std::string, const void*, std::less<>> owners_;
};

template <class T>
constexpr bool Generator::named() {
  if constexpr (RecordType<T>)
    return !description_of<T>().anonymous();
  else
    return NewtypeType<T> || OneOfType<T> || UnitEnumType<T>;
}

template <class T>
std::string_view Generator::name_of() {
  return description_of<T>().name;
}

template <Described T>
Value Generator::document() {
  Value doc = body<T>();
  as_object(doc);
  doc["$schema"] = meta_schema;
  doc["title"] = name_of<T>();
  if (!defs_.empty()) doc["$defs"] = defs_;
  return doc;
}

template <class T>
Value Generator::use(Hints hints) {
  if constexpr (named<T>()) {
    std::string_view name = name_of<T>();
    if (claim(name, identity<T>())) {
      Value schema = body<T>();  // a recursive use meets the claim and only refers
      defs_[std::string(name)] = std::move(schema);
    }
    return reference(name);
  } else if constexpr (Integer<T>) {
    return integer<T>(hints);
  } else if constexpr (is_optional<T>::value) {
    Value schema = use<typename T::value_type>(hints);
    allow_null(schema);
    return schema;
  } else if constexpr (is_vector<T>::value) {
    return Value{{"type", "array"}, {"items", use<typename T::value_type>(hints)}};
  } else if constexpr (is_string_map<T>::value) {
    return Value{{"type", "object"}, {"additionalProperties", use<typename T::mapped_type>(hints)}};
  } else if constexpr (is_pair<T>::value) {
    Value items = Value::array({use<typename T::first_type>(hints), use<typename T::second_type>(hints)});
    return Value{{"type", "array"}, {"prefixItems", std::move(items)}, {"minItems", 2}, {"maxItems", 2}};
  } else {
    return body<T>();
  }
}

template <class T>
Value Generator::body() {
  if constexpr (std::is_same_v<T, bool>) {
    return Value{{"type", "boolean"}};
  } else if constexpr (Integer<T>) {
    return integer<T>({});
  } else if constexpr (std::is_same_v<T, float>) {
    return Value{{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, double>) {
    return Value{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return Value{{"type", "string"}, {"format", "uuid"}};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return Value(true);  // any JSON value
  } else if constexpr (std::is_same_v<T, Unit>) {
    return Value{{"type", "null"}};
  } else if constexpr (BytesLike<T>) {
    return use<std::vector<std::uint8_t>>();
  } else if constexpr (RecordType<T>) {
    return record_body<T>();
  } else if constexpr (NewtypeType<T>) {
    return use<typename decltype(description_of<T>())::inner_type>();
  } else if constexpr (OneOfType<T>) {
    return one_of_body<T>();
  } else if constexpr (UnitEnumType<T>) {
    constexpr auto d = description_of<T>();
    Value names = Value::array();
    for (auto name : d.variants) names.push_back(name);
    return Value{{"type", "string"}, {"enum", std::move(names)}};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON Schema");
  }
}

template <class T>
Value Generator::integer(Hints hints) {
  using L = std::numeric_limits<T>;
  constexpr bool wide = sizeof(T) == 8;
  constexpr bool is_unsigned = std::is_unsigned_v<T>;
  // u8/u16 and i8/i16 state their range; wider integers only state that they are unsigned.
  constexpr bool bounded = sizeof(T) <= 2;
  std::string format = std::string(is_unsigned ? "uint" : "int");
  if (!(wide && hints.machine_word)) format += std::to_string(sizeof(T) * 8);
  return integer_schema(format, is_unsigned, bounded ? static_cast<std::int64_t>(L::min()) : 0,
                        bounded ? static_cast<std::int64_t>(L::max()) : 0, bounded);
}

template <class T>
Value Generator::record_body() {
  constexpr auto d = description_of<T>();
  const T defaults{};
  Value properties = Value::object();
  Value required = Value::array();
  for_each_field(d, [&](const auto& f) {
    if (f.skipped) return;
    using M = typename std::decay_t<decltype(f)>::value_type;
    Value schema = use<M>(Hints{f.machine_word});
    if (f.has_default) as_object(schema)["default"] = json::parse(json::to_string(f.get(defaults)));
    if (!f.description.empty()) as_object(schema)["description"] = f.description;
    if (!f.has_default && !is_optional<M>::value) required.push_back(f.name);
    properties[std::string(f.name)] = std::move(schema);
  });
  Value schema{{"type", "object"}};
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

template <class T>
Value Generator::one_of_body() {
  return one_of_entries<T>(std::make_index_sequence<variant_count<T>>{});
}

template <class T, std::size_t... I>
Value Generator::one_of_entries(std::index_sequence<I...>) {
  constexpr auto d = description_of<T>();
  Value units = Value::array();
  ((std::is_same_v<variant_alternative_t<I, T>, Unit> ? void(units.push_back(d.variants[I])) : void()), ...);
  Value unit_entry{{"type", "string"}, {"enum", units}};
  if (units.size() == sizeof...(I)) return unit_entry;  // no payloads: a plain string enum

  Value entries = Value::array();
  if (!units.empty()) entries.push_back(std::move(unit_entry));
  auto add = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using A = variant_alternative_t<K, T>;
    if constexpr (!std::is_same_v<A, Unit>) entries.push_back(tagged_variant(d.variants[K], use<A>(), d.closed));
  };
  (add(std::integral_constant<std::size_t, I>{}), ...);
  return Value{{"oneOf", std::move(entries)}};
}

// ---- documents, text and fingerprint --------------------------------------------------------

// The root document of T, each generated with its own set of definitions.
template <Described T>
Value document() {
  return Generator().document<T>();
}

// The canonical text of a schema document: two-blank indentation, schema keywords in their
// reading order ("$id", "$schema", "title", "description", "type", "format", "properties",
// the rest by bytes, then "$defs", "definitions"), data objects by bytes, shortest numbers,
// no trailing newline.
std::string pretty(const Value& schema);

template <Described T>
std::string document_text() {
  return pretty(document<T>());
}

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// SHA-1 over the texts joined with nothing between them.
std::string fingerprint(const std::vector<std::string>& texts);

template <Described... T>
std::vector<std::string> document_texts() {
  return {document_text<T>()...};
}

template <Described... T>
std::string fingerprint() {
  return fingerprint(document_texts<T...>());
}

// The six documents of a protocol binding, in role order: request, response, streamed request,
// stream item, client event, server event.
template <class P>
std::vector<std::string> role_documents() {
  return document_texts<typename P::Req, typename P::Resp, typename P::StreamReq, typename P::StreamResp,
                        typename P::ClientEvent, typename P::ServerEvent>();
}

}  // namespace quillet::schema
