#include "providers/providers.hpp"

#include <array>
#include <cstddef>
#include <cstdio>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "tracing/text.hpp"

namespace providers {
namespace {

// ---- the table ----------------------------------------------------------------------------------

struct Row {
  std::string_view name;
  std::span<const std::string_view> schemes;  // canonical first
  std::string_view endpoint;
  std::string_view env_api_key;
  std::string_view env_url;
};

constexpr std::string_view anthropic_schemes[] = {"anthropic"};
constexpr std::string_view openai_schemes[] = {"openai", "oai"};
constexpr std::string_view legacy_openai_schemes[] = {"legacy-openai", "legacy-oai"};
constexpr std::string_view google_schemes[] = {"google"};

// Indexed by Providers. The legacy entry is the same provider as OpenAi, so it shares its variables.
constexpr std::array<Row, 4> rows{{
    {"anthropic", anthropic_schemes, "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY",
     "ANTHROPIC_PROVIDER_URL"},
    {"openai", openai_schemes, "https://api.openai.com/v1/responses", "OPENAI_API_KEY", "OPENAI_PROVIDER_URL"},
    {"legacy-openai", legacy_openai_schemes, "https://api.openai.com/v1/chat/completions", "OPENAI_API_KEY",
     "OPENAI_PROVIDER_URL"},
    {"google", google_schemes, "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
     "GOOGLE_API_KEY", "GOOGLE_PROVIDER_URL"},
}};

constexpr std::array<Providers, 4> all_providers{Providers::Anthropic, Providers::OpenAi, Providers::LegacyOpenAi,
                                                 Providers::Google};

const Row& row_of(Providers provider) { return rows[static_cast<std::size_t>(provider)]; }

class TableEntry final : public ProviderInfo {
 public:
  explicit TableEntry(const Row& row) : row_(row) {}

  std::string_view provider_name() const override { return row_.name; }
  std::span<const std::string_view> scheme() const override { return row_.schemes; }
  // The endpoints are constants of the table above, so parsing them cannot fail.
  boost::urls::url url() const override { return boost::urls::url(boost::urls::parse_uri(row_.endpoint).value()); }
  std::string_view env_api_key() const override { return row_.env_api_key; }
  std::string_view env_url() const override { return row_.env_url; }

 private:
  const Row& row_;
};

std::optional<Providers> provider_of_scheme(std::string_view scheme) {
  for (Providers provider : all_providers)
    for (std::string_view accepted : row_of(provider).schemes)
      if (accepted == scheme) return provider;
  return std::nullopt;
}

// ---- URI reading --------------------------------------------------------------------------------
// Model URIs are read the way a browser-style (WHATWG) URL parser reads them, with Boost.URL doing
// the grammar. The provider schemes are not "special" schemes to such a parser, which has three
// consequences: the host is kept as written (no lower-casing, no IPv4 rewriting), non-ASCII
// characters are percent-encoded instead of rejected, and only "//" right after the scheme starts
// an authority.

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// WHATWG parsers drop leading and trailing C0 controls and spaces, and every tab and newline.
std::string without_ignored_characters(std::string_view uri) {
  while (!uri.empty() && is_c0_control_or_space(uri.front())) uri.remove_prefix(1);
  while (!uri.empty() && is_c0_control_or_space(uri.back())) uri.remove_suffix(1);
  std::string kept;
  kept.reserve(uri.size());
  for (char c : uri)
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  return kept;
}

// "scheme://authority" with the path, query and fragment cut off (they play no part, and a WHATWG
// parser accepts characters there that Boost.URL would reject) and non-ASCII bytes
// percent-encoded. Nothing when the URI has no authority.
std::optional<std::string> scheme_and_authority(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return std::nullopt;
  auto authority_start = colon + 3;
  auto authority_end = uri.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = uri.size();

  std::string text(uri.substr(0, authority_start));
  for (char c : uri.substr(authority_start, authority_end - authority_start)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      text.append(escaped, 3);
    }
  }
  return text;
}

// A WHATWG parser rejects ports above 65535; Boost.URL accepts any run of digits.
bool port_in_range(std::string_view digits) {
  unsigned long value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The WHATWG serialisation: lower-case hex pieces without leading zeros, the first longest run of
// two or more zero pieces written "::", and no dotted tail for IPv4-mapped addresses.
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

// The host as the model name; nothing when there is none.
std::optional<std::string> host_text(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      if (url.encoded_host().empty()) return std::nullopt;
      return std::string(url.encoded_host());
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return "[" + ipv6_text(url.host_ipv6_address()) + "]";
    case boost::urls::host_type::ipvfuture:  // "[v1.x]" is no IPv6 address to a WHATWG parser
    case boost::urls::host_type::none:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const ProviderInfo> info(Providers provider) {
  static const std::array<std::shared_ptr<const ProviderInfo>, 4> entries{
      std::make_shared<const TableEntry>(rows[0]), std::make_shared<const TableEntry>(rows[1]),
      std::make_shared<const TableEntry>(rows[2]), std::make_shared<const TableEntry>(rows[3])};
  return entries[static_cast<std::size_t>(provider)];
}

std::optional<std::pair<Providers, std::string>> try_from_uri(std::string_view uri) {
  auto prefix = scheme_and_authority(without_ignored_characters(uri));
  if (!prefix) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*prefix);
  // Boost.URL lets what follows a port or an IPv6 literal spill into the path; the cut above left
  // no path, so a path here is an authority it did not read completely.
  if (!parsed || !parsed->encoded_path().empty()) return std::nullopt;
  if (parsed->has_port() && !port_in_range(parsed->port())) return std::nullopt;
  auto model = host_text(*parsed);
  if (!model) return std::nullopt;
  auto provider = provider_of_scheme(tracing::text::to_lower(parsed->scheme()));
  if (!provider) return std::nullopt;
  return std::pair{*provider, std::move(*model)};
}

std::optional<std::pair<std::shared_ptr<const ProviderInfo>, std::string>> try_info_from_uri(std::string_view uri) {
  auto found = try_from_uri(uri);
  if (!found) return std::nullopt;
  return std::pair{info(found->first), std::move(found->second)};
}

std::optional<std::string> or_env(std::optional<std::string> value, std::string_view variable) {
  // A name that cannot be an environment variable's is never set.
  std::optional<std::string> from_environment;
  if (!variable.empty() && variable.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos)
    from_environment = tracing::text::environment(std::string(variable).c_str());
  if (value) return value;
  return from_environment;
}

}  // namespace providers
