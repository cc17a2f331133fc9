// Text-map propagators: writing a trace context into string key/value carriers (request
// headers, message metadata) and reading it back. The W3C Trace Context propagator handles
// "traceparent" and "tracestate", the W3C Baggage propagator "baggage"; a composite runs its
// members in order. One process-wide propagator serves every component that propagates context.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/context.hpp"

namespace tracing {

// String key/value storage the context travels in.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string value) = 0;
  virtual std::vector<std::string> keys() const = 0;
};

// A carrier over a map. Keys are header names and so case-insensitive: they are stored and
// looked up in lower case.
class MapCarrier final : public Carrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(const std::map<std::string, std::string>& values);
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> values);

  std::optional<std::string_view> get(std::string_view key) const override;
  void set(std::string_view key, std::string value) override;
  std::vector<std::string> keys() const override;

  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;

  virtual void inject(const Context& context, Carrier& carrier) const = 0;

  // The context with whatever this propagator finds in the carrier; parts it does not find, or
  // finds malformed, are left as they were.
  virtual Context extract_with_context(const Carrier& carrier, Context context) const = 0;

  // The carrier keys this propagator reads and writes.
  virtual std::vector<std::string> fields() const = 0;

  Context extract(const Carrier& carrier) const { return extract_with_context(carrier, Context{}); }
};

// "traceparent" ("00-<32 hex trace id>-<16 hex span id>-<2 hex flags>") and "tracestate".
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, Carrier& carrier) const override;
  Context extract_with_context(const Carrier& carrier, Context context) const override;
  std::vector<std::string> fields() const override;
};

// "baggage".
class BaggagePropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, Carrier& carrier) const override;
  Context extract_with_context(const Carrier& carrier, Context context) const override;
  std::vector<std::string> fields() const override;
};

// Injects and extracts with each member in list order; with no members it does nothing.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members);

  void inject(const Context& context, Carrier& carrier) const override;
  Context extract_with_context(const Carrier& carrier, Context context) const override;
  std::vector<std::string> fields() const override;

  const std::vector<std::shared_ptr<const TextMapPropagator>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

// A "traceparent" value as a remote span context (without trace state); nothing if malformed,
// of the invalid version ff, or with an all-zero id. Flags other than "sampled" are cleared.
std::optional<SpanContext> parse_traceparent(std::string_view value);

// The version-00 "traceparent" value of a span context.
std::string format_traceparent(const SpanContext& span);

// The process-wide propagator: an empty composite until one is installed.
std::shared_ptr<const TextMapPropagator> global_propagator();
void set_global_propagator(std::shared_ptr<const TextMapPropagator> propagator);

}  // namespace tracing
