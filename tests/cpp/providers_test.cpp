// The outside-provider table: recognising model URIs, the providers' settings, and the API key
// taken from the caller or the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/providers.hpp"
#include "test_util.hpp"

using test::EnvGuard;

namespace {

using providers::Providers;

struct UriCase {
  std::string_view uri;
  std::optional<Providers> provider;  // none: the URI names no outside model
  std::string_view model;
};

const UriCase uri_cases[] = {
    // every accepted scheme
    {"anthropic://claude-sonnet", Providers::Anthropic, "claude-sonnet"},
    {"openai://gpt-4o", Providers::OpenAi, "gpt-4o"},
    {"oai://gpt-4o", Providers::OpenAi, "gpt-4o"},
    {"legacy-openai://gpt-3.5-turbo", Providers::LegacyOpenAi, "gpt-3.5-turbo"},
    {"legacy-oai://gpt-3.5-turbo", Providers::LegacyOpenAi, "gpt-3.5-turbo"},
    {"google://gemini-2.0-flash", Providers::Google, "gemini-2.0-flash"},
    // schemes are compared lower-cased; the host of these non-special schemes keeps its case
    {"OAI://gpt-4o", Providers::OpenAi, "gpt-4o"},
    {"Legacy-OAI://m", Providers::LegacyOpenAi, "m"},
    {"anthropic://Claude-Sonnet", Providers::Anthropic, "Claude-Sonnet"},
    // user, port, path, query and fragment play no part
    {"oai://gpt-4o:8443", Providers::OpenAi, "gpt-4o"},
    {"oai://gpt-4o:", Providers::OpenAi, "gpt-4o"},
    {"oai://key:secret@gpt-4o:8443/v1/models?temperature=0.5#top", Providers::OpenAi, "gpt-4o"},
    {"oai://gpt-4o/a path with spaces?q=\"x\"", Providers::OpenAi, "gpt-4o"},
    {"google://gemini?x=1", Providers::Google, "gemini"},
    {"google://gemini#f", Providers::Google, "gemini"},
    // addresses: IPv4 dotted, IPv6 in brackets, compressed the WHATWG way
    {"oai://127.0.0.1", Providers::OpenAi, "127.0.0.1"},
    {"oai://[::1]:8080/x", Providers::OpenAi, "[::1]"},
    {"oai://[0:0:0:0:0:0:0:1]", Providers::OpenAi, "[::1]"},
    {"oai://[2001:DB8:0:0:1:0:0:1]", Providers::OpenAi, "[2001:db8::1:0:0:1]"},
    {"oai://[1:0:1:1:1:1:1:1]", Providers::OpenAi, "[1:0:1:1:1:1:1:1]"},
    {"oai://[1:0:0:0:0:0:0:0]", Providers::OpenAi, "[1::]"},
    {"oai://[::ffff:1.2.3.4]", Providers::OpenAi, "[::ffff:102:304]"},
    // what a WHATWG parser removes or percent-encodes before reading
    {"  oai://gpt-4o\n", Providers::OpenAi, "gpt-4o"},
    {"oai://gpt\t-4\no", Providers::OpenAi, "gpt-4o"},
    {"oai://mod\xC3\xA8le", Providers::OpenAi, "mod%C3%A8le"},
    {"oai://gpt%2D4o", Providers::OpenAi, "gpt%2D4o"},
    // not an outside model
    {"gpt-4o", std::nullopt, ""},
    {"", std::nullopt, ""},
    {"http://gpt-4o", std::nullopt, ""},
    {"https://api.openai.com/v1/responses", std::nullopt, ""},
    {"oaix://gpt-4o", std::nullopt, ""},
    {"open-ai://gpt-4o", std::nullopt, ""},
    {"://gpt-4o", std::nullopt, ""},
    {"1oai://gpt-4o", std::nullopt, ""},
    {"oai:gpt-4o", std::nullopt, ""},
    {"oai:/gpt-4o", std::nullopt, ""},
    {"oai://", std::nullopt, ""},
    {"oai:///gpt-4o", std::nullopt, ""},
    {"oai://key@", std::nullopt, ""},
    {"oai://:8080", std::nullopt, ""},
    {"oai://gpt-4o:65536", std::nullopt, ""},
    {"oai://gpt-4o:http", std::nullopt, ""},
    {"oai://gpt-4o:1:2", std::nullopt, ""},
    {"oai://[::1]x", std::nullopt, ""},
    {"oai://gpt 4o", std::nullopt, ""},
    {"oai://[v1.x]", std::nullopt, ""},
    {"oai://[::1", std::nullopt, ""},
};

TEST(ProvidersUri, RecognisesProviderAndModel) {
  for (const auto& c : uri_cases) {
    SCOPED_TRACE(std::string(c.uri));
    auto found = providers::try_from_uri(c.uri);
    if (!c.provider) {
      EXPECT_FALSE(found.has_value()) << "model " << found->second;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, *c.provider);
    EXPECT_EQ(found->second, c.model);
  }
}

TEST(ProvidersUri, InfoIsTheSharedEntryOfTheProvider) {
  for (const auto& c : uri_cases) {
    SCOPED_TRACE(std::string(c.uri));
    auto found = providers::try_info_from_uri(c.uri);
    ASSERT_EQ(found.has_value(), c.provider.has_value());
    if (!found) continue;
    EXPECT_EQ(found->first, providers::info(*c.provider));
    EXPECT_EQ(found->second, c.model);
  }
  auto legacy = providers::try_info_from_uri("legacy-oai://gpt-3.5-turbo");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->first->provider_name(), "legacy-openai");
  EXPECT_EQ(legacy->first->env_api_key(), "OPENAI_API_KEY");
}

