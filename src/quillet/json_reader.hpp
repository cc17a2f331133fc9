// The JSON reader of wire types: one pass over the text, walking the type's description
// (describe.hpp), so that a failure names the problem and the line and column where reading
// stopped, worded and placed as the service's JSON library (serde_json with derived readers)
// words and places it.
//
// The rules for a record's fields come from the description: a known key may appear once (a
// second one is "duplicate field `x`"), unknown keys are skipped, a missing option reads as
// absent, a missing defaulted field keeps its default, a skipped field is never read, and any
// other missing field is "missing field `x`". A record may also be written as a list of its
// fields in order. Maps and free-form values (json::Value, built as nlohmann documents) keep the
// last of repeated keys.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "basics/uuid_text.hpp"
#include "quillet/describe.hpp"
#include "quillet/errors.hpp"
#include "quillet/json_scanner.hpp"

namespace quillet::json {

using Value = nlohmann::json;

template <class T>
constexpr std::string_view number_type_name() {
  if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

namespace read_detail {

using json_scan::Failure;
using json_scan::Number;

// "unknown variant `X`, expected `A`", "... expected `A` or `B`", "... expected one of `A`, `B`, `C`".
Failure unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// What a picture decoder said, without the compact codec's heading, which means nothing in JSON.
Failure decoding_problem(const DecodeFailure& failure);
Uuid uuid_from_text(std::string text);

// The number as a T, refused as the target type's reader refuses it.
template <class T>
T number_as(const Number& n) {
  if constexpr (Float<T>) {
    switch (n.kind) {
      case Number::Kind::Unsigned: return static_cast<T>(n.unsigned_value);
      case Number::Kind::Signed: return static_cast<T>(n.signed_value);
      case Number::Kind::Floating: return static_cast<T>(n.float_value);
    }
    return T{};
  } else {
    constexpr auto name = number_type_name<T>();
    if (n.kind == Number::Kind::Floating) throw json_scan::invalid_type(json_scan::describe(n), name);
    bool fits = n.kind == Number::Kind::Unsigned
                    ? n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : std::in_range<T>(n.signed_value);
    if (!fits) throw json_scan::unplaced("invalid value: " + json_scan::describe(n) + ", expected " + std::string(name));
    return n.kind == Number::Kind::Unsigned ? static_cast<T>(n.unsigned_value) : static_cast<T>(n.signed_value);
  }
}

}  // namespace read_detail

class Reader : public json_scan::Scanner {
 public:
  using Scanner::Scanner;

  // Reads one T where the reader stands; throws json_scan::Failure.
  template <class T>
  void read(T& out);

 private:
  void expect_more() {
    if (skip_whitespace() < 0) throw peek_error(json_scan::eof_in_value);
  }
  void read_bool(bool& out);
  template <class Visit>
  auto read_string_value(std::string_view expected, Visit visit);
  template <class T>
  T read_number();
  void read_free_value(Value& out);
  template <class T>
  void read_option(std::optional<T>& out);
  template <class Body>
  void read_list(std::string_view expected, Body&& body);
  template <class T>
  void read_vector(std::vector<T>& out);
  template <class M>
  void read_map(M& out);
  template <class A, class B>
  void read_pair(std::pair<A, B>& out);
  template <class T>
  void read_bytes(T& out);
  void read_unit();
  template <class T>
  void read_record(T& out);
  template <class T>
  void read_fields_in_order(Sequence& list, T& out);
  template <class T>
  void read_fields_by_name(Map& map, T& out);
  template <class T>
  void read_enum(T& out);
  template <std::size_t N>
  std::size_t read_variant_name(const std::array<std::string_view, N>& variants);
  template <class S, std::size_t I>
  void read_payload(S& out, std::size_t index, bool tagged);
};

// ---- scalars

inline void Reader::read_bool(bool& out) {
  expect_more();
  int c = peek();
  if (c == 't' || c == 'f') {
    eat();
    read_ident(c == 't' ? "rue" : "alse");
    out = c == 't';
    return;
  }
  throw wrong_value("a boolean");
}

template <class Visit>
auto Reader::read_string_value(std::string_view expected, Visit visit) {
  expect_more();
  if (peek() != '"') throw wrong_value(expected);
  eat();
  std::string text = read_string_body(true);
  return placed([&] { return visit(std::move(text)); });
}

template <class T>
T Reader::read_number() {
  expect_more();
  int c = peek();
  constexpr bool single_precision = std::is_same_v<T, float>;
  json_scan::Number n;
  if (c == '-') {
    eat();
    n = read_number_after_sign(false, single_precision);
  } else if (c >= '0' && c <= '9') {
    n = read_number_after_sign(true, single_precision);
  } else {
    throw wrong_value(number_type_name<T>());
  }
  return placed([&] { return read_detail::number_as<T>(n); });
}

// Any JSON value, read as every other value is: strings are text, numbers in range, nesting
// within max_depth, and a repeated key keeps its last value.
inline void Reader::read_free_value(Value& out) {
  expect_more();
  int c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    out = c == 'n' ? Value(nullptr) : Value(c == 't');
  } else if (c == '"') {
    eat();
    out = read_string_body(true);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    if (c == '-') eat();
    json_scan::Number n = read_number_after_sign(c != '-', false);
    switch (n.kind) {
      case json_scan::Number::Kind::Unsigned: out = n.unsigned_value; break;
      case json_scan::Number::Kind::Signed: out = n.signed_value; break;
      case json_scan::Number::Kind::Floating: out = n.float_value; break;
    }
  } else if (c == '[') {
    out = Value::array();
    inside('[', [&] {
      Sequence list(*this);
      while (list.next()) read_free_value(out.emplace_back(nullptr));
    });
  } else if (c == '{') {
    out = Value::object();
    inside('{', [&] {
      Map map(*this);
      while (std::optional<std::string> key = map.next_key()) {
        read_colon();
        read_free_value(out[*key]);
      }
    });
  } else {
    throw peek_error(json_scan::expected_value);
  }
}

template <class T>
void Reader::read_option(std::optional<T>& out) {
  if (skip_whitespace() == 'n') {
    eat();
    read_ident("ull");
    out.reset();
    return;
  }
  read(out.emplace());
}

inline void Reader::read_unit() {
  expect_more();
  if (peek() != 'n') throw wrong_value("unit");
  eat();
  read_ident("ull");
}

// ---- lists and maps

template <class Body>
void Reader::read_list(std::string_view expected, Body&& body) {
  expect_more();
  if (peek() != '[') throw wrong_value(expected);
  inside('[', [&] {
    Sequence list(*this);
    body(list);
  });
}

template <class T>
void Reader::read_vector(std::vector<T>& out) {
  read_list("a sequence", [&](Sequence& list) {
    out.clear();
    while (list.next()) read(out.emplace_back());
  });
}

template <class A, class B>
void Reader::read_pair(std::pair<A, B>& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  read_list(expected, [&](Sequence& list) {
    if (!list.next()) throw json_scan::invalid_length(0, expected);
    read(out.first);
    if (!list.next()) throw json_scan::invalid_length(1, expected);
    read(out.second);
  });
}

// A map with text keys; a repeated key keeps its last value.
template <class M>
void Reader::read_map(M& out) {
  expect_more();
  if (peek() != '{') throw wrong_value("a map");
  out = M{};
  inside('{', [&] {
    Map map(*this);
    while (std::optional<std::string> key = map.next_key()) {
      read_colon();
      typename M::mapped_type value{};
      read(value);
      out.insert_or_assign(std::move(*key), std::move(value));
    }
  });
}

// Pictures travel as their encoded bytes: a list of numbers, or a string of bytes.
template <class T>
void Reader::read_bytes(T& out) {
  std::vector<std::uint8_t> bytes;
  expect_more();
  int c = peek();
  if (c == '"') {
    eat();
    std::string raw = read_string_body(false);
    bytes.assign(raw.begin(), raw.end());
  } else if (c == '[') {
    read_vector(bytes);
  } else {
    throw wrong_value("a sequence");
  }
  try {
    from_wire_bytes(std::span<const std::uint8_t>(bytes), out);
  } catch (const DecodeFailure& e) {
    throw read_detail::decoding_problem(e);
  }
}

// ---- records

template <class T>
void Reader::read_record(T& out) {
  constexpr auto d = description_of<T>();
  expect_more();
  int c = peek();
  if (c == '[') {
    inside('[', [&] {
      Sequence list(*this);
      read_fields_in_order(list, out);
    });
  } else if (c == '{') {
    inside('{', [&] {
      Map map(*this);
      read_fields_by_name(map, out);
    });
  } else {
    throw wrong_value("struct " + std::string(d.name));
  }
}

// The list form of a record: its fields in declaration order; a defaulted field may be left off
// the end.
template <class T>
void Reader::read_fields_in_order(Sequence& list, T& out) {
  constexpr auto d = description_of<T>();
  std::size_t count = 0;
  for_each_field(d, [&](const auto& f) { count += f.skipped ? 0 : 1; });
  std::string expected = "struct " + std::string(d.name) + " with " + std::to_string(count) +
                         (count == 1 ? " element" : " elements");
  std::size_t index = 0;
  for_each_field(d, [&](const auto& f) {
    if (f.skipped) return;
    if (list.next()) {
      read(f.get(out));
    } else if (!f.has_default) {
      throw json_scan::invalid_length(index, expected);
    }
    ++index;
  });
}

// The object form of a record: known keys once each, unknown keys skipped, then every field
// that is neither present, optional nor defaulted is missing.
template <class T>
void Reader::read_fields_by_name(Map& map, T& out) {
  constexpr auto d = description_of<T>();
  constexpr std::size_t field_count = std::tuple_size_v<decltype(d.fields)>;
  std::array<bool, field_count> seen{};
  while (std::optional<std::string> key = map.next_key()) {
    bool known = false;
    std::size_t index = 0;
    for_each_field(d, [&](const auto& f) {
      std::size_t position = index++;
      if (known || f.skipped || f.name != *key) return;
      known = true;
      if (seen[position]) throw json_scan::unplaced("duplicate field `" + std::string(f.name) + "`");
      seen[position] = true;
      read_colon();
      read(f.get(out));
    });
    if (!known) {
      read_colon();
      skip_value();
    }
  }
  std::size_t index = 0;
  for_each_field(d, [&](const auto& f) {
    std::size_t position = index++;
    if (seen[position] || f.skipped || f.has_default) return;
    using M = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (is_optional<M>::value)
      f.get(out).reset();
    else
      throw json_scan::unplaced("missing field `" + std::string(f.name) + "`");
  });
}

// ---- enums

template <std::size_t N>
std::size_t Reader::read_variant_name(const std::array<std::string_view, N>& variants) {
  return read_string_value("variant identifier", [&](std::string name) -> std::size_t {
    for (std::size_t i = 0; i < N; ++i)
      if (variants[i] == name) return i;
    throw read_detail::unknown_variant(name, variants);
  });
}

// Variant I of `out` when it is the one named; `tagged`: written as {"Name": payload}, else
// as the bare name, which only a variant without payload may be.
template <class S, std::size_t I>
void Reader::read_payload(S& out, std::size_t index, bool tagged) {
  if (index != I) return;
  using A = variant_alternative_t<I, S>;
  A& payload = as_variant(out).template emplace<I>();
  if constexpr (std::is_same_v<A, Unit>) {
    if (tagged) read_unit();
  } else {
    if (!tagged) throw json_scan::invalid_type("unit variant", RecordType<A> ? "struct variant" : "newtype variant");
    read(payload);
  }
}

template <class T>
void Reader::read_enum(T& out) {
  constexpr auto d = description_of<T>();
  auto read_value = [&](std::size_t index, bool tagged) {
    if constexpr (UnitEnumType<T>) {
      if (tagged) read_unit();
      out = static_cast<T>(index);
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_payload<T, I>(out, index, tagged), ...);
      }(std::make_index_sequence<variant_count<T>>{});
    }
  };
  int c = skip_whitespace();
  if (c == '{') {
    enter();
    eat();
    std::size_t index = read_variant_name(d.variants);
    read_colon();
    read_value(index, true);
    leave();
    c = skip_whitespace();
    if (c == '}') return eat();
    throw error(c >= 0 ? json_scan::expected_value : json_scan::eof_in_object);
  }
  if (c == '"') return read_value(read_variant_name(d.variants), false);
  throw peek_error(c >= 0 ? json_scan::expected_value : json_scan::eof_in_value);
}

// ---- dispatch

template <class T>
void Reader::read(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    read_bool(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string_value("a string", [](std::string text) { return text; });
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out = read_string_value("a UUID string", read_detail::uuid_from_text);
  } else if constexpr (Float<T> || Integer<T>) {
    out = read_number<T>();
  } else if constexpr (std::is_same_v<T, Value>) {
    read_free_value(out);
  } else if constexpr (is_optional<T>::value) {
    read_option(out);
  } else if constexpr (BytesLike<T>) {
    read_bytes(out);
  } else if constexpr (is_vector<T>::value) {
    read_vector(out);
  } else if constexpr (is_string_map<T>::value) {
    read_map(out);
  } else if constexpr (is_pair<T>::value) {
    read_pair(out);
  } else if constexpr (RecordType<T>) {
    read_record(out);
  } else if constexpr (NewtypeType<T>) {
    read(out.*(description_of<T>().member));
  } else if constexpr (OneOfType<T> || UnitEnumType<T>) {
    read_enum(out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

}  // namespace quillet::json
