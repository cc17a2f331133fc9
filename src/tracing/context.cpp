/*
 * Reads, edits and writes the two list-valued headers, trace state and baggage. Both parsers run
 * their text through one comma splitter and drop a bad member without giving up on the rest. Trace
 * state is kept and written as received, while baggage values are held decoded and percent-encoded
 * again on output. Baggage parsing stores through the same set() that callers use, so parsed and
 * hand-set entries meet the same limits. That method keeps a running byte count, which has to
 * agree with what header() writes.
 */
#include "tracing/context.hpp"

#include <algorithm>
#include <cctype>

#include "basics/percent.hpp"
#include "tracing/text.hpp"

namespace tracing {
namespace {

// Splits on commas, trimming optional white space and skipping empty members.
template <class Visit>
void for_each_member(std::string_view list, Visit visit) {
  std::size_t start = 0;
  // The bound is inclusive so that the text after a trailing comma, or an empty list, is still
  // visited as an empty member and skipped. The last round finds no comma, sets start to size + 1
  // and ends the loop: "a,b" uses starts 0 and 2, then stops at 4.
  while (start <= list.size()) {
    auto comma = std::min(list.find(',', start), list.size());
    auto member = text::trim_ows(list.substr(start, comma - start));
    if (!member.empty()) visit(member);
    start = comma + 1;
  }
}

bool all_of(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

// ---- tracestate syntax ----

bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// ---- baggage syntax ----

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && all_of(text, is_token_char); }

// Printable ASCII except space, '"', ',', ';' and '\'.
bool is_baggage_octet(char c) {
  return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

// What a baggage value keeps as it is; every other byte is percent-encoded.
bool is_kept_in_baggage(char c) { return is_baggage_octet(c) && c != '%'; }

std::optional<std::string> percent_decode(std::string_view encoded) {
  // The raw text is checked before decoding and the result after it, because escapes can produce
  // bytes that are not UTF-8 from input that is plain ASCII.
  if (!all_of(encoded, is_baggage_octet)) return std::nullopt;
  auto out = basics::percent_decode(encoded);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// A literal '%' is not kept, so "50%" goes out as "50%25" and decodes to the same text. Left as it
// is, a value of "%41" would come back as "A".
std::string percent_encode(std::string_view value) { return basics::percent_encode(value, is_kept_in_baggage); }

// Properties in their written form "p1;p2=v", optional white space removed; nothing if one is
// malformed. Empty properties (";;") are skipped.
std::optional<std::string> normalize_properties(std::string_view properties) {
  std::string out;
  std::size_t start = 0;
  while (start <= properties.size()) {
    auto semicolon = std::min(properties.find(';', start), properties.size());
    auto property = text::trim_ows(properties.substr(start, semicolon - start));
    // Advanced before the checks below, since both continue statements would otherwise repeat the
    // same property forever.
    start = semicolon + 1;
    if (property.empty()) continue;
    auto equals = property.find('=');
    // Without an '=' the position is npos and substr takes the whole property as the key.
    auto key = text::trim_ows(property.substr(0, equals));
    if (!is_token(key)) return std::nullopt;
    if (!out.empty()) out.push_back(';');
    out += key;
    if (equals == std::string_view::npos) continue;
    auto value = text::trim_ows(property.substr(equals + 1));
    // Property values are checked but not decoded, so their escapes stay as written. An empty
    // value passes, and "p=" keeps its '='.
    if (!all_of(value, is_baggage_octet)) return std::nullopt;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Has to count exactly what Baggage::header() writes for one entry, without the separating comma.
// Key "k", value "a b" and properties "p" give 1 + 1 + 5 + 2 = 9, the length of "k=a%20b;p".
std::size_t encoded_size(const BaggageEntry& entry) {
  std::size_t size = entry.key.size() + 1 + percent_encode(entry.value).size();
  if (!entry.properties.empty()) size += 1 + entry.properties.size();
  return size;
}

}  // namespace

// ---- TraceState ----

TraceState TraceState::parse(std::string_view header) {
  TraceState state;
  for_each_member(header, [&](std::string_view member) {
    // Counts kept members, so malformed or repeated ones do not use up a place.
    if (state.entries_.size() == max_members) return;
    auto equals = member.find('=');
    if (equals == std::string_view::npos) return;
    auto key = member.substr(0, equals);
    auto value = member.substr(equals + 1);
    // The first of two equal keys wins, which is the more recent one in header order. A second '='
    // as in "a=b=c" lands in the value and fails its check.
    if (!is_valid_key(key) || !is_valid_value(value) || state.get(key)) return;
    state.entries_.emplace_back(key, value);
  });
  return state;
}

bool TraceState::is_valid_key(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos)
    return !key.empty() && key.size() <= 256 && is_lcalpha(key[0]) && all_of(key, is_key_char);
  // The "tenant@system" form: 241 + 1 + 14 gives the same 256 limit as a plain key. Only here may
  // the key start with a digit. A second '@' falls into the system part and is rejected as a key
  // character.
  auto tenant = key.substr(0, at);
  auto system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && (is_lcalpha(tenant[0]) || is_digit(tenant[0])) &&
         all_of(tenant, is_key_char) && !system.empty() && system.size() <= 14 && is_lcalpha(system[0]) &&
         all_of(system, is_key_char);
}

bool TraceState::is_valid_value(std::string_view value) {
  // 1 to 256 printable ASCII characters other than ',' and '=', not ending in a space.
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

bool TraceState::insert(std::string_view key, std::string_view value) {
  if (!is_valid_key(key) || !is_valid_value(value)) return false;
  // Erasing first keeps keys unique and makes room: updating one of 32 members goes to 31 and back
  // to 32, so nothing is dropped. Only a new key can push the list to 33 and lose the last member.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace(entries_.begin(), key, value);
  if (entries_.size() > max_members) entries_.pop_back();
  return true;
}

// The view points into the stored string, so it must not outlive the entry or be used after a
// change to the list.
std::optional<std::string_view> TraceState::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return std::nullopt;
}

std::string TraceState::header() const {
  std::string out;
  for (const auto& [key, value] : entries_) {
    if (!out.empty()) out.push_back(',');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// ---- SpanContext ----

bool SpanContext::is_valid() const {
  auto zero = [](std::uint8_t b) { return b == 0; };
  return !std::all_of(trace_id.begin(), trace_id.end(), zero) && !std::all_of(span_id.begin(), span_id.end(), zero);
}

// ---- Baggage ----

Baggage Baggage::parse(std::string_view header) {
  Baggage baggage;
  for_each_member(header, [&](std::string_view member) {
    // The properties are cut off before looking for '=', so that "k;p=1" is seen as having no
    // value and is dropped, not read as a key "k;p".
    auto semicolon = member.find(';');
    auto pair = member.substr(0, semicolon);
    auto properties = semicolon == std::string_view::npos ? std::string_view() : member.substr(semicolon + 1);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) return;
    auto value = percent_decode(text::trim_ows(pair.substr(equals + 1)));
    if (!value) return;
    // The result is ignored on purpose of leniency: a member that would break the byte limit is
    // skipped, and a later, shorter one may still fit.
    baggage.set(text::trim_ows(pair.substr(0, equals)), *value, properties);
  });
  return baggage;
}

// All checks and size sums are done before anything is stored, which is what lets a failed call
// leave the baggage unchanged.
bool Baggage::set(std::string_view key, std::string_view value, std::string_view properties) {
  if (!is_token(key) || !text::is_valid_utf8(value)) return false;
  auto normalized = normalize_properties(properties);
  if (!normalized) return false;
  BaggageEntry entry{std::string(key), std::string(value), std::move(*normalized)};

  auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.key == key; });
  std::size_t bytes = header_bytes_;
  if (existing != entries_.end()) {
    // A replacement keeps its place and its comma, so only the entry's own size changes. The old
    // size is part of the total, so subtracting it first cannot go below zero.
    bytes = bytes - encoded_size(*existing) + encoded_size(entry);
  } else {
    if (entries_.size() == max_members) return false;
    // "a=1" alone counts 3 bytes; adding "b=2" counts 3 + 1 for the comma, giving 7 for "a=1,b=2".
    bytes += encoded_size(entry) + (entries_.empty() ? 0 : 1);  // and its comma
  }
  if (bytes > max_header_bytes) return false;

  if (existing != entries_.end()) {
    *existing = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  header_bytes_ = bytes;
  return true;
}

std::optional<std::string_view> Baggage::get(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.key == key) return entry.value;
  return std::nullopt;
}

std::string Baggage::header() const {
  std::string out;
  out.reserve(header_bytes_);
  for (const auto& entry : entries_) {
    if (!out.empty()) out.push_back(',');
    out += entry.key;
    out.push_back('=');
    out += percent_encode(entry.value);
    if (!entry.properties.empty()) {
      out.push_back(';');
      out += entry.properties;
    }
  }
  return out;
}

}  // namespace tracing
