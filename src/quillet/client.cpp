#include "quillet/client.hpp"

namespace quillet {

Result<Client, std::string> ClientBuilder::build() const {
  auto target = transport::parse_target(url_);
  if (auto* error = std::get_if<std::string>(&target)) return *error;
  Client client;
  client.url_ = url_;
  client.target_ = std::get<transport::Target>(std::move(target));
  client.headers_ = headers_;
  client.content_type_ = content_type_;
  return client;
}

std::string debug_bytes(std::string_view payload) {
  std::string out = "[";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  return out + "]";
}

}  // namespace quillet
