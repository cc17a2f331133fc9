/*
 * Builds small JSON Schema nodes, prints a finished schema as text and hashes such text with
 * SHA-1. The generator templates call the node builders while they walk a type, and its claim on a
 * name decides whether a definition is still to be generated. The printer then descends the tree
 * with a role for each value, because the same key sorts differently as a schema keyword and as a
 * property name. Since that text is what gets hashed, a change to key order, blanks or number form
 * changes the fingerprint.
 */
#include "quillet/schema.hpp"

#include <sha1.h>  // libmd

#include <algorithm>
#include <array>
#include <span>

#include "basics/hex.hpp"

namespace quillet::schema {

// ---- building blocks ------------------------------------------------------------------------

Value integer_schema(std::string_view format, bool is_unsigned, std::int64_t minimum, std::int64_t maximum,
                     bool bounded) {
  Value schema{{"type", "integer"}, {"format", format}};
  // An 8-bit unsigned type gets minimum 0 and maximum 255, a 32-bit unsigned one only minimum 0,
  // and a 32-bit signed one no limits.
  if (bounded) {
    schema["minimum"] = minimum;
    schema["maximum"] = maximum;
  } else if (is_unsigned) {
    schema["minimum"] = 0;
  }
  return schema;
}

void allow_null(Value& schema) {
  if (schema.is_boolean()) {
    // `false` admits nothing, so adding null leaves a schema for null alone.
    if (!schema.get<bool>()) schema = Value{{"type", "null"}};
    return;  // `true` admits null already
  }
  auto type = schema.find("type");
  if (type != schema.end() && type->is_string()) {
    // {"type": "string"} becomes {"type": ["string", "null"]}; the other keywords stay as they
    // are.
    if (*type != "null") *type = Value::array({*type, "null"});
  } else if (type != schema.end() && type->is_array()) {
    // The search keeps null from being listed twice, as when an optional wraps another optional.
    if (std::find(type->begin(), type->end(), Value("null")) == type->end()) type->push_back("null");
  } else {
    // A "$ref" or a "oneOf" has no "type" to extend, so the old schema moves whole into the first
    // branch of "anyOf".
    schema = Value{{"anyOf", Value::array({std::move(schema), Value{{"type", "null"}}})}};
  }
}

// Returns the schema it was given, so a caller can add a keyword in the same expression.
Value& as_object(Value& schema) {
  if (schema.is_boolean()) schema = Value::object();
  return schema;
}

Value reference(std::string_view name) { return Value{{"$ref", "#/$defs/" + std::string(name)}}; }

Value tagged_variant(std::string_view name, Value payload, bool closed) {
  Value properties = Value::object();
  properties[std::string(name)] = std::move(payload);
  Value schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", Value::array({name})}};
  // Without this keyword the object may carry members besides the tag.
  if (closed) schema["additionalProperties"] = false;
  return schema;
}

// The owner is an address unique to each C++ type. The name is recorded before the caller
// generates the body, so a type that contains itself finds its name taken and emits a reference
// instead of recursing forever.
bool Generator::claim(std::string_view name, const void* owner) {
  auto [it, fresh] = owners_.try_emplace(std::string(name), owner);
  if (!fresh && it->second != owner)
    throw std::logic_error("two wire types share the schema name \"" + std::string(name) + "\"");
  return fresh;
}

// ---- pretty text ----------------------------------------------------------------------------

namespace {

// How the printer reads a value: a schema (keyword order), a map from names to schemas, or
// plain data (keys by bytes).
enum class Role { Schema, SchemaMap, Data };

constexpr std::array<std::string_view, 7> leading_keywords = {"$id",    "$schema", "title",     "description",
                                                              "type",   "format",  "properties"};
constexpr std::array<std::string_view, 2> trailing_keywords = {"$defs", "definitions"};

bool is_one_of(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The role of the value under `key` in a schema object (for arrays: of their elements).
Role role_under(std::string_view key) {
  // Under these keys the member names are free choices, not keywords: a property called "title"
  // must sort among its siblings by bytes.
  static constexpr std::string_view maps[] = {"properties", "patternProperties", "dependentSchemas", "$defs",
                                              "definitions"};
  static constexpr std::string_view schemas[] = {
      "items",       "additionalProperties", "additionalItems",       "unevaluatedItems", "unevaluatedProperties",
      "contains",    "propertyNames",        "not",                   "if",               "then",
      "else",        "contentSchema",        "oneOf",                 "anyOf",            "allOf",
      "prefixItems"};
  if (is_one_of(key, maps)) return Role::SchemaMap;
  if (is_one_of(key, schemas)) return Role::Schema;
  // Values under "default", "enum" or "required" land here, so an object inside a default is never
  // reordered as a schema.
  return Role::Data;
}

using Member = std::pair<const std::string*, const Value*>;

// Object members in printing order.
std::vector<Member> ordered_members(const Value& object, Role role) {
  // The members point into `object`, which must stay alive and unchanged while the list is in use.
  std::vector<Member> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // Byte order: std::string compares as unsigned char.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return *a.first < *b.first; });
  if (role != Role::Schema) return members;

  std::vector<Member> ordered;
  auto take = [&](std::string_view key) {
    for (const auto& m : members)
      if (*m.first == key) ordered.push_back(m);
  };
  for (auto key : leading_keywords) take(key);
  // Keys in neither fixed list keep their byte order: "anyOf", "$defs", "type", "description"
  // print as "description", "type", "anyOf", "$defs".
  for (const auto& m : members)
    if (!is_one_of(*m.first, leading_keywords) && !is_one_of(*m.first, trailing_keywords)) ordered.push_back(m);
  for (auto key : trailing_keywords) take(key);
  return ordered;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Declared ahead because arrays and objects call back into it for their elements.
void write(std::string& out, const Value& value, Role role, int depth);

void write_array(std::string& out, const Value& array, Role role, int depth) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ",\n";
    first = false;
    indent(out, depth + 1);
    // Elements take the role of the array, so each branch of a "oneOf" prints as a schema and each
    // entry of an "enum" as data.
    write(out, element, role == Role::SchemaMap ? Role::Schema : role, depth + 1);
  }
  out.push_back('\n');
  indent(out, depth);
  out.push_back(']');
}

void write_object(std::string& out, const Value& object, Role role, int depth) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [key, value] : ordered_members(object, role)) {
    if (!first) out += ",\n";
    first = false;
    indent(out, depth + 1);
    json::append_string(out, *key);
    out += ": ";
    // Under "properties" the role becomes SchemaMap, under the property's name Schema again, and
    // under its "default" Data, which then holds for everything below.
    Role inner = role == Role::Schema ? role_under(*key) : role == Role::SchemaMap ? Role::Schema : Role::Data;
    write(out, *value, inner, depth + 1);
  }
  out.push_back('\n');
  indent(out, depth);
  out.push_back('}');
}

