// Every answer the service sends: the enum Response, its payloads and the response result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenmoor/content.hpp"
#include "quillet/describe.hpp"

namespace fenmoor {

using quillet::record;

// A span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  // Defaults to zero like nanos, so an unset Duration is shown as "0ns".
  std::uint64_t secs = 0;
  // Not guaranteed to be below 1'000'000'000, since a value off the wire is kept as it came.
  // custom_debug_text carries the excess over: secs 0 with nanos 1'500'000'000 gives 1 whole
  // second and 500'000'000 left, shown as "1.5s".
  std::uint32_t nanos = 0;
  // Compares the stored fields, not the span they add up to: {1, 500'000'000} and {0,
  // 1'500'000'000} print the same text but are unequal.
  friend bool operator==(const Duration&, const Duration&) = default;
};
// The pointer is unnamed and never read; its type alone picks the overload. Fields are listed by
// hand here and in the overloads below, so a new member has to be added to the list too, whereas
// the defaulted equality picks it up by itself.
constexpr auto describe_wire(const Duration*) {
  return record<Duration>("Duration", QFIELD(Duration, secs), QFIELD(Duration, nanos));
}
// "1.5s", "250ms", "0ns", as durations are usually shown.
std::string custom_debug_text(const Duration& d);

// Inside this namespace a bare Unit means this enum, which is why UnitResult has to spell its
// empty alternative quillet::Unit.
enum class Unit : std::uint32_t { Elements };
constexpr auto describe_wire(const Unit*) { return quillet::unit_enum<Unit>("Unit", "Elements"); }

// The first enumerator is also the default in both generation responses, so a response whose
// reason was never set reads as stop.
enum class FinishReason : std::uint32_t { stop, length, running, timeout };
constexpr auto describe_wire(const FinishReason*) {
  // No enumerator values are passed, only names, so position is what ties them together: stop is
  // 0, timeout is 3. Keep both lists in the same order.
  return quillet::unit_enum<FinishReason>("FinishReason", "stop", "length", "running", "timeout");
}

// Held as an optional by the responses, so missing usage stays distinct from usage with both
// counts at zero.
struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
constexpr auto describe_wire(const Usage*) {
  return record<Usage>("Usage", QFIELD(Usage, completion_tokens), QFIELD(Usage, prompt_tokens));
}

struct Timings {
  std::optional<Duration> kv_cache_allocated;
  // The one span here that is not optional: unset, it is a zero Duration and cannot be told from a
  // measured zero, while the others can be empty.
  Duration ttft_from_creation;
  std::optional<Duration> ttft_from_cache_allocation;
  std::optional<Duration> tbt;
  friend bool operator==(const Timings&, const Timings&) = default;
};
constexpr auto describe_wire(const Timings*) {
  using S = Timings;
  return record<S>("Timings", QFIELD(S, kv_cache_allocated), QFIELD(S, ttft_from_creation),
                   QFIELD(S, ttft_from_cache_allocation), QFIELD(S, tbt));
}

// Nothing here keeps current at or below total, and total starts at 0, so check it before dividing
// to get a fraction.
struct ProgressResponse {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  Unit unit = Unit::Elements;
  friend bool operator==(const ProgressResponse&, const ProgressResponse&) = default;
};
constexpr auto describe_wire(const ProgressResponse*) {
  using S = ProgressResponse;
  // word_sized is a choice made per field and does not follow from the 64-bit type: Duration::secs
  // has the same type and goes without it.
  return record<S>("ProgressResponse", QFIELD(S, current).word_sized(), QFIELD(S, total).word_sized(),
                   QFIELD(S, unit));
}

// Answers both GenerateRequest and RecipeChatRequest, as round_trip.hpp pairs them. Its timings
// may be absent, unlike those of TokenCreateResponse.
struct GenerateResponse {
  std::string completion;
  FinishReason finish_reason = FinishReason::stop;
  std::optional<Usage> usage;
  std::optional<quillet::Uuid> uuid;
  std::optional<Timings> timings;
  friend bool operator==(const GenerateResponse&, const GenerateResponse&) = default;
};
constexpr auto describe_wire(const GenerateResponse*) {
  using S = GenerateResponse;
  return record<S>("GenerateResponse", QFIELD(S, completion), QFIELD(S, finish_reason), QFIELD(S, usage),
                   QFIELD(S, uuid), QFIELD(S, timings));
}

struct SpawnResponse {
  // An absent list and an empty one compare unequal. Being a list of pairs and not a map, it keeps
  // its order and can hold the same string twice.
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> kv_caches;
  friend bool operator==(const SpawnResponse&, const SpawnResponse&) = default;
};
constexpr auto describe_wire(const SpawnResponse*) {
  return record<SpawnResponse>("SpawnResponse", QFIELD(SpawnResponse, kv_caches));
}

