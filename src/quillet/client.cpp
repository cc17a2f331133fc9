/*
 * Checks connection settings before any network work and formats values for the connection's log
 * lines. build() stops at the first bad header or an unparsable URL, and otherwise copies the
 * builder's settings into a Client, so the builder can be used again.
 */
#include "quillet/client.hpp"

#include <algorithm>

namespace quillet {

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  // RFC 9110 token characters.
  auto token_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
    return "header name \"" + std::string(name) + "\" is not an HTTP token";
  // The length 3 keeps NUL in the set. The error text leaves the value out, so a bearer token does
  // not end up in it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "the value of header \"" + std::string(name) + "\" holds CR, LF or NUL";
  return std::nullopt;
}

Result<Client, std::string> ClientBuilder::build() const {
  for (const auto& [name, value] : headers_)
    if (auto problem = header_problem(name, value)) return *problem;
  auto target = transport::parse_target(url_);
  if (auto* error = std::get_if<std::string>(&target)) return *error;
  Client client;
  client.url_ = url_;
  client.target_ = std::get<transport::Target>(std::move(target));
  client.headers_ = headers_;
  client.content_type_ = content_type_;
  client.deadline_ = deadline_;
  client.keepalive_ = keepalive_;
  client.close_timeout_ = close_timeout_;
  return client;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  std::string out = std::to_string(ms / 1000);
  if (auto rest = ms % 1000) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, giving "1050", then "050", trimmed
    // to "05" for "1.05 s".
    std::string fraction = std::to_string(1000 + rest).substr(1);  // three digits
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + " s";
}

std::string debug_bytes(std::string_view payload) {
  std::string out = "[";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ", ";
    // Without the cast, byte 255 would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  return out + "]";
}

}  // namespace quillet