void write(std::string& out, const Value& value, Role role, int depth) {
  switch (value.type()) {
    case Value::value_t::object:
      write_object(out, value, role, depth);
      break;
    case Value::value_t::array:
      write_array(out, value, role, depth);
      break;
    default:
      json::append_value(out, value);  // scalars: shortest numbers, minimal string escapes
  }
}

}  // namespace

std::string pretty(const Value& schema) {
  std::string out;
  write(out, schema, Role::Schema, 0);
  return out;
}

// ---- fingerprint ----------------------------------------------------------------------------

namespace {

void update(SHA1_CTX& context, std::string_view bytes) {
  SHA1Update(&context, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Ends the hash, so the context must be initialised again before further use. The 20 digest bytes
// become 40 digits.
std::string finish(SHA1_CTX& context) {
  std::uint8_t digest[SHA1_DIGEST_LENGTH];
  SHA1Final(digest, &context);
  return basics::to_hex(digest);
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  SHA1_CTX context;
  SHA1Init(&context);
  update(context, bytes);
  return finish(context);
}

// Feeding the texts one by one gives the digest of their concatenation without building it. Their
// order counts, but the borders do not: "ab", "c" hashes like "a", "bc".
std::string fingerprint(const std::vector<std::string>& texts) {
  SHA1_CTX context;
  SHA1Init(&context);
  for (const auto& text : texts) update(context, text);
  return finish(context);
}

}  // namespace quillet::schema
