// Which log records pass: a comma-separated list of directives such as
// "info", "quillet::client=trace", "warn,fenmoor_shared=debug" or a bare target "orvel".
//
// A directive is a level name (trace, debug, info, warn, error, off, in any case, or 0..5 with
// 0 = off and 5 = trace), or a target with an optional "=level" (a bare target or an empty
// level means every level). A target covers itself and the module paths below it
// ("quillet" covers "quillet::client", but "quil" does not cover "quillet"). For each record
// the most specific covering directive decides (longest target, then the bare level); with
// none, the record is dropped. Directives that do not parse are dropped; when none remain
// the filter keeps WARN and above.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/log.hpp"

namespace tracing {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// "trace" ... "off" in any case, or "0" ... "5".
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// True if a record of the given level passes a directive of the given filter level.
bool passes(Level level, LevelFilter filter);

struct Directive {
  std::optional<std::string> target;  // none: every target
  // Directives naming spans ("target[span]=level") are understood but never match: log records
  // here are not emitted inside spans.
  bool span_scoped = false;
  LevelFilter level = LevelFilter::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// One directive, surrounding whitespace ignored; nothing if it does not parse.
std::optional<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // Builds the filter leniently from directive text (see the top of this file).
  static Filter parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // The kept directives, most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive directive);

  std::vector<Directive> directives_;
};

}  // namespace tracing
