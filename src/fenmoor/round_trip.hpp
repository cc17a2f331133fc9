// Typed requests: which Request variant carries each payload, and which Response variant the
// service must answer it with.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>
#include <utility>

#include "fenmoor/requests.hpp"
#include "fenmoor/responses.hpp"

namespace fenmoor {

template <class T>
struct RoundTrip;  // specialised below for every payload sent with a single answer

template <std::size_t AnswerIndex>
struct ExpectsAnswer {
  static constexpr std::size_t answer_index = AnswerIndex;
  using Answer = quillet::variant_alternative_t<AnswerIndex, Response>;
};

// The index of the Response variant named `name`, found in the type's description, so that
// inserting a variant can never shift an index silently; an unknown name does not compile.
consteval std::size_t answer(std::string_view name) {
  constexpr auto variants = quillet::description_of<Response>().variants;
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  throw "no Response variant of that name";
}

inline constexpr std::size_t answer_int_array = answer("IntArray"), answer_float_array = answer("FloatArray"),
                             answer_create = answer("CreateResponse"), answer_string = answer("StringResponse"),
                             answer_result = answer("Result"), answer_token_create = answer("TokenCreateResponse"),
                             answer_tokenized_turns = answer("TokenizedTurns"),
                             answer_serialized_thread = answer("SerializedThread"),
                             answer_model_info = answer("ModelInfoResponse"),
                             answer_grader_config = answer("GraderConfigResponse"), answer_save = answer("SaveResponse"),
                             answer_turns = answer("Turns");

// The `T` a request was made from: found by walking the one-of types it is wrapped in. `V` may
// be const; the payload found is as const as it.
template <class T, class V>
auto* find_payload(V& value) {
  using Found = std::conditional_t<std::is_const_v<V>, const T, T>;
  if constexpr (std::is_same_v<std::remove_const_t<V>, T>) {
    return &value;
  } else if constexpr (requires { typename quillet::variant_base_t<std::remove_const_t<V>>; }) {
    return std::visit([](auto& alternative) -> Found* { return find_payload<T>(alternative); },
                      quillet::as_variant(value));
  } else {
    return static_cast<Found*>(nullptr);
  }
}

#define FENMOOR_ROUND_TRIP(Payload, answer, wrap)                              \
  template <>                                                                  \
  struct RoundTrip<Payload> : ExpectsAnswer<answer> {                          \
    static Request to_request(Payload p) { return wrap; }                      \
    /* The payload of a request made by to_request. */                         \
    static const Payload& payload(const Request& r) { return *find_payload<Payload>(r); } \
    static Payload& payload(Request& r) { return *find_payload<Payload>(r); } \
  };

#define FENMOOR_MODEL_REQ(p) Request(FrontRequest(FrontRequestWithTag(std::move(p))))
#define FENMOOR_GENERAL_REQ(p) Request(FrontRequest(FrontRequestWithoutTag(std::move(p))))

FENMOOR_ROUND_TRIP(TokenizeRequest, answer_int_array, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(DetokenizeRequest, answer_string, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(TokenizeThreadRequest, answer_tokenized_turns, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(SerializeStringThreadRequest, answer_serialized_thread, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(SerializeTokenizedThreadRequest, answer_serialized_thread, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(RecipeChatRequest, answer_create, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(RecipeTokenizedChatRequest, answer_token_create, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(CharToTokenRewardsRequest, answer_float_array, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(GetModelInfoRequest, answer_model_info, FENMOOR_MODEL_REQ(p))
FENMOOR_ROUND_TRIP(ThreadWithToolsRequest, answer_turns, FENMOOR_GENERAL_REQ(p))
FENMOOR_ROUND_TRIP(GetGraderConfigRequest, answer_grader_config, FENMOOR_GENERAL_REQ(p))
FENMOOR_ROUND_TRIP(Forward, answer_float_array, Request(std::move(p)))
FENMOOR_ROUND_TRIP(GenerateRequest, answer_create, Request(std::move(p)))
FENMOOR_ROUND_TRIP(TokenCreate, answer_token_create, Request(std::move(p)))
FENMOOR_ROUND_TRIP(TrainRequest, answer_result, Request(std::move(p)))
FENMOOR_ROUND_TRIP(OptimStep, answer_result, Request(std::move(p)))
FENMOOR_ROUND_TRIP(SerializedPythonRequest, answer_string, Request(std::move(p)))
FENMOOR_ROUND_TRIP(DeallocModelRequest, answer_result, Request(std::move(p)))
FENMOOR_ROUND_TRIP(Save, answer_save, Request(std::move(p)))

#undef FENMOOR_GENERAL_REQ
#undef FENMOOR_MODEL_REQ
#undef FENMOOR_ROUND_TRIP

}  // namespace fenmoor
