/*
 * Moves a Context into and out of a string carrier as the traceparent, tracestate and baggage
 * headers. Each propagator handles its own fields: inject() writes only what is present, and
 * extraction takes a context by value and returns it with the fields it could read replaced. A
 * composite runs its members in order over the same carrier or context. The process-wide
 * propagator is shared behind a mutex and starts as an empty composite.
 */
#include "tracing/propagator.hpp"

#include <mutex>
#include <utility>

#include "tracing/text.hpp"

namespace tracing {
namespace {

constexpr std::string_view traceparent_key = "traceparent";
constexpr std::string_view tracestate_key = "tracestate";
constexpr std::string_view baggage_key = "baggage";

// "vv-" + 32 + "-" + 16 + "-" + 2.
constexpr std::size_t traceparent_length = 55;

std::mutex global_mutex;
std::shared_ptr<const TextMapPropagator> global;  // read and written under global_mutex

}  // namespace

// ---- MapCarrier ----

MapCarrier::MapCarrier(const std::map<std::string, std::string>& values) {
  // Keys are folded to lower case on the way in, so source keys that differ only in case share one
  // slot and the last one visited wins.
  for (const auto& [key, value] : values) set(key, value);
}

MapCarrier::MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> values) {
  for (const auto& [key, value] : values) set(key, value);
}

std::optional<std::string_view> MapCarrier::get(std::string_view key) const {
  auto found = values_.find(text::to_lower(key));
  if (found == values_.end()) return std::nullopt;
  return std::string_view(found->second);
}

void MapCarrier::set(std::string_view key, std::string value) { values_[text::to_lower(key)] = std::move(value); }

std::vector<std::string> MapCarrier::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

// ---- W3C Trace Context ----

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  value = text::trim_ows(value);
  // Has to come first: the fixed offsets below (version at 0, trace id at 3, span id at 36, flags
  // at 53) are read without further bounds checks.
  if (value.size() < traceparent_length) return std::nullopt;
  std::uint8_t version[1];
  if (!text::from_lower_hex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append more after a '-', which a
  // version-00 reader skips.
  if (version[0] == 0 ? value.size() != traceparent_length
                      : value.size() > traceparent_length && value[traceparent_length] != '-')
    return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;

  SpanContext span;
  std::uint8_t flags[1];
  if (!text::from_lower_hex(value.substr(3, 32), span.trace_id) ||
      !text::from_lower_hex(value.substr(36, 16), span.span_id) ||
      !text::from_lower_hex(value.substr(53, 2), flags))
    return std::nullopt;
  if (!span.is_valid()) return std::nullopt;
  // Keeps only the sampled bit, so flags of 03 are stored as 01.
  span.flags = flags[0] & SpanContext::sampled_flag;
  span.remote = true;
  return span;
}

// The version is written as 00 whatever version was read, and other flag bits are masked out even
// if a caller has set them.
std::string format_traceparent(const SpanContext& span) {
  std::uint8_t flags[1] = {static_cast<std::uint8_t>(span.flags & SpanContext::sampled_flag)};
  return "00-" + text::to_hex(span.trace_id) + "-" + text::to_hex(span.span_id) + "-" + text::to_hex(flags);
}

void TraceContextPropagator::inject(const Context& context, Carrier& carrier) const {
  // Nothing is written for a missing or invalid span, and entries already in the carrier stay as
  // they are.
  if (!context.span || !context.span->is_valid()) return;
  carrier.set(traceparent_key, format_traceparent(*context.span));
  if (!context.span->trace_state.empty()) carrier.set(tracestate_key, context.span->trace_state.header());
}

// The context comes back unchanged unless traceparent parses; a tracestate without a usable
// traceparent is ignored.
Context TraceContextPropagator::extract_with_context(const Carrier& carrier, Context context) const {
  auto header = carrier.get(traceparent_key);
  if (!header) return context;
  auto span = parse_traceparent(*header);
  if (!span) return context;
  // The parsed span starts with an empty trace state, so an earlier span's entries do not carry
  // over when the header is absent.
  if (auto state = carrier.get(tracestate_key)) span->trace_state = TraceState::parse(*state);
  context.span = std::move(*span);
  return context;
}

std::vector<std::string> TraceContextPropagator::fields() const {
  return {std::string(traceparent_key), std::string(tracestate_key)};
}

// ---- W3C Baggage ----

void BaggagePropagator::inject(const Context& context, Carrier& carrier) const {
  if (!context.baggage.empty()) carrier.set(baggage_key, context.baggage.header());
}

Context BaggagePropagator::extract_with_context(const Carrier& carrier, Context context) const {
  // A header that is present replaces the baggage completely, even when no member of it parses and
  // the result is empty. An absent header leaves the baggage alone.
  if (auto header = carrier.get(baggage_key)) context.baggage = Baggage::parse(*header);
  return context;
}

std::vector<std::string> BaggagePropagator::fields() const { return {std::string(baggage_key)}; }

// ---- composite ----

CompositePropagator::CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members)
    : members_(std::move(members)) {}

void CompositePropagator::inject(const Context& context, Carrier& carrier) const {
  for (const auto& member : members_) member->inject(context, carrier);
}

Context CompositePropagator::extract_with_context(const Carrier& carrier, Context context) const {
  // Each member receives the previous one's result, so where two set the same part of the context
  // the later one wins.
  for (const auto& member : members_) context = member->extract_with_context(carrier, std::move(context));
  return context;
}

// Lists the fields in member order and keeps duplicates if members share a field.
std::vector<std::string> CompositePropagator::fields() const {
  std::vector<std::string> out;
  for (const auto& member : members_)
    for (auto& field : member->fields()) out.push_back(std::move(field));
  return out;
}

// ---- process-wide propagator ----

std::shared_ptr<const TextMapPropagator> global_propagator() {
  std::lock_guard lock(global_mutex);
  // Created on first use, so callers get a working object before one is set. With no members it
  // injects nothing and returns contexts unchanged. Setting a null propagator leads back here on
  // the next call.
  if (!global) global = std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<const TextMapPropagator>>{});
  return global;
}

// Callers that already hold the earlier propagator keep using it, since they share its ownership.
void set_global_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::lock_guard lock(global_mutex);
  global = std::move(propagator);
}

}  // namespace tracing
