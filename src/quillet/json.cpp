#include "quillet/json.hpp"

#include <cstdio>

#include "basics/hex.hpp"
#include "basics/uuid_text.hpp"

namespace quillet::json {

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escaping
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        basics::append_hex(out, c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_uuid(std::string& out, const Uuid& id) {
  out.push_back('"');
  basics::append_uuid(out, id);
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      encode(out, v.get<double>());
      break;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      encode(out, static_cast<const std::vector<std::uint8_t>&>(v.get_binary()));
      break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      // nlohmann keeps object keys sorted, as the service's reader does.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

void fail(std::string message) { throw JsonFailure(std::move(message)); }

std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      std::string text = "floating point `";
      append_json_number(text, v.get<double>());
      return text + "`";
    }
    case Value::value_t::string: {
      std::string text = "string ";
      append_string(text, v.get_ref<const std::string&>());
      return text;
    }
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::discarded:
      break;
  }
  return "value";
}

void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

Uuid parse_uuid(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a UUID string");
  const auto& text = v.get_ref<const std::string&>();
  auto id = basics::parse_uuid(text);
  if (!id) fail("UUID parsing failed: " + basics::uuid_problem(text));
  return *id;
}

std::vector<std::uint8_t> read_bytes(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return {s.begin(), s.end()};
  }
  std::vector<std::uint8_t> bytes;
  decode(v, bytes);
  return bytes;
}

Value parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    std::string message = e.what();
    if (auto close = message.find("] "); message.starts_with("[json.exception.") && close != std::string::npos)
      message.erase(0, close + 2);
    fail(message);
  }
}

}  // namespace quillet::json
