/*
 * Turns directive text into a list sorted from most to least specific and lets the first entry
 * that covers a record decide its fate. Filter::parse() cuts the text at commas, parse_directive()
 * reads each piece, and add() either overwrites the entry for the same target or inserts at the
 * sorted place. enabled() relies on that order, because it stops at the first match.
 */
#include "tracing/filter.hpp"

#include <algorithm>
#include <cctype>

#include "tracing/text.hpp"

namespace tracing {
namespace {

// Same scale as LevelFilter: Error = 1 ... Trace = 5.
int verbosity(Level level) {
  // Level is declared from Trace up to Error, the reverse of LevelFilter, so its enum value cannot
  // be compared with a filter directly.
  switch (level) {
    case Level::Error: return 1;
    case Level::Warn: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Trace: return 5;
  }
  return 5;
}

bool is_target_start(char c) {
  // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == ':' || c == '_' || u >= 0x80;
}

// Consumes "[span]" or "[span{field,...}]" from the front of rest; false if malformed.
bool consume_span_part(std::string_view& rest) {
  // The search starts after the opening '['. For "[s{f}]=info" the '{' is at 2 and the '}' at 4,
  // so 6 characters are removed and "=info" remains. On failure rest is left untouched.
  auto close = rest.find_first_of("]{", 1);
  if (close == std::string_view::npos) return false;
  if (rest[close] == ']') {
    rest.remove_prefix(close + 1);
    return true;
  }
  auto fields_end = rest.find('}', close);
  if (fields_end == std::string_view::npos || fields_end == close + 1) return false;
  if (fields_end + 1 >= rest.size() || rest[fields_end + 1] != ']') return false;
  rest.remove_prefix(fields_end + 2);
  return true;
}

// True if a directive for directive_target covers records of record_target: the same module
// path or one below it.
bool covers(std::string_view directive_target, std::string_view record_target) {
  if (!record_target.starts_with(directive_target)) return false;
  if (record_target.size() == directive_target.size()) return true;
  // A target written as "a::" already ends at a path boundary, so it covers "a::b" without a
  // further "::" after it.
  if (directive_target.ends_with("::")) return true;
  return record_target.substr(directive_target.size()).starts_with("::");
}

// Most specific first: longer targets before shorter ones, any target before none.
bool more_specific(const Directive& a, const Directive& b) {
  // The extra 1 ranks a present target, even an empty one, above an absent one, which counts as 0.
  std::size_t a_length = a.target ? a.target->size() + 1 : 0;
  std::size_t b_length = b.target ? b.target->size() + 1 : 0;
  if (a_length != b_length) return a_length > b_length;
  // Breaks ties to give a fixed order. It cannot affect enabled(), as two different targets of
  // equal length cannot both be a prefix of one record's target.
  if (a.target != b.target) return a.target < b.target;
  return a.span_scoped < b.span_scoped;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (auto [name, level] : names)
    if (text::equals_ignoring_case(text, name)) return level;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Strips leading zeros but keeps the last digit: "003" becomes "3" (Info) and "000" becomes
    // "0" (Off). "10" keeps two digits and is rejected.
    auto digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    if (digits.size() == 1 && digits[0] <= '5') return static_cast<LevelFilter>(digits[0] - '0');
  }
  return std::nullopt;
}

// With filter Info (3), Warn (2) passes and Debug (4) does not. Off is 0, below the lowest
// verbosity of 1, so nothing passes.
bool passes(Level level, LevelFilter filter) { return verbosity(level) <= static_cast<int>(filter); }

std::optional<Directive> parse_directive(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.empty()) return std::nullopt;
  auto head = rest.substr(0, rest.find_first_of("=["));
  rest.remove_prefix(head.size());
  if (!head.empty() && !is_target_start(head.front())) return std::nullopt;

  Directive directive;
  if (rest.empty()) {
    // A bare word: a level for every target, or a target at every level.
    if (auto level = parse_level_filter(head)) {
      // A level name is taken as a target only when something follows it: "info" sets a level,
      // "info=debug" names a target "info".
      directive.level = *level;
    } else {
      directive.target = std::string(head);
    }
    return directive;
  }
  if (rest.front() == '[') {
    if (!consume_span_part(rest)) return std::nullopt;
    directive.span_scoped = true;
  }
  if (head.empty() && !directive.span_scoped) return std::nullopt;  // "=info"
  if (!head.empty()) directive.target = std::string(text::trim(head));
  if (rest.empty()) return directive;
  if (rest.front() != '=') return std::nullopt;
  auto level_text = text::trim(rest.substr(1));
  if (level_text.empty()) return directive;  // "target=" keeps every level
  auto level = parse_level_filter(level_text);
  // After '=' an unknown word rejects the directive, unlike a bare word, which falls back to being
  // a target.
  if (!level) return std::nullopt;
  directive.level = *level;
  return directive;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = std::min(text.find(',', start), text.size());
    if (auto directive = parse_directive(text.substr(start, comma - start))) filter.add(std::move(*directive));
    start = comma + 1;
  }
  if (filter.directives_.empty()) filter.add(Directive{std::nullopt, false, LevelFilter::Warn});
  return filter;
}

void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target == directive.target && d.span_scoped == directive.span_scoped;
  });
  // Overwriting in place keeps the list sorted, since the order depends only on the two fields
  // that were just found equal.
  if (same != directives_.end()) {
    *same = std::move(directive);
    return;
  }
  auto position = std::upper_bound(directives_.begin(), directives_.end(), directive, more_specific);
  directives_.insert(position, std::move(directive));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (directive.span_scoped) continue;
    if (directive.target && !covers(*directive.target, target)) continue;
    // Returns even when the answer is no, so a specific entry can silence a target: with
    // "info,a=off" an Error record of "a::b" is dropped and never reaches "info".
    return passes(level, directive.level);
  }
  return false;
}

}  // namespace tracing
