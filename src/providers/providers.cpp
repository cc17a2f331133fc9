/*
 * Turns a model URI into a provider and a model name, using one constant table of providers. The
 * URI is split by read_model_uri, its scheme is looked up across the rows, and the enumerator
 * found then indexes both the table and the shared descriptions that info() hands out. Those
 * descriptions are built once and only refer to their rows. or_env works apart from the table,
 * settling a setting between a given value and an environment variable.
 */
#include "providers/providers.hpp"

#include <array>
#include <cstddef>

#include <boost/url/parse.hpp>

#include "providers/model_uri.hpp"
#include "tracing/text.hpp"

namespace providers {
namespace {

// ---- the table ----------------------------------------------------------------------------------

struct Row {
  std::string_view name;
  // A view, so the array behind it must outlive the row; the arrays below have static storage.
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

// Schemes are searched in this order, and a provider left out here would never be found by its
// scheme.
constexpr std::array<Providers, 4> all_providers{Providers::Anthropic, Providers::OpenAi, Providers::LegacyOpenAi,
                                                 Providers::Google};

// The enumerator's value is used as the index, unchecked, so the rows must keep the order of
// Providers.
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

}  // namespace

std::shared_ptr<const ProviderInfo> info(Providers provider) {
  // Built on the first call, once even if several threads arrive together; later calls copy a
  // pointer.
  static const std::array<std::shared_ptr<const ProviderInfo>, 4> entries{
      std::make_shared<const TableEntry>(rows[0]), std::make_shared<const TableEntry>(rows[1]),
      std::make_shared<const TableEntry>(rows[2]), std::make_shared<const TableEntry>(rows[3])};
  return entries[static_cast<std::size_t>(provider)];
}

// The provider schemes are not special to the URL parser: the host is kept as written (no
// lower-casing, no IPv4 rewriting), what is not ASCII percent-encoded.
std::optional<std::pair<Providers, std::string>> try_from_uri(std::string_view uri) {
  auto parsed = read_model_uri(uri);
  // The host is the model name, so a URI with a missing or empty one names no model.
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  auto provider = provider_of_scheme(parsed->scheme);
  if (!provider) return std::nullopt;
  return std::pair{*provider, std::move(*parsed->host)};
}

std::optional<std::pair<std::shared_ptr<const ProviderInfo>, std::string>> try_info_from_uri(std::string_view uri) {
  auto found = try_from_uri(uri);
  if (!found) return std::nullopt;
  return std::pair{info(found->first), std::move(found->second)};
}

std::optional<std::string> or_env(std::optional<std::string> value, std::string_view variable) {
  // A name that cannot be an environment variable's is never set.
  std::optional<std::string> from_environment;
  // The explicit length 2 keeps NUL in the searched set. A name with an inner NUL would be cut
  // short by c_str() below and could read a different variable.
  if (!variable.empty() && variable.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos)
    from_environment = tracing::text::environment(std::string(variable).c_str());
  if (value) return value;
  return from_environment;
}

}  // namespace providers
