// The outside-provider table: recognising model URIs, the providers' settings, and the API key
// taken from the caller or the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/model_uri.hpp"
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

// ---- model URIs as a browser's URL parser reads them ------------------------------------------------

// Cases of the WHATWG URL tests (parsed with no base URL): what a model path keeps of the URL,
// "scheme://host", or nothing when the text is no absolute URL.
struct ModelUriCase {
  std::string_view text;
  std::optional<std::string_view> kept;
};

const ModelUriCase model_uri_cases[] = {
    // special schemes: any slashes before the host, and a host they cannot do without
    {"http://www.google.com/foo?bar=baz#", "http://www.google.com"},
    {"http:///x", "http://x"},
    {"http:/example.com/", "http://example.com"},
    {"http:example.com/", "http://example.com"},
    {"http:\\\\www.google.com\\foo", "http://www.google.com"},
    {"HTTP://ExAmPle.CoM:8080/", "http://example.com"},
    {"http://example.com.", "http://example.com."},
    {"http://user:pass@host:21/", "http://host"},
    {"http://%25DOMAIN:foobar@foodomain.com/", "http://foodomain.com"},
    {"http://www/foo%2Ehtml", "http://www"},
    {"http://", std::nullopt},
    {"http:///", std::nullopt},
    {"http://user:pass@/", std::nullopt},
    {"http://user@:80/", std::nullopt},
    {"http://:80/", std::nullopt},
    // ports
    {"http://f:00000000000000/c", "http://f"},
    {"http://f:/c", "http://f"},
    {"http://example.com:65535/", "http://example.com"},
    {"http://example.com:65536/", std::nullopt},
    {"http://f:999999/c", std::nullopt},
    {"http://f:b/c", std::nullopt},
    {"http://f:21 / b ? d # e ", std::nullopt},
    // domains: IDNA, UTS #46 non-transitional, full stops and full-width letters mapped
    {"https://ex\xC3\xA4mple.com/", "https://xn--exmple-cua.com"},
    {"https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example"},
    {"http://www.foo\xE3\x80\x82" "bar.com", "http://www.foo.bar.com"},
    {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com"},
    {"http://\xC2\xAD/", std::nullopt},
    {"http://GOO \xE3\x80\x80goo.com", std::nullopt},
    {"http://%25", std::nullopt},
    {"http://%zz%66%a.com", std::nullopt},
    {"http://hello%00", std::nullopt},
    {"http://192.168.0.1 hello", std::nullopt},
    {"http://[www.google.com]/", std::nullopt},
    // hosts ending in a number are IPv4 addresses, in any of their number forms
    {"http://0x7f.1/", "http://127.0.0.1"},
    {"http://0x7f.0.0.1", "http://127.0.0.1"},
    {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1"},
    {"http://256", "http://0.0.1.0"},
    {"http://999999999", "http://59.154.201.255"},
    {"http://4294967295", "http://255.255.255.255"},
    {"http://1.2.3.4.", "http://1.2.3.4"},
    {"http://4294967296", std::nullopt},
    {"http://0xffffffff1", std::nullopt},
    {"http://192.168.0.257", std::nullopt},
    {"http://0x100.2.3.4", std::nullopt},
    {"http://1.2.3.4.5", std::nullopt},
    {"http://0..0x300/", std::nullopt},
    {"http://foo.09", std::nullopt},
    {"http://foo.0x4", std::nullopt},
    {"http://1.2.3.08", std::nullopt},
    // IPv6
    {"http://[1:0::]", "http://[1::]"},
    {"http://[::127.0.0.1]", "http://[::7f00:1]"},
    {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]"},
    {"http://[::1.2.3.]", std::nullopt},
    {"http://[1::2::3]", std::nullopt},
    // file: a host only when one is named, "localhost" none; a drive letter is a path
    {"file:///x", "file://"},
    {"file:x", "file://"},
    {"file:/x", "file://"},
    {"file://localhost/", "file://"},
    {"file://LOCALHOST/", "file://"},
    {"file://C:/x", "file://"},
    {"file://example.net/C:/", "file://example.net"},
    {"file://1.2.3.4/C:/", "file://1.2.3.4"},
    {"file://[1::8]/C:/", "file://[1::8]"},
    {"file://%25/", std::nullopt},
    // other schemes: the host as written, what is not ASCII percent-encoded; no host without "//"
    {"sc://\xC3\xB1", "sc://%C3%B1"},
    {"sc://x/", "sc://x"},
    {"sc:///x", "sc://"},
    {"sc:\\../", "sc://"},
    {"mailto:x@x.com", "mailto://"},
    {"data:text/html,test#test", "data://"},
    {"sc://0x7f.1", "sc://0x7f.1"},
    {"sc:// /", std::nullopt},
    {"sc://\x01/", "sc://%01"},
    {"sc://@/", std::nullopt},
    // no absolute URL
    {"tiny", std::nullopt},
    {"org/model-7b", std::nullopt},
    {"://x", std::nullopt},
    {"1a://x", std::nullopt},
    {"", std::nullopt},
};

TEST(ModelUri, ReadsWhatABrowsersParserReads) {
  for (const auto& c : model_uri_cases) {
    SCOPED_TRACE(std::string(c.text));
    auto uri = providers::read_model_uri(c.text);
    if (!c.kept) {
      EXPECT_FALSE(uri.has_value()) << uri->scheme << "://" << uri->host.value_or("");
      continue;
    }
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme + "://" + uri->host.value_or(""), *c.kept);
  }
}

TEST(ModelUri, QueryValuesAreFormDecodedAndTheLastOneCounts) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> api_key;
  } cases[] = {
      {"oai://m?api_key=K", "K"},
      {"oai://m?x=1&api_key=a+b%21&y#api_key=fragment", "a b!"},
      {"oai://m?api_key=1&api_key=2", "2"},
      {"oai://m?api_key", ""},
      {"oai://m?api%5Fkey=%zz", "%zz"},
      {"oai://m?api_keys=K", std::nullopt},
      {"oai://m#?api_key=K", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto uri = providers::read_model_uri(c.text);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->query ? providers::form_value(*uri->query, "api_key") : std::nullopt, c.api_key);
  }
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
