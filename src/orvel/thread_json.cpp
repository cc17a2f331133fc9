// The thread JSON. Writing uses the wire JSON writer. Reading has its own reader on the JSON
// scanner: the wire reader parses into a document first and so cannot say where in the text a
// problem lies, while a recipe author fixing a stored thread needs exactly that. The reader
// walks the wire descriptions of the thread's types as the service's derived readers do: the
// same texts accepted, the same failures, raised at the same places.
#include "orvel/thread_json.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "basics/uuid_text.hpp"
#include "orvel/json_scanner.hpp"
#include "quillet/errors.hpp"
#include "quillet/json.hpp"

namespace orvel {
namespace {

using quillet::Uuid;

using json_scan::Failure;
using json_scan::invalid_length;
using json_scan::invalid_type;
using json_scan::Number;
using json_scan::Scanner;
using json_scan::unplaced;

// ---- failures -----------------------------------------------------------------------------------

template <std::size_t N>
Failure unknown_variant(std::string_view name, const std::array<std::string_view, N>& variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected ";
  if constexpr (N == 1) {
    text += "`" + std::string(variants[0]) + "`";
  } else if constexpr (N == 2) {
    text += "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < N; ++i) text += (i ? ", `" : "`") + std::string(variants[i]) + "`";
  }
  return unplaced(std::move(text));
}

// What a picture decoder said, without the compact codec's heading, which means nothing in JSON.
std::string decoding_problem(const quillet::DecodeFailure& failure) {
  std::string text = failure.what();
  if (const auto* compact = dynamic_cast<const quillet::CompactFailure*>(&failure)) {
    std::string heading = std::string(quillet::describe(compact->kind)) + ": ";
    if (text.starts_with(heading)) text.erase(0, heading.size());
  }
  return text;
}

// ---- UUID text ----------------------------------------------------------------------------------

Uuid uuid_from_text(std::string text) {
  auto id = basics::parse_uuid(text);
  if (!id) throw unplaced("UUID parsing failed: " + basics::uuid_problem(text));
  return *id;
}

// ---- numbers ------------------------------------------------------------------------------------

template <class T>
constexpr std::string_view number_type_name() {
  if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else return quillet::json::integer_name<T>();
}

// The number as a T, refused as the target type's reader refuses it.
template <class T>
T number_as(const Number& n) {
  if constexpr (quillet::Float<T>) {
    switch (n.kind) {
      case Number::Kind::Unsigned: return static_cast<T>(n.unsigned_value);
      case Number::Kind::Signed: return static_cast<T>(n.signed_value);
      case Number::Kind::Floating: return static_cast<T>(n.float_value);
    }
    return T{};
  } else {
    constexpr auto name = number_type_name<T>();
    if (n.kind == Number::Kind::Floating) throw invalid_type(json_scan::describe(n), name);
    bool fits = n.kind == Number::Kind::Unsigned
                    ? n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : std::in_range<T>(n.signed_value);
    if (!fits) throw unplaced("invalid value: " + json_scan::describe(n) + ", expected " + std::string(name));
    return n.kind == Number::Kind::Unsigned ? static_cast<T>(n.unsigned_value) : static_cast<T>(n.signed_value);
  }
}

// ---- the reader ---------------------------------------------------------------------------------

class Reader : public Scanner {
 public:
  using Scanner::Scanner;

  // Reads one T where the reader stands.
  template <class T>
  void read(T& out);

 private:
  template <class Visit>
  auto read_string_value(std::string_view expected, Visit visit);
  template <class T>
  T read_number();
  template <class T>
  void read_option(std::optional<T>& out);
  template <class Body>
  void read_list(std::string_view expected, Body&& body);
  template <class T>
  void read_vector(std::vector<T>& out);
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

// ---- typed values

template <class Visit>
auto Reader::read_string_value(std::string_view expected, Visit visit) {
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
  if (c != '"') throw wrong_value(expected);
  eat();
  std::string text = read_string_body(true);
  return placed([&] { return visit(std::move(text)); });
}

template <class T>
T Reader::read_number() {
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
  constexpr bool single_precision = std::is_same_v<T, float>;
  Number n;
  if (c == '-') {
    eat();
    n = read_number_after_sign(false, single_precision);
  } else if (c >= '0' && c <= '9') {
    n = read_number_after_sign(true, single_precision);
  } else {
    throw wrong_value(number_type_name<T>());
  }
  return placed([&] { return number_as<T>(n); });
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

template <class Body>
void Reader::read_list(std::string_view expected, Body&& body) {
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
  if (c != '[') throw wrong_value(expected);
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
    if (!list.next()) throw invalid_length(0, expected);
    read(out.first);
    if (!list.next()) throw invalid_length(1, expected);
    read(out.second);
  });
}

// Pictures travel as their encoded bytes: a list of numbers, or a string of bytes.
template <class T>
void Reader::read_bytes(T& out) {
  std::vector<std::uint8_t> bytes;
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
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
  } catch (const quillet::DecodeFailure& e) {
    throw unplaced(decoding_problem(e));
  }
}

void Reader::read_unit() {
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
  if (c != 'n') throw wrong_value("unit");
  eat();
  read_ident("ull");
}

template <class T>
void Reader::read_record(T& out) {
  constexpr auto d = quillet::description_of<T>();
  int c = skip_whitespace();
  if (c < 0) throw peek_error(json_scan::eof_in_value);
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

// The list form of a record: its fields in declaration order.
template <class T>
void Reader::read_fields_in_order(Sequence& list, T& out) {
  constexpr auto d = quillet::description_of<T>();
  std::size_t count = 0;
  quillet::for_each_field(d, [&](const auto& f) { count += f.skipped ? 0 : 1; });
  std::string expected = "struct " + std::string(d.name) + " with " + std::to_string(count) +
                         (count == 1 ? " element" : " elements");
  std::size_t index = 0;
  quillet::for_each_field(d, [&](const auto& f) {
    if (f.skipped) return;
    if (list.next()) {
      read(f.get(out));
    } else if (!f.has_default) {
      throw invalid_length(index, expected);
    }
    ++index;
  });
}

// The object form of a record: known keys once each, unknown keys skipped, then every field
// that is neither present, optional nor defaulted is missing.
template <class T>
void Reader::read_fields_by_name(Map& map, T& out) {
  constexpr auto d = quillet::description_of<T>();
  constexpr std::size_t field_count = std::tuple_size_v<decltype(d.fields)>;
  std::array<bool, field_count> seen{};
  while (std::optional<std::string> key = map.next_key()) {
    bool known = false;
    std::size_t index = 0;
    quillet::for_each_field(d, [&](const auto& f) {
      std::size_t position = index++;
      if (known || f.skipped || f.name != *key) return;
      known = true;
      if (seen[position]) throw unplaced("duplicate field `" + std::string(f.name) + "`");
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
  quillet::for_each_field(d, [&](const auto& f) {
    std::size_t position = index++;
    if (seen[position] || f.skipped || f.has_default) return;
    using M = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (quillet::is_optional<M>::value)
      f.get(out).reset();
    else
      throw unplaced("missing field `" + std::string(f.name) + "`");
  });
}

template <std::size_t N>
std::size_t Reader::read_variant_name(const std::array<std::string_view, N>& variants) {
  return read_string_value("variant identifier", [&](std::string name) -> std::size_t {
    for (std::size_t i = 0; i < N; ++i)
      if (variants[i] == name) return i;
    throw unknown_variant(name, variants);
  });
}

// Variant I of `out` when it is the one named; `tagged`: written as {"Name": payload}, else
// as the bare name, which only a variant without payload may be.
template <class S, std::size_t I>
void Reader::read_payload(S& out, std::size_t index, bool tagged) {
  if (index != I) return;
  using A = quillet::variant_alternative_t<I, S>;
  A& payload = quillet::as_variant(out).template emplace<I>();
  if constexpr (std::is_same_v<A, quillet::Unit>) {
    if (tagged) read_unit();
  } else {
    if (!tagged) {
      if constexpr (quillet::RecordType<A>)
        throw invalid_type("unit variant", "struct variant");
      else
        throw invalid_type("unit variant", "newtype variant");
    }
    read(payload);
  }
}

template <class T>
void Reader::read_enum(T& out) {
  constexpr auto d = quillet::description_of<T>();
  auto read_value = [&](std::size_t index, bool tagged) {
    if constexpr (quillet::UnitEnumType<T>) {
      if (tagged) read_unit();
      out = static_cast<T>(index);
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_payload<T, I>(out, index, tagged), ...);
      }(std::make_index_sequence<quillet::variant_count<T>>{});
    }
  };
  int c = skip_whitespace();
  if (c == '{') {
    eat();
    std::size_t index = read_variant_name(d.variants);
    read_colon();
    read_value(index, true);
    c = skip_whitespace();
    if (c == '}') return eat();
    throw error(c >= 0 ? json_scan::expected_value : json_scan::eof_in_object);
  }
  if (c == '"') return read_value(read_variant_name(d.variants), false);
  throw peek_error(c >= 0 ? json_scan::expected_value : json_scan::eof_in_value);
}

template <class T>
void Reader::read(T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = read_string_value("a string", [](std::string text) { return text; });
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out = read_string_value("a UUID string", uuid_from_text);
  } else if constexpr (quillet::Float<T> || quillet::Integer<T>) {
    out = read_number<T>();
  } else if constexpr (quillet::is_optional<T>::value) {
    read_option(out);
  } else if constexpr (quillet::BytesLike<T>) {
    read_bytes(out);
  } else if constexpr (quillet::is_vector<T>::value) {
    read_vector(out);
  } else if constexpr (quillet::is_pair<T>::value) {
    read_pair(out);
  } else if constexpr (quillet::RecordType<T>) {
    read_record(out);
  } else if constexpr (quillet::OneOfType<T> || quillet::UnitEnumType<T>) {
    read_enum(out);
  } else {
    static_assert(sizeof(T) == 0, "the thread reader has no rule for this type");
  }
}

}  // namespace

RecipeResult<std::string> thread_to_json(const StringThreadValue& thread) {
  try {
    return quillet::json::to_string(thread);
  } catch (const std::exception& e) {  // a picture QOI cannot hold
    return RecipeError::json(e.what());
  }
}

RecipeResult<StringThreadValue> thread_from_json(std::string_view text) {
  Reader reader(text);
  StringThreadValue thread;
  try {
    reader.read(thread);
    reader.expect_end();
  } catch (const Failure& failure) {
    return RecipeError::json(failure.to_string());
  }
  return thread;
}

}  // namespace orvel