// One of the Response alternatives, so it travels on the Ok side of ResponseResult: is_ok()
// returns true for it.
struct CriticalError {
  std::string error;
  friend bool operator==(const CriticalError&, const CriticalError&) = default;
};
constexpr auto describe_wire(const CriticalError*) {
  return record<CriticalError>("CriticalError", QFIELD(CriticalError, error));
}

struct TokenCreateResponse {
  std::vector<std::uint32_t> data;
  Timings timings;
  FinishReason finish_reason = FinishReason::stop;
  std::optional<Usage> usage;
  std::optional<quillet::Uuid> uuid;
  friend bool operator==(const TokenCreateResponse&, const TokenCreateResponse&) = default;
};
constexpr auto describe_wire(const TokenCreateResponse*) {
  using S = TokenCreateResponse;
  return record<S>("TokenCreateResponse", QFIELD(S, data), QFIELD(S, timings), QFIELD(S, finish_reason),
                   QFIELD(S, usage), QFIELD(S, uuid));
}

// Payload of the struct variant CommandCompleted { model_tag, dp_rank }.
struct CommandCompleted {
  std::string model_tag;
  std::uint64_t dp_rank = 0;
  friend bool operator==(const CommandCompleted&, const CommandCompleted&) = default;
};
constexpr auto describe_wire(const CommandCompleted*) {
  return record<CommandCompleted>("", QFIELD(CommandCompleted, model_tag),
                                  QFIELD(CommandCompleted, dp_rank).word_sized());
}

struct ActiveModelsResponse {
  std::vector<std::string> spawned_models;
  friend bool operator==(const ActiveModelsResponse&, const ActiveModelsResponse&) = default;
};
constexpr auto describe_wire(const ActiveModelsResponse*) {
  return record<ActiveModelsResponse>("ActiveModelsResponse", QFIELD(ActiveModelsResponse, spawned_models));
}

struct StatResponse {
  std::uint64_t num_output_tokens = 0;
  std::uint64_t num_input_tokens = 0;
  std::uint64_t num_trained_tokens = 0;
  friend bool operator==(const StatResponse&, const StatResponse&) = default;
};
constexpr auto describe_wire(const StatResponse*) {
  using S = StatResponse;
  return record<S>("StatResponse", QFIELD(S, num_output_tokens).word_sized(),
                   QFIELD(S, num_input_tokens).word_sized(), QFIELD(S, num_trained_tokens).word_sized());
}

// The type does not tie the lengths of its lists to one another, so check them before indexing one
// by another's position. Equality compares floats by value, so a thread holding a NaN is unequal
// even to its own copy.
struct SerializedThread {
  std::vector<std::uint32_t> tokens;
  std::vector<float> weights;
  std::vector<std::uint32_t> patch_indices;
  std::vector<std::vector<float>> patches;
  friend bool operator==(const SerializedThread&, const SerializedThread&) = default;
};
constexpr auto describe_wire(const SerializedThread*) {
  using S = SerializedThread;
  return record<S>("SerializedThread", QFIELD(S, tokens), QFIELD(S, weights), QFIELD(S, patch_indices),
                   QFIELD(S, patches));
}

// Listed in Response under the name ImageEmbedResponse, not the name of the struct; a lookup with
// answer() needs the listed name.
struct EmbedImageResponse {
  std::vector<std::uint32_t> tokens;
  std::vector<std::vector<float>> patches;
  friend bool operator==(const EmbedImageResponse&, const EmbedImageResponse&) = default;
};
constexpr auto describe_wire(const EmbedImageResponse*) {
  return record<EmbedImageResponse>("EmbedImageResponse", QFIELD(EmbedImageResponse, tokens),
                                    QFIELD(EmbedImageResponse, patches));
}

struct ModelInfoResponse {
  bool scalar_head = false;
  friend bool operator==(const ModelInfoResponse&, const ModelInfoResponse&) = default;
};
constexpr auto describe_wire(const ModelInfoResponse*) {
  return record<ModelInfoResponse>("ModelInfoResponse", QFIELD(ModelInfoResponse, scalar_head));
}

struct GraderConfigResponse {
  std::string grader_id;
  std::string key;
  std::string name;
  std::string orvel_url;
  // Carried as plain text and not parsed here, so equality is by character: the same JSON with
  // other spacing counts as different.
  std::string grader_config_json;
  friend bool operator==(const GraderConfigResponse&, const GraderConfigResponse&) = default;
};
constexpr auto describe_wire(const GraderConfigResponse*) {
  using S = GraderConfigResponse;
  return record<S>("GraderConfigResponse", QFIELD(S, grader_id), QFIELD(S, key), QFIELD(S, name),
                   QFIELD(S, orvel_url), QFIELD(S, grader_config_json));
}

