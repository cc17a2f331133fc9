// Typed requests: which Request variant carries each payload, and which Response variant the
// service must answer it with.
#pragma once

#include <cstddef>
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

// Response variant indices.
inline constexpr std::size_t answer_int_array = 0, answer_float_array = 1, answer_create = 3, answer_string = 4,
                             answer_result = 5, answer_token_create = 8, answer_tokenized_turns = 12,
                             answer_serialized_thread = 13, answer_model_info = 15, answer_grader_config = 16,
                             answer_save = 17, answer_turns = 18;

#define FENMOOR_ROUND_TRIP(Payload, answer, wrap)                \
  template <>                                                    \
  struct RoundTrip<Payload> : ExpectsAnswer<answer> {            \
    static Request to_request(Payload p) { return wrap; }        \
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
