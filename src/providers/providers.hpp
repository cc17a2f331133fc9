// The outside-provider table: which LLM providers a model URI such as "oai://gpt-4o" may name,
// the schemes that select them, their default endpoints and the environment variables that hold
// their API keys and alternative endpoints.
//
// The client only recognises such URIs and supplies the API key; the service makes the calls, so
// nothing here reads `url` or `env_url`: they describe where the service will call the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

namespace providers {

enum class Providers : std::uint8_t {
  Anthropic,
  OpenAi,
  LegacyOpenAi,  // the chat-completions endpoint of the same provider as OpenAi
  Google,
};

// What every provider answers.
class ProviderInfo {
 public:
  virtual ~ProviderInfo() = default;

  virtual std::string_view provider_name() const = 0;
  // The accepted URI schemes, the canonical one first.
  virtual std::span<const std::string_view> scheme() const = 0;
  // The default endpoint.
  virtual boost::urls::url url() const = 0;
  // The variable holding the API key.
  virtual std::string_view env_api_key() const = 0;
  // The variable that may name another endpoint.
  virtual std::string_view env_url() const = 0;
};

// The shared description of one provider (the same object on every call).
std::shared_ptr<const ProviderInfo> info(Providers provider);

// The provider a URI names by its scheme, and the model name it names by its host; nothing when
// the URI does not parse, has no host, or its scheme is not one of a provider's.
std::optional<std::pair<Providers, std::string>> try_from_uri(std::string_view uri);

// try_from_uri with the provider as its shared description.
std::optional<std::pair<std::shared_ptr<const ProviderInfo>, std::string>> try_info_from_uri(std::string_view uri);

// `value` when present, else the variable's value when it is set and valid UTF-8, else nothing.
// The variable is read in both cases.
std::optional<std::string> or_env(std::optional<std::string> value, std::string_view variable);

}  // namespace providers
