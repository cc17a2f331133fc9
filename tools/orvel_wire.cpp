// orvel-wire: encodes, decodes and explains the messages of a session with the service.
//
//   orvel-wire encode --role client|server   JSON envelope on stdin -> compact bytes as hex
//   orvel-wire decode --role client|server   hex on stdin -> JSON envelope
//   orvel-wire debug  --role client|server   hex on stdin -> debug text of the message
//   orvel-wire fingerprint                    the protocol fingerprint
//   orvel-wire schema N                       schema document N (1..6) exactly as hashed
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenmoor/fingerprint.hpp"
#include "fenmoor/protocol.hpp"
#include "quillet/debug.hpp"
#include "tracing/text.hpp"

namespace {

constexpr std::string_view usage =
    "usage: orvel-wire encode --role client|server   (JSON envelope on stdin, hex out)\n"
    "       orvel-wire decode --role client|server   (hex on stdin, JSON envelope out)\n"
    "       orvel-wire debug  --role client|server   (hex on stdin, debug text out)\n"
    "       orvel-wire fingerprint                    (protocol fingerprint)\n"
    "       orvel-wire schema N                       (schema document N, 1 to 6, as hashed)\n";

enum class Role { Client, Server };

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Hex digits, with any white space between them ignored (captured frames are often wrapped).
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return std::nullopt;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  if (pending >= 0) return std::nullopt;
  return out;
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

template <class Msg>
int run(std::string_view command) {
  std::string input = read_stdin();
  if (command == "encode") {
    auto message = quillet::from_json_text<Msg>(input);
    if (!message) return fail(message.error().to_string());
    auto bytes = quillet::to_bytes(*message, quillet::ContentType::Compact);
    if (!bytes) return fail(bytes.error().to_string());
    std::cout << tracing::text::to_hex(*bytes) << "\n";
    return 0;
  }
  auto bytes = from_hex(input);
  if (!bytes) return fail("input is not hexadecimal text");
  auto message = quillet::from_bytes<Msg>(*bytes, quillet::ContentType::Compact);
  if (!message) return fail(message.error().to_string());
  if (command == "decode") {
    auto json = quillet::to_bytes(*message, quillet::ContentType::Json);
    if (!json) return fail(json.error().to_string());
    std::cout << std::string(json->begin(), json->end()) << "\n";
  } else {
    std::cout << quillet::debug::to_string(*message) << "\n";
  }
  return 0;
}

// Document N of the six the fingerprint covers, written without a trailing newline so that
// the output compares byte for byte with the hashed text.
int print_schema(int argc, char** argv) {
  if (argc != 3) return fail(std::string(usage));
  std::string_view arg = argv[2];
  auto documents = fenmoor::protocol_schema_documents();
  if (arg.size() != 1 || arg[0] < '1' || arg[0] > '0' + static_cast<int>(documents.size()))
    return fail("schema number must be 1 to " + std::to_string(documents.size()));
  std::cout << documents[static_cast<std::size_t>(arg[0] - '1')];
  return 0;
}

std::optional<Role> parse_role(int argc, char** argv) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--role") continue;
    std::string_view value = argv[i + 1];
    if (value == "client") return Role::Client;
    if (value == "server") return Role::Server;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(std::string(usage));
  std::string_view command = argv[1];
  if (command == "encode" || command == "decode" || command == "debug") {
    auto role = parse_role(argc, argv);
    if (!role) return fail(std::string(usage));
    return *role == Role::Client ? run<fenmoor::ClientMessage>(command) : run<fenmoor::ServerMessage>(command);
  }
  if (command == "fingerprint" && argc == 2) {
    std::cout << fenmoor::protocol_fingerprint() << "\n";
    return 0;
  }
  if (command == "schema") return print_schema(argc, argv);
  if (command == "--help" || command == "-h") {
    std::cout << usage;
    return 0;
  }
  return fail(std::string(usage));
}
