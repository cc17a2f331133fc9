// The one description of every wire type.
//
// Each wire type is a plain C++ value (a struct, an enum class, or a struct deriving from
// std::variant) plus one constexpr description found by argument-dependent lookup:
//
//     constexpr auto describe_wire(const Forward*) {
//       return quillet::record<Forward>("Forward", QFIELD(Forward, model_tag), ...);
//     }
//
// The generic walkers (compact codec, JSON codec, JSON Schema, debug text) read only this
// description, so a change to a declaration changes every encoding and the fingerprint at once.
// Type-specific rules are attributes on the description, never special cases in a walker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace quillet {

using Uuid = boost::uuids::uuid;

// Payload of a variant that carries nothing ("Finish", "Ok" of UnitResult).
struct Unit {
  friend constexpr bool operator==(Unit, Unit) { return true; }
};

// A map whose entries keep the order in which they were inserted (the compact form writes
// a map's entries in iteration order). Keys are unique; `insert_or_assign` replaces in place.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using mapped_type = V;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (auto& e : entries) insert_or_assign(e.first, e.second);
  }

  void insert_or_assign(std::string key, V value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const V* find(std::string_view key) const {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<value_type> entries_;
};

// ---- field descriptors ---------------------------------------------------------------------

// Members that may stand for a machine word (usize/isize on the service's side): a 64-bit
// integer, or an optional one. Only the schema tells them apart from u64/i64.
template <class M>
struct word_candidate
    : std::bool_constant<std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::int64_t>> {};
template <class M>
struct word_candidate<std::optional<M>> : word_candidate<M> {};

template <class S, class M>
struct Field {
  using owner_type = S;
  using value_type = M;

  std::string_view name;
  M S::*member;
  bool has_default = false;  // absent in JSON: keep the value of a default-constructed S
  bool skipped = false;      // in memory only: never encoded, never in the schema
  bool secret = false;       // debug text shows a placeholder instead of the value
  std::string_view description{};
  bool machine_word = false;  // schema format "uint"/"int" instead of "uint64"/"int64"

  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  constexpr Field skip() const {
    Field f = *this;
    f.skipped = true;
    return f;
  }
  constexpr Field redacted() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
  constexpr Field described(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
  constexpr Field word_sized() const
    requires word_candidate<M>::value
  {
    Field f = *this;
    f.machine_word = true;
    return f;
  }

  const M& get(const S& s) const { return s.*member; }
  M& get(S& s) const { return s.*member; }
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return Field<S, M>{name, member};
}

#define QFIELD(Struct, member) ::quillet::field(#member, &Struct::member)

// ---- type descriptors ----------------------------------------------------------------------

// A struct: fields in declaration order. An anonymous record is the payload of a struct
// variant ("CommandCompleted { model_tag, dp_rank }"): it is written inline, never by name.
template <class S, class... F>
struct Record {
  using type = S;
  std::string_view name;
  std::tuple<F...> fields;
  constexpr bool anonymous() const { return name.empty(); }
};

template <class S, class... F>
constexpr Record<S, F...> record(std::string_view name, F... fields) {
  return Record<S, F...>{name, std::tuple<F...>{fields...}};
}

// A wrapper struct with one unnamed field, encoded exactly as that field.
template <class S, class M>
struct Newtype {
  using type = S;
  using inner_type = M;
  std::string_view name;
  M S::*member;
};

template <class S, class M>
constexpr Newtype<S, M> newtype(std::string_view name, M S::*member) {
  return Newtype<S, M>{name, member};
}

// An enum with payloads: S derives from std::variant; alternative i is variant i.
// `closed` adds "additionalProperties": false to each tagged variant in the schema (derived
// enums do; the built-in response result does not).
template <class S, std::size_t N>
struct OneOf {
  using type = S;
  std::string_view name;
  std::array<std::string_view, N> variants;
  bool closed = true;
};

template <class S, class... Names>
constexpr OneOf<S, sizeof...(Names)> one_of(std::string_view name, Names... variants) {
  return OneOf<S, sizeof...(Names)>{name, {std::string_view(variants)...}, true};
}

// An enum class whose variants carry nothing; enumerator values are 0, 1, 2, ...
template <class E, std::size_t N>
struct UnitEnum {
  using type = E;
  std::string_view name;
  std::array<std::string_view, N> variants;
};

template <class E, class... Names>
constexpr UnitEnum<E, sizeof...(Names)> unit_enum(std::string_view name, Names... variants) {
  return UnitEnum<E, sizeof...(Names)>{name, {std::string_view(variants)...}};
}

// ---- classification ------------------------------------------------------------------------

template <class T>
concept Described = requires { describe_wire(static_cast<const T*>(nullptr)); };

template <Described T>
constexpr auto description_of() {
  return describe_wire(static_cast<const T*>(nullptr));
}

template <class D>
struct is_record : std::false_type {};
template <class S, class... F>
struct is_record<Record<S, F...>> : std::true_type {};
template <class D>
struct is_newtype : std::false_type {};
template <class S, class M>
struct is_newtype<Newtype<S, M>> : std::true_type {};
template <class D>
struct is_one_of : std::false_type {};
template <class S, std::size_t N>
struct is_one_of<OneOf<S, N>> : std::true_type {};
template <class D>
struct is_unit_enum : std::false_type {};
template <class E, std::size_t N>
struct is_unit_enum<UnitEnum<E, N>> : std::true_type {};

template <class T>
concept RecordType = Described<T> && is_record<decltype(description_of<T>())>::value;
template <class T>
concept NewtypeType = Described<T> && is_newtype<decltype(description_of<T>())>::value;
template <class T>
concept OneOfType = Described<T> && is_one_of<decltype(description_of<T>())>::value;
template <class T>
concept UnitEnumType = Described<T> && is_unit_enum<decltype(description_of<T>())>::value;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};
template <class V>
struct is_string_map<OrderedMap<V>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T, class E>
concept VectorOf = is_vector<T>::value && std::is_same_v<typename T::value_type, E>;

// The std::variant base of a OneOf type.
template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>*);
template <class S>
using variant_base_t = decltype(variant_base_of(static_cast<const S*>(nullptr)));

template <class S>
constexpr std::size_t variant_count = std::variant_size_v<variant_base_t<S>>;
template <std::size_t I, class S>
using variant_alternative_t = std::variant_alternative_t<I, variant_base_t<S>>;

// A one-of type's value seen as its std::variant base.
template <class S>
const variant_base_t<S>& as_variant(const S& s) {
  return s;
}
template <class S>
variant_base_t<S>& as_variant(S& s) {
  return s;
}

// Calls f(field) for each field of a record description.
template <class D, class F>
constexpr void for_each_field(const D& d, F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, d.fields);
}

// Types with a custom byte-string wire form (pictures): they provide
//   std::vector<std::uint8_t> to_wire_bytes(const T&);
//   void from_wire_bytes(std::span<const std::uint8_t>, T& out);   // throws DecodeFailure
//   std::string debug_text(const T&);
template <class T>
concept BytesLike = requires(const T& t) {
  { to_wire_bytes(t) } -> std::same_as<std::vector<std::uint8_t>>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <class T>
concept Float = std::is_floating_point_v<T>;

}  // namespace quillet