struct ProviderRow {
  Providers provider;
  std::string_view name;
  std::vector<std::string_view> schemes;
  std::string_view host;
  std::string_view path;
  std::string_view env_api_key;
  std::string_view env_url;
};

TEST(ProvidersTable, SettingsOfEveryProvider) {
  const ProviderRow rows[] = {
      {Providers::Anthropic, "anthropic", {"anthropic"}, "api.anthropic.com", "/v1/messages", "ANTHROPIC_API_KEY",
       "ANTHROPIC_PROVIDER_URL"},
      {Providers::OpenAi, "openai", {"openai", "oai"}, "api.openai.com", "/v1/responses", "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL"},
      {Providers::LegacyOpenAi, "legacy-openai", {"legacy-openai", "legacy-oai"}, "api.openai.com",
       "/v1/chat/completions", "OPENAI_API_KEY", "OPENAI_PROVIDER_URL"},
      {Providers::Google, "google", {"google"}, "generativelanguage.googleapis.com",
       "/v1beta/openai/chat/completions", "GOOGLE_API_KEY", "GOOGLE_PROVIDER_URL"},
  };
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    const auto& row = rows[index];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(static_cast<std::size_t>(row.provider), index);
    auto info = providers::info(row.provider);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, providers::info(row.provider));
    EXPECT_EQ(info->provider_name(), row.name);
    EXPECT_EQ(std::vector<std::string_view>(info->scheme().begin(), info->scheme().end()), row.schemes);
    auto url = info->url();
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), row.host);
    EXPECT_FALSE(url.has_port());
    EXPECT_EQ(url.path(), row.path);
    EXPECT_FALSE(url.has_query());
    EXPECT_EQ(info->env_api_key(), row.env_api_key);
    EXPECT_EQ(info->env_url(), row.env_url);
    // Every accepted scheme leads back to this provider.
    for (std::string_view scheme : row.schemes)
      EXPECT_EQ(providers::try_from_uri(std::string(scheme) + "://m").value().first, row.provider) << scheme;
  }
}

TEST(ProvidersEnvironment, OrEnvPrefersTheGivenValue) {
  constexpr const char* variable = "ORVEL_PROVIDERS_TEST_KEY";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> environment;  // none: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"given", "from-env", "given"},
      {"given", std::nullopt, "given"},
      {"", "from-env", ""},  // an empty key is still a key
      {std::nullopt, "from-env", "from-env"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "bad\xFF utf-8", std::nullopt},
      {"given", "bad\xFF utf-8", "given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>") + " / " + c.environment.value_or("<unset>"));
    EnvGuard guard(variable, c.environment);
    EXPECT_EQ(providers::or_env(c.value, variable), c.expected);
  }
  EXPECT_EQ(providers::or_env(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(providers::or_env(std::nullopt, "A=B"), std::nullopt);
  EXPECT_EQ(providers::or_env(std::nullopt, std::string_view("PATH\0X", 6)), std::nullopt);
}

// The key sent with an outside model: the caller's, else the provider's variable; none for a
// model the table does not know.
std::optional<std::string> api_key_for(std::string_view path, std::optional<std::string> given) {
  auto found = providers::try_info_from_uri(path);
  if (!found) return std::nullopt;
  return providers::or_env(std::move(given), found->first->env_api_key());
}

TEST(ProvidersEnvironment, ApiKeyOfAnOutsideModel) {
  EnvGuard anthropic("ANTHROPIC_API_KEY", "sk-ant-env");
  EnvGuard openai("OPENAI_API_KEY", "sk-oai-env");
  EnvGuard google("GOOGLE_API_KEY", std::nullopt);

  EXPECT_EQ(api_key_for("anthropic://claude", std::nullopt), "sk-ant-env");
  EXPECT_EQ(api_key_for("anthropic://claude", "sk-given"), "sk-given");
  EXPECT_EQ(api_key_for("legacy-oai://gpt-3.5-turbo", std::nullopt), "sk-oai-env");
  EXPECT_EQ(api_key_for("google://gemini", std::nullopt), std::nullopt);
  EXPECT_EQ(api_key_for("google://gemini", "sk-given"), "sk-given");
  EXPECT_EQ(api_key_for("my-hosted-model", "sk-given"), std::nullopt);
}

}  // namespace
