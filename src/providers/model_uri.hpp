// Model URIs read the way a browser's (WHATWG) URL parser reads an absolute URL, keeping the
// parts a model path is made of: the scheme, the host and the query.
//
// The host is the parser's: for the special schemes (http, https, ws, wss, ftp, file) a domain
// goes through IDNA (UTS #46, non-transitional: "exämple.com" is "xn--exmple-cua.com") and a
// host ending in a number is an IPv4 address in any of its number forms ("0x7f.1" is
// "127.0.0.1"); "file" URLs have an empty host when they name none, and the other special
// schemes need one. Other schemes keep their host as written, percent-encoding what is not
// ASCII. IPv6 addresses are written compressed, in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace providers {

struct ModelUri {
  std::string scheme;               // lower-case
  std::optional<std::string> host;  // nothing when the URL has none (an opaque or path-only URL)
  std::optional<std::string> query; // after "?", before "#", as written
};

// Nothing when `text` is not an absolute URL.
std::optional<ModelUri> read_model_uri(std::string_view text);

// The query's value of `key`, decoded as a form (application/x-www-form-urlencoded): "+" is a
// space, %XX a byte; a later pair with the same key replaces an earlier one.
std::optional<std::string> form_value(std::string_view query, std::string_view key);

}  // namespace providers
