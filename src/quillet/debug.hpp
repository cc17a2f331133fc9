// Debug text of wire values, used in log lines and error messages:
//   Forward { model_tag: "m", tokens: [1, 2], adapter_idx: Some(-1) }
//   Signals(DeallocAll), ThreadWithToolsRequest(RecipeChatRequest { .. }), None, (1, [0.5])
// A type may provide `std::string custom_debug_text(const T&)` (found by argument-dependent
// lookup) to print differently, as the short number lists do; a field marked `redacted()`
// prints a placeholder instead of its value.
#pragma once

#include <string>
#include <string_view>

#include "basics/uuid_text.hpp"
#include "quillet/describe.hpp"
#include "quillet/float_text.hpp"
#include "quillet/json.hpp"

namespace quillet::debug {

// Text in double quotes with quotation marks, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text);

inline constexpr std::string_view redacted_placeholder = "<redacted>";

// Tested first in `append`, so a custom text wins even over a wire description or a built-in form.
template <class T>
concept CustomDebug = requires(const T& t) {
  { custom_debug_text(t) } -> std::convertible_to<std::string>;
};

// Declared ahead because the helpers below and `append` call each other; argument-dependent lookup
// alone would not find it for types such as std::string.
template <class T>
void append(std::string& out, const T& value);

// The caller passes the name, so an anonymous record can print under its variant's name. Only
// `secret` is consulted here, so fields marked `skipped` are printed too.
template <class T>
void append_fields(std::string& out, std::string_view name, const T& value) {
  out += name;
  bool first = true;
  for_each_field(description_of<T>(), [&](const auto& f) {
    out += first ? " { " : ", ";
    first = false;
    out += f.name;
    out += ": ";
    using M = typename std::decay_t<decltype(f)>::value_type;
    if (f.secret) {
      // A secret optional still shows whether it is set: None, or Some(<redacted>). The value
      // itself never reaches `out`.
      if constexpr (is_optional<M>::value) {
        if (!f.get(value)) {
          out += "None";
          // Leaves only the lambda; the walk goes on with the next field.
          return;
        }
        out += "Some(";
        out += redacted_placeholder;
        out += ")";
      } else {
        out += redacted_placeholder;
      }
      return;
    }
    append(out, f.get(value));
  });
  // `first` is still true when the record has no fields, so no brace was opened and the bare name
  // stands alone.
  if (!first) out += " }";
}

template <class Seq>
void append_list(std::string& out, const Seq& values, char open, char close) {
  out.push_back(open);
  bool first = true;
  for (const auto& e : values) {
    if (!first) out += ", ";
    first = false;
    append(out, e);
  }
  out.push_back(close);
}

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (CustomDebug<T>) {
    out += custom_debug_text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Integer<T>) {
    // An 8-bit integer is promoted to int here, so it prints as a number and not as a character.
    out += std::to_string(value);
  } else if constexpr (Float<T>) {
    append_debug_number(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    basics::append_uuid(out, value);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out += value.dump();
  } else if constexpr (std::is_same_v<T, Unit>) {
    out += "()";
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      out += "Some(";
      append(out, *value);
      out += ")";
    } else {
      out += "None";
    }
  } else if constexpr (is_vector<T>::value) {
    append_list(out, value, '[', ']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    // Entries come in iteration order: sorted by key for std::map, by insertion for OrderedMap.
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, k);
      out += ": ";
      append(out, v);
    }
    out.push_back('}');
  } else if constexpr (is_pair<T>::value) {
    out.push_back('(');
    append(out, value.first);
    out += ", ";
    append(out, value.second);
    out.push_back(')');
  } else if constexpr (RecordType<T>) {
    append_fields(out, description_of<T>().name, value);
  } else if constexpr (NewtypeType<T>) {
    constexpr auto d = description_of<T>();
    out += d.name;
    out.push_back('(');
    append(out, value.*(d.member));
    out.push_back(')');
  } else if constexpr (OneOfType<T>) {
    constexpr auto d = description_of<T>();
    // The variant's index picks the name, so the described names must follow the order of the
    // alternatives.
    std::string_view name = d.variants[value.index()];
    std::visit(
        [&](const auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, Unit>) {
            out += name;
          } else if constexpr (RecordType<P>) {
            // An anonymous payload prints inline, as in `Name { a: 1 }`. A named one keeps its own
            // name inside parentheses: a ClientMessage request with id 7 starts
            // `Request(BodyWithId { id: 7, body: `.
            if (description_of<P>().anonymous()) {
              append_fields(out, name, payload);
              return;
            }
            out += name;
            out.push_back('(');
            append(out, payload);
            out.push_back(')');
          } else {
            out += name;
            out.push_back('(');
            append(out, payload);
            out.push_back(')');
          }
        },
        as_variant(value));
  } else if constexpr (UnitEnumType<T>) {
    // The enumerator is used as an array index without a bounds check, so its value must lie
    // between 0 and the number of names minus one.
    out += description_of<T>().variants[static_cast<std::size_t>(value)];
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated, turning an
    // unsupported type into a compile error.
    static_assert(sizeof(T) == 0, "type has no debug text");
  }
}

template <class T>
std::string to_string(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace quillet::debug