struct SaveResponse {
  std::string final_model_key;
  friend bool operator==(const SaveResponse&, const SaveResponse&) = default;
};
constexpr auto describe_wire(const SaveResponse*) {
  return record<SaveResponse>("SaveResponse", QFIELD(SaveResponse, final_model_key));
}

// Per failing worker: its message, status and rank, in three parallel lists.
struct WorkerError {
  // Entry i of msg, status and rank belongs to the same worker, so add to or remove from all three
  // together; nothing here enforces equal lengths.
  std::vector<std::string> msg;
  std::vector<std::uint32_t> status;
  std::vector<std::uint32_t> rank;
  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};
constexpr auto describe_wire(const WorkerError*) {
  using S = WorkerError;
  return record<S>("WorkerError", QFIELD(S, msg), QFIELD(S, status), QFIELD(S, rank));
}

// The outcome of a command without data.
struct UnitResult : std::variant<quillet::Unit, WorkerError> {
  using variant::variant;
  // Picks the empty alternative by index; a failure is made by passing a WorkerError to the
  // inherited constructor.
  static UnitResult ok() { return UnitResult(std::in_place_index<0>); }
  friend bool operator==(const UnitResult&, const UnitResult&) = default;
};
// Names go by position: Ok for index 0, Error for index 1. The failure name differs from the Err
// of ResponseResult.
constexpr auto describe_wire(const UnitResult*) { return quillet::one_of<UnitResult>("UnitResult", "Ok", "Error"); }

// A default-constructed Response holds the first alternative, an empty integer list, so it looks
// like a real IntArray answer.
struct Response
    : std::variant<std::vector<std::uint32_t>, std::vector<float>, ProgressResponse, GenerateResponse, std::string,
                   UnitResult, SpawnResponse, CriticalError, TokenCreateResponse, CommandCompleted,
                   ActiveModelsResponse, StatResponse, std::vector<TokenizedTurn>, SerializedThread,
                   EmbedImageResponse, ModelInfoResponse, GraderConfigResponse, SaveResponse, std::vector<Turn>> {
  using variant::variant;
  // The alternative counts as well as the value: an empty IntArray and an empty FloatArray are
  // unequal.
  friend bool operator==(const Response&, const Response&) = default;
};
constexpr auto describe_wire(const Response*) {
  // Names must follow the order of the alternatives above. CreateResponse is at index 3, as is
  // GenerateResponse, so answer("CreateResponse") gives 3 and RoundTrip<GenerateRequest> expects
  // that type. Insert a new alternative at the same place in both lists; swapping two names would
  // still compile in answer() but yield the wrong index.
  return quillet::one_of<Response>("Response", "IntArray", "FloatArray", "Progress", "CreateResponse",
                                   "StringResponse", "Result", "SpawnResponse", "CriticalError",
                                   "TokenCreateResponse", "CommandCompleted", "ActiveModels", "Stats",
                                   "TokenizedTurns", "SerializedThread", "ImageEmbedResponse", "ModelInfoResponse",
                                   "GraderConfigResponse", "SaveResponse", "Turns");
}

// The body of every answer: Ok with a Response, or Err with the service's error text.
struct ResponseResult : std::variant<Response, std::string> {
  using variant::variant;
  // Text can be either a Response or an error, so the index settles the side. A bare std::string
  // given to the inherited constructor matches the error alternative exactly and becomes Err; a
  // string answer has to come through here.
  static ResponseResult ok(Response r) { return ResponseResult(std::in_place_index<0>, std::move(r)); }
  static ResponseResult err(std::string text) { return ResponseResult(std::in_place_index<1>, std::move(text)); }
  // Tells only about the outer result. An Ok may still hold a CriticalError or a UnitResult with a
  // WorkerError, so look inside the Response before treating a command as successful.
  bool is_ok() const { return index() == 0; }
  friend bool operator==(const ResponseResult&, const ResponseResult&) = default;
};
constexpr auto describe_wire(const ResponseResult*) {
  // Kept in a local variable so that one flag can be changed before returning; the description of
  // UnitResult, built by the same helper, is unaffected.
  auto d = quillet::one_of<ResponseResult>("Result_of_Response_or_string", "Ok", "Err");
  d.closed = false;  // the built-in result admits other properties beside its tag
  return d;
}

}  // namespace fenmoor
