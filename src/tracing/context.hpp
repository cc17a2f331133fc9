// The distributed-trace context that propagators carry across process boundaries: the remote
// span's identity with its vendor trace state (W3C Trace Context) and the baggage entries
// (W3C Baggage), with the header syntax of the "tracestate" and "baggage" values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Vendor entries of the "tracestate" header, in header order (most recently updated first).
class TraceState {
 public:
  static constexpr std::size_t max_members = 32;

  // Reads a "tracestate" value ("vendor=value,tenant@system=value"). Malformed members, repeats of
  // an earlier key and members past the 32nd are dropped.
  static TraceState parse(std::string_view header);

  static bool is_valid_key(std::string_view key);
  static bool is_valid_value(std::string_view value);

  // Adds or updates a member and moves it to the front, dropping the last member if the list
  // would grow past its limit; false (and no change) for an invalid key or value.
  bool insert(std::string_view key, std::string_view value);

  std::optional<std::string_view> get(std::string_view key) const;
  std::string header() const;  // "" when empty

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct SpanContext {
  static constexpr std::uint8_t sampled_flag = 0x01;

  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
  bool remote = false;  // extracted from a carrier rather than created here
  TraceState trace_state;

  // Both ids non-zero.
  bool is_valid() const;
  bool sampled() const { return (flags & sampled_flag) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct BaggageEntry {
  std::string key;
  std::string value;       // decoded text
  std::string properties;  // "p1;p2=v" as written after the value, without the first ';'

  friend bool operator==(const BaggageEntry&, const BaggageEntry&) = default;
};

// Application key/value pairs of the "baggage" header, in first-seen key order. The limits hold
// for the header text the baggage encodes to, so whatever it holds can be propagated whole.
class Baggage {
 public:
  static constexpr std::size_t max_members = 180;
  static constexpr std::size_t max_header_bytes = 8192;

  // Reads a "baggage" value ("key=percent%20encoded;property,other=1"). Malformed members and
  // members that would break a limit are dropped; a repeated key updates the earlier entry.
  static Baggage parse(std::string_view header);

  // Sets a key's value and properties (the text after ';', e.g. "p1;p2=v"). False, with no
  // change, if the key is not an HTTP token, the value is not UTF-8, the properties are
  // malformed or a limit would be exceeded.
  bool set(std::string_view key, std::string_view value, std::string_view properties = {});

  std::optional<std::string_view> get(std::string_view key) const;
  std::string header() const;  // "" when empty

  const std::vector<BaggageEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Baggage& a, const Baggage& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<BaggageEntry> entries_;
  std::size_t header_bytes_ = 0;  // length of header()
};

struct Context {
  std::optional<SpanContext> span;
  Baggage baggage;

  friend bool operator==(const Context&, const Context&) = default;
};

}  // namespace tracing
