// The URL reading of model URIs: the steps of the WHATWG URL parser that decide whether an
// absolute URL parses and what its host is. Paths and fragments cannot make a URL fail, so they
// are only skipped. Domains go through ICU's UTS #46 processing with the URL standard's options;
// IPv6 literals through Boost.URL's grammar, which accepts the same forms.
#include "providers/model_uri.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

namespace providers {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Leading and trailing C0 controls and spaces go, and every tab and newline.
std::string without_ignored_characters(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  return kept;
}

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The code points no host may hold (and a domain holds none of these nor '%', DEL or a C0 control).
bool forbidden_in_host(char c) {
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18).find(c) != std::string_view::npos;
}
bool forbidden_in_domain(char c) {
  auto byte = static_cast<unsigned char>(c);
  return forbidden_in_host(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// ---- IPv6 -----------------------------------------------------------------------------------------

// Lower-case hex pieces without leading zeros, the first longest run of two or more zero pieces
// written "::", and no dotted tail for IPv4-mapped addresses.
std::string ipv6_text(const boost::urls::ipv6_address& address) {
  auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];

  std::size_t run_start = pieces.size(), run_length = 1;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i;
    while (j < pieces.size() && pieces[j] == 0) ++j;
    if (j - i > run_length) run_start = i, run_length = j - i;
    i = j == i ? i + 1 : j;
  }

  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == run_start) {
      text += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char hex[8];
    int length = std::snprintf(hex, sizeof hex, "%x", pieces[i]);
    text.append(hex, static_cast<std::size_t>(length));
    if (i + 1 < pieces.size()) text.push_back(':');
  }
  return text;
}

// ---- IPv4 -----------------------------------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Whether the last label (the one before a final dot, if any) is a number: decimal digits, or
// "0x" and hex digits. Such a host must then be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto labels = split_dots(domain);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x')
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal; nothing when it is none of them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large whatever follows
  }
  return value;
}

std::optional<std::string> ipv4_host(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- hosts ----------------------------------------------------------------------------------------

// UTS #46 ToASCII as the URL standard asks for it: non-transitional, bidi and joiner checks on,
// the STD3 rules, the hyphen checks and the DNS length limits off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length == 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// The host parser; nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + ipv6_text(*address) + "]";
  }
  if (!special) {  // an opaque host: as written, what is not printable ASCII percent-encoded
    std::string out;
    for (char c : input) {
      if (forbidden_in_host(c)) return std::nullopt;
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7E) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        out.append(escaped, 3);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decoded(input));
  if (!ascii || std::any_of(ascii->begin(), ascii->end(), forbidden_in_domain)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// The authority after "//" (userinfo, host, port), up to where it ends; nothing on failure.
std::optional<std::string> authority_host(std::string_view authority, bool special) {
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    std::size_t digits = port.find_first_not_of('0');  // leading zeros are allowed
    if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoul(std::string(port)) > 65535))
      return std::nullopt;
  }
  if (special && host.empty()) return std::nullopt;
  return parse_host(host, special);
}

}  // namespace

std::optional<ModelUri> read_model_uri(std::string_view text) {
  std::string input = without_ignored_characters(text);
  std::string_view rest = input;
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  auto scheme_end = rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme_end == std::string_view::npos || rest[scheme_end] != ':') return std::nullopt;
  ModelUri uri;
  for (char c : rest.substr(0, scheme_end)) uri.scheme.push_back(lower(c));
  rest.remove_prefix(scheme_end + 1);

  bool special = is_special(uri.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  auto authority_end = [&](std::string_view from) {
    std::size_t end = 0;
    while (end < from.size() && !is_slash(from[end]) && from[end] != '?' && from[end] != '#') ++end;
    return end;
  };
  auto take_authority = [&](std::string_view& from) {
    std::size_t end = authority_end(from);
    std::string_view authority = from.substr(0, end);
    from.remove_prefix(end);
    return authority;
  };

  if (uri.scheme == "file") {
    // "file://HOST/...", or no host at all; a drive letter where the host would be is a path.
    uri.host = "";
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::string_view host = take_authority(rest);
      bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
      if (!drive && !host.empty()) {
        auto parsed = parse_host(host, true);
        if (!parsed) return std::nullopt;
        uri.host = *parsed == "localhost" ? "" : *parsed;
      }
    }
  } else if (special) {
    // Any number of slashes (or none) before the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    auto host = authority_host(take_authority(rest), true);
    if (!host) return std::nullopt;
    uri.host = std::move(*host);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto host = authority_host(take_authority(rest), false);
    if (!host) return std::nullopt;
    uri.host = std::move(*host);
  }

  rest = rest.substr(0, rest.find('#'));
  if (auto question = rest.find('?'); question != std::string_view::npos) uri.query = std::string(rest.substr(question + 1));
  return uri;
}

std::optional<std::string> form_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq)), value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (percent_decoded(name) == key) found = percent_decoded(value);
  }
  return found;
}

}  // namespace providers
