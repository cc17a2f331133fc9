// Every request the client sends to the service: the enum Request and its payloads.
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

using quillet::field;
using quillet::record;

enum class PostProcessor : std::uint32_t { Logits, Logprobs, Score };
constexpr auto describe_wire(const PostProcessor*) {
  // Paired with the enumerators by position, so Logits is 0, Logprobs 1 and Score 2. Forward
  // starts out with Logits.
  return quillet::unit_enum<PostProcessor>("PostProcessor", "Logits", "Logprobs", "Score");
}

// This enum is itself an alternative of Request, so a signal is sent without any payload record. A
// value-initialised Signals is 0, which is Exit, so choose the signal explicitly.
enum class Signals : std::uint32_t { Exit, SimulateWorkerError, DeallocAll };
constexpr auto describe_wire(const Signals*) {
  return quillet::unit_enum<Signals>("Signals", "Exit", "SimulateWorkerError", "DeallocAll");
}

// Sampling and stopping settings. Every encoded field has a default; the three fields after
// the encoded ones in meaning (serialized_python, resolved_tools, recursion_depth) live only
// in memory.
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  // Absent and 0 are different values on the wire. Leave it empty to send no limit of your own
  // instead of writing 0.
  std::optional<std::uint32_t> max_num_tokens;
  float temperature = 1.0f;
  float top_p = 1.0f;
  std::string serialized_python;
  // In milliseconds: 60000 is 60 seconds. Changing this initialiser changes what every sender that
  // leaves the field alone asks for.
  std::uint64_t max_ttft_ms = 60000;
  std::vector<std::string> tool_uris;
  std::optional<std::vector<std::string>> resolved_tools;
  std::uint8_t recursion_depth = 0;
  // Compares the in-memory fields too. Two values that encode to the same bytes are unequal if,
  // say, only one has resolved_tools set, and a value with it set does not equal its own copy
  // after a trip over the wire. The requests that hold a GenerateParameters inherit this.
  friend bool operator==(const GenerateParameters&, const GenerateParameters&) = default;
};
constexpr auto describe_wire(const GenerateParameters*) {
  using S = GenerateParameters;
  // skip() keeps a member in the list but out of the encoded form; a new member meant only for
  // memory needs it. max_num_tokens has no defaulted() mark, as it is an optional and is empty
  // when not given.
  return record<S>("GenerateParameters", QFIELD(S, stop_sequences).defaulted(), QFIELD(S, max_num_tokens),
                   QFIELD(S, temperature).defaulted(), QFIELD(S, top_p).defaulted(),
                   QFIELD(S, serialized_python).skip(), QFIELD(S, max_ttft_ms).defaulted(),
                   QFIELD(S, tool_uris).defaulted(), QFIELD(S, resolved_tools).skip(),
                   QFIELD(S, recursion_depth).skip());
}

struct Forward {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  // Each entry pairs one number with its own row of floats. It is a list, so order is kept, the
  // same number can occur twice, and rows may differ in length. TrainRequest uses the same shape.
  std::vector<std::pair<std::uint32_t, std::vector<float>>> image_tokens;
  PostProcessor post_processor = PostProcessor::Logits;
  std::optional<std::int64_t> adapter_idx;
  friend bool operator==(const Forward&, const Forward&) = default;
};
constexpr auto describe_wire(const Forward*) {
  using S = Forward;
  // Every adapter_idx in this header is marked word_sized(), optional or not, while the 64-bit
  // request_id fields are not. Give the mark to an adapter_idx in a new request too, so that it is
  // described the same way.
  return record<S>("Forward", QFIELD(S, model_tag), QFIELD(S, tokens), QFIELD(S, image_tokens),
                   QFIELD(S, post_processor), QFIELD(S, adapter_idx).word_sized());
}

struct Load {
  std::string load_path;
  std::string model_tag;
  // Optional, so a request without an id stays distinct from one whose id is 0.
  std::optional<std::uint64_t> request_id;
  friend bool operator==(const Load&, const Load&) = default;
};
constexpr auto describe_wire(const Load*) {
  using S = Load;
  return record<S>("Load", QFIELD(S, load_path), QFIELD(S, model_tag), QFIELD(S, request_id));
}

// The three floats and step start at 0 and are not optional. A forgotten value is thus sent as a
// real 0, for example a learning rate lr of 0, and the receiver cannot tell it from a chosen one;
// set all four.
struct OptimStep {
  float lr = 0;
  float wd = 0;
  float max_grad_norm = 0;
  std::uint64_t step = 0;
  std::string model_tag;
  std::optional<std::int64_t> adapter_idx;
  std::optional<std::uint64_t> request_id;
  friend bool operator==(const OptimStep&, const OptimStep&) = default;
};
constexpr auto describe_wire(const OptimStep*) {
  using S = OptimStep;
  return record<S>("OptimStep", QFIELD(S, lr), QFIELD(S, wd), QFIELD(S, max_grad_norm), QFIELD(S, step),
                   QFIELD(S, model_tag), QFIELD(S, adapter_idx).word_sized(), QFIELD(S, request_id));
}

struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::optional<std::uint64_t> request_id;
  friend bool operator==(const Save&, const Save&) = default;
};
constexpr auto describe_wire(const Save*) {
  using S = Save;
  // inference_only is always sent as a definite bool, false unless set, while model_key and
  // request_id can be absent. AdapterSave has the same three fields but lists request_id before
  // model_key, so do not copy one list for the other.
  return record<S>("Save", QFIELD(S, save_path), QFIELD(S, model_tag), QFIELD(S, inference_only),
                   QFIELD(S, model_key), QFIELD(S, request_id));
}

// Usually built through new_without_ranks, which returns the struct by value. It has no parameters
// for ranks, is_bidirectional, spawn_lora or override_with_scalar_head, so a caller with its own
// choice for these sets them on the returned object before sending it.
struct Spawn {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  // Optional here, while pp and dp are plain numbers starting at 0. new_without_ranks takes a
  // plain tp, so only code that fills the struct by hand can leave it out.
  std::optional<std::uint32_t> tp;
  std::uint32_t pp = 0;
  std::uint32_t dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  std::uint32_t kv_cache_len = 0;
  // Training and inference have separate sequence limits in the message, but new_without_ranks
  // takes a single max_seqlen. The two can still end up different, since the training batch budget
  // may limit the sequence length.
  std::uint32_t max_seqlen_train = 0;
  std::uint32_t max_seqlen_inf = 0;
  std::uint32_t num_adapters = 0;
  // Plain numbers in the message, although new_without_ranks accepts both budgets as optionals. A
  // missing budget must therefore be settled as a number before sending; the receiver never sees
  // "not given".
  std::uint32_t max_tokens_in_inf_batch = 0;
  std::uint32_t max_tokens_in_train_batch = 0;
  std::optional<std::uint64_t> request_id;
  bool is_bidirectional = false;
  bool is_trainable = false;
  bool spawn_lora = false;
  bool override_with_scalar_head = false;
  std::optional<std::string> api_key;
  std::optional<std::vector<std::uint32_t>> ranks;
  std::optional<std::string> extra_params;

  // Fills a spawn request from the model builder's settings. Warns (target
  // "fenmoor_shared::requests") when the training batch budget limits the sequence length.
  static Spawn new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                                 std::optional<std::string> model_path, std::uint32_t tp, std::uint32_t pp,
                                 std::uint32_t dp, std::string tokenizer, bool tokenizer_pretrained,
                                 std::uint32_t kv_cache_len, std::uint32_t max_seqlen, std::uint32_t num_adapters,
                                 std::optional<std::uint32_t> max_tokens_in_inf_batch,
                                 std::optional<std::uint32_t> max_tokens_in_train_batch,
                                 std::optional<std::uint64_t> request_id, bool is_trainable,
                                 std::optional<std::string> extra_params, std::optional<std::string> api_key);
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
constexpr auto describe_wire(const Spawn*) {
  using S = Spawn;
  // api_key is the one field in this header marked redacted(). A Spawn can reach log lines as part
  // of a Request passed to debug_text, so keep the mark, and add it to any new field that holds a
  // credential.
  return record<S>("Spawn", QFIELD(S, model_tag), QFIELD(S, model_config), QFIELD(S, model_path), QFIELD(S, tp),
                   QFIELD(S, pp), QFIELD(S, dp), QFIELD(S, tokenizer), QFIELD(S, tokenizer_pretrained),
                   QFIELD(S, kv_cache_len), QFIELD(S, max_seqlen_train), QFIELD(S, max_seqlen_inf),
                   QFIELD(S, num_adapters), QFIELD(S, max_tokens_in_inf_batch),
                   QFIELD(S, max_tokens_in_train_batch), QFIELD(S, request_id), QFIELD(S, is_bidirectional),
                   QFIELD(S, is_trainable), QFIELD(S, spawn_lora), QFIELD(S, override_with_scalar_head),
                   QFIELD(S, api_key).redacted(), QFIELD(S, ranks), QFIELD(S, extra_params));
}

struct AdapterSpawn {
  // The field is called backbone_tag here but backbone_model_tag in AdapterSave and AdapterLoad.
  // These are the names used in JSON, so making them alike would change the messages.
  std::string backbone_tag;
  std::string adapter_tag;
  std::optional<std::string> model_path;
  std::optional<std::uint64_t> request_id;
  std::optional<std::int64_t> adapter_idx;
  friend bool operator==(const AdapterSpawn&, const AdapterSpawn&) = default;
};
constexpr auto describe_wire(const AdapterSpawn*) {
  using S = AdapterSpawn;
  return record<S>("AdapterSpawn", QFIELD(S, backbone_tag), QFIELD(S, adapter_tag), QFIELD(S, model_path),
                   QFIELD(S, request_id), QFIELD(S, adapter_idx).word_sized());
}

struct AdapterSave {
  std::string save_path;
  std::string backbone_model_tag;
  bool inference_only = false;
  // Not optional, unlike in AdapterSpawn: a save has to name its adapter, and one left unset is
  // sent as adapter 0, not as "no adapter". AdapterLoad follows the same rule.
  std::int64_t adapter_idx = 0;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> model_key;
  friend bool operator==(const AdapterSave&, const AdapterSave&) = default;
};
constexpr auto describe_wire(const AdapterSave*) {
  using S = AdapterSave;
  return record<S>("AdapterSave", QFIELD(S, save_path), QFIELD(S, backbone_model_tag), QFIELD(S, inference_only),
                   QFIELD(S, adapter_idx).word_sized(), QFIELD(S, request_id), QFIELD(S, model_key));
}

struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  std::int64_t adapter_idx = 0;
  std::optional<std::uint64_t> request_id;
  friend bool operator==(const AdapterLoad&, const AdapterLoad&) = default;
};
constexpr auto describe_wire(const AdapterLoad*) {
  using S = AdapterLoad;
  return record<S>("AdapterLoad", QFIELD(S, load_path), QFIELD(S, backbone_model_tag),
                   QFIELD(S, adapter_idx).word_sized(), QFIELD(S, request_id));
}

struct GenerateRequest {
  std::string prompt;
  std::string model_tag;
  GenerateParameters create_params;
  bool streaming = false;
  std::optional<std::int64_t> adapter_idx;
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};
constexpr auto describe_wire(const GenerateRequest*) {
  using S = GenerateRequest;
  // create_params is marked defaulted() as a whole, and so is streaming, so a message with only a
  // prompt and a model tag is enough. The text in described() is part of the description handed to
  // quillet, not a source comment.
  return record<S>("GenerateRequest", QFIELD(S, prompt), QFIELD(S, model_tag), QFIELD(S, create_params).defaulted(),
                   QFIELD(S, streaming).defaulted().described("if `true` the response will be a stream"),
                   QFIELD(S, adapter_idx).word_sized());
}

struct TokenCreate {
  std::string model_tag;
  std::vector<std::uint32_t> prompt;
  GenerateParameters create_params;
  std::optional<std::int64_t> adapter_idx;
  // Here the numbers and the float rows are two separate lists, where Forward keeps them together
  // as pairs. The struct does not tie their lengths, so whoever fills one must keep the other in
  // step.
  std::vector<std::uint32_t> patch_indices;
  std::vector<std::vector<float>> patches;
  bool stream_answer = false;
  friend bool operator==(const TokenCreate&, const TokenCreate&) = default;
};
constexpr auto describe_wire(const TokenCreate*) {
  using S = TokenCreate;
  // Unlike in GenerateRequest, neither create_params nor stream_answer is marked defaulted(), so
  // write both out when composing such a message by hand. The streaming flag also has its own name
  // here.
  return record<S>("TokenCreate", QFIELD(S, model_tag), QFIELD(S, prompt), QFIELD(S, create_params),
                   QFIELD(S, adapter_idx).word_sized(), QFIELD(S, patch_indices), QFIELD(S, patches),
                   QFIELD(S, stream_answer));
}

// One named argument of a loss.
struct LossArg : std::variant<FloatArray, IntArray, float, std::uint32_t> {
  using variant::variant;
  friend bool operator==(const LossArg&, const LossArg&) = default;
};
// The C++ type of the value picks the variant: 1.0f becomes Float and 1u becomes Int. The two
// scalars are not interchangeable on the wire, so give a whole-number setting the type that its
// loss expects.
constexpr auto describe_wire(const LossArg*) { return quillet::one_of<LossArg>("LossArg", "Floats", "Ints", "Float", "Int"); }

struct TrainRequest {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> image_tokens;
  std::vector<float> loss_target;
  // The loss is chosen by text, and its settings travel beside it in loss_args by name. Neither is
  // checked against the other in this struct, so a new loss needs no new field here.
  std::string loss_qualifier;
  std::optional<std::int64_t> adapter_idx;
  quillet::OrderedMap<LossArg> loss_args;  // in the order the arguments were built
  std::vector<std::uint32_t> cum_lens;
  friend bool operator==(const TrainRequest&, const TrainRequest&) = default;
};
constexpr auto describe_wire(const TrainRequest*) {
  using S = TrainRequest;
  return record<S>("TrainRequest", QFIELD(S, model_tag), QFIELD(S, tokens), QFIELD(S, image_tokens),
                   QFIELD(S, loss_target), QFIELD(S, loss_qualifier), QFIELD(S, adapter_idx).word_sized(),
                   QFIELD(S, loss_args), QFIELD(S, cum_lens));
}

struct DeallocModelRequest {
  std::string model_tag;
  friend bool operator==(const DeallocModelRequest&, const DeallocModelRequest&) = default;
};
constexpr auto describe_wire(const DeallocModelRequest*) {
  return record<DeallocModelRequest>("DeallocModelRequest", QFIELD(DeallocModelRequest, model_tag));
}

struct SerializedPythonRequest {
  // One string that this layer passes on without looking inside. It is unrelated to
  // GenerateParameters::serialized_python, which is never encoded.
  std::string serialized_body;
  friend bool operator==(const SerializedPythonRequest&, const SerializedPythonRequest&) = default;
};
constexpr auto describe_wire(const SerializedPythonRequest*) {
  return record<SerializedPythonRequest>("SerializedPythonRequest", QFIELD(SerializedPythonRequest, serialized_body));
}

struct EmbeddingRequest {
  std::string model_tag;
  // One field for both kinds of input, so a single request type covers them; the alternative held
  // decides which one is sent.
  TokensOrString tokens_or_str;
  std::optional<std::int64_t> adapter_idx;
  friend bool operator==(const EmbeddingRequest&, const EmbeddingRequest&) = default;
};
constexpr auto describe_wire(const EmbeddingRequest*) {
  using S = EmbeddingRequest;
  return record<S>("EmbeddingRequest", QFIELD(S, model_tag), QFIELD(S, tokens_or_str),
                   QFIELD(S, adapter_idx).word_sized());
}

struct EmbedImageRequest {
  // Comes first in this record, while Load and Save have it last and AdapterSpawn has it in the
  // middle. Follow the order of each record instead of assuming a common place.
  std::optional<std::uint64_t> request_id;
  std::string model_tag;
  Image image;
  friend bool operator==(const EmbedImageRequest&, const EmbedImageRequest&) = default;
};
constexpr auto describe_wire(const EmbedImageRequest*) {
  using S = EmbedImageRequest;
  return record<S>("EmbedImageRequest", QFIELD(S, request_id), QFIELD(S, model_tag), QFIELD(S, image));
}

// ---- requests about one spawned model (FrontRequestWithTag) --------------------------------

struct TokenizeRequest {
  std::string model_tag;
  std::string data;
  friend bool operator==(const TokenizeRequest&, const TokenizeRequest&) = default;
};
constexpr auto describe_wire(const TokenizeRequest*) {
  return record<TokenizeRequest>("TokenizeRequest", QFIELD(TokenizeRequest, model_tag), QFIELD(TokenizeRequest, data));
}

struct DetokenizeRequest {
  std::string model_tag;
  // Token numbers, where the field of the same name in TokenizeRequest is text. The variant name,
  // Tokenize or Detokenize, tells a reader which type to expect.
  std::vector<std::uint32_t> data;
  friend bool operator==(const DetokenizeRequest&, const DetokenizeRequest&) = default;
};
constexpr auto describe_wire(const DetokenizeRequest*) {
  return record<DetokenizeRequest>("DetokenizeRequest", QFIELD(DetokenizeRequest, model_tag),
                                   QFIELD(DetokenizeRequest, data));
}

struct TokenizeThreadRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  friend bool operator==(const TokenizeThreadRequest&, const TokenizeThreadRequest&) = default;
};
constexpr auto describe_wire(const TokenizeThreadRequest*) {
  return record<TokenizeThreadRequest>("TokenizeThreadRequest", QFIELD(TokenizeThreadRequest, model_tag),
                                       QFIELD(TokenizeThreadRequest, turns));
}

struct GetStatsRequest {
  std::string model_tag;
  friend bool operator==(const GetStatsRequest&, const GetStatsRequest&) = default;
};
constexpr auto describe_wire(const GetStatsRequest*) {
  return record<GetStatsRequest>("GetStatsRequest", QFIELD(GetStatsRequest, model_tag));
}

struct SerializeStringThreadRequest {
  std::string model_tag;
  // Each turn travels with its own weight, so the two cannot get out of step when turns are added
  // or dropped. The vector keeps the conversation order.
  std::vector<std::pair<Turn, TurnWeight>> turns;
  friend bool operator==(const SerializeStringThreadRequest&, const SerializeStringThreadRequest&) = default;
};
constexpr auto describe_wire(const SerializeStringThreadRequest*) {
  using S = SerializeStringThreadRequest;
  return record<S>("SerializeStringThreadRequest", QFIELD(S, model_tag), QFIELD(S, turns));
}

struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  // The same pairing as in SerializeStringThreadRequest, with TokenizedTurn in place of Turn. The
  // field is named tokenized_turns here, though RecipeTokenizedChatRequest calls its list of such
  // turns just turns.
  std::vector<std::pair<TokenizedTurn, TurnWeight>> tokenized_turns;
  friend bool operator==(const SerializeTokenizedThreadRequest&, const SerializeTokenizedThreadRequest&) = default;
};
constexpr auto describe_wire(const SerializeTokenizedThreadRequest*) {
  using S = SerializeTokenizedThreadRequest;
  return record<S>("SerializeTokenizedThreadRequest", QFIELD(S, model_tag), QFIELD(S, tokenized_turns));
}

struct RecipeChatRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  // The in-memory parts of these settings, such as resolved_tools and recursion_depth, do not
  // travel with the request. A receiver sees only the encoded ones.
  GenerateParameters create_params;
  bool stream = false;
  friend bool operator==(const RecipeChatRequest&, const RecipeChatRequest&) = default;
};
constexpr auto describe_wire(const RecipeChatRequest*) {
  using S = RecipeChatRequest;
  // The flag is called stream here, streaming in GenerateRequest and stream_answer in TokenCreate.
  // All three are field names in JSON, so code that builds messages by hand must use the right
  // one.
  return record<S>("RecipeChatRequest", QFIELD(S, model_tag), QFIELD(S, turns), QFIELD(S, create_params),
                   QFIELD(S, stream));
}

struct RecipeTokenizedChatRequest {
  std::string model_tag;
  std::vector<TokenizedTurn> turns;
  GenerateParameters create_params;
  bool stream = false;
  friend bool operator==(const RecipeTokenizedChatRequest&, const RecipeTokenizedChatRequest&) = default;
};
constexpr auto describe_wire(const RecipeTokenizedChatRequest*) {
  using S = RecipeTokenizedChatRequest;
  return record<S>("RecipeTokenizedChatRequest", QFIELD(S, model_tag), QFIELD(S, turns), QFIELD(S, create_params),
                   QFIELD(S, stream));
}

struct CharToTokenRewardsRequest {
  std::string model_tag;
  std::string text;
  // The struct does not tie the number of rewards to the text, so the caller must supply a fitting
  // list. text.size() counts bytes: "é" is 2 bytes in UTF-8 but one character.
  std::vector<float> char_rewards;
  friend bool operator==(const CharToTokenRewardsRequest&, const CharToTokenRewardsRequest&) = default;
};
constexpr auto describe_wire(const CharToTokenRewardsRequest*) {
  using S = CharToTokenRewardsRequest;
  return record<S>("CharToTokenRewardsRequest", QFIELD(S, model_tag), QFIELD(S, text), QFIELD(S, char_rewards));
}

struct GetModelInfoRequest {
  std::string model_tag;
  friend bool operator==(const GetModelInfoRequest&, const GetModelInfoRequest&) = default;
};
constexpr auto describe_wire(const GetModelInfoRequest*) {
  return record<GetModelInfoRequest>("GetModelInfoRequest", QFIELD(GetModelInfoRequest, model_tag));
}

struct FrontRequestWithTag
    : std::variant<TokenizeRequest, DetokenizeRequest, TokenizeThreadRequest, GetStatsRequest,
                   SerializeStringThreadRequest, SerializeTokenizedThreadRequest, RecipeChatRequest,
                   RecipeTokenizedChatRequest, CharToTokenRewardsRequest, GetModelInfoRequest> {
  using variant::variant;
  friend bool operator==(const FrontRequestWithTag&, const FrontRequestWithTag&) = default;
};
constexpr auto describe_wire(const FrontRequestWithTag*) {
  // Ten names for ten alternatives, matched by position. Most drop the word Request from the type
  // name, but RecipeChatRequest becomes ChatRequest, RecipeTokenizedChatRequest becomes
  // TokenizedChatRequest, and GetModelInfoRequest stays whole. Add a new alternative and its name
  // at the same place in both lists.
  return quillet::one_of<FrontRequestWithTag>("FrontRequestWithTag", "Tokenize", "Detokenize", "TokenizeThread",
                                              "GetStats", "SerializeStringThread", "SerializeTokenizedThread",
                                              "ChatRequest", "TokenizedChatRequest", "CharToTokenRewards",
                                              "GetModelInfoRequest");
}

// ---- general requests (FrontRequestWithoutTag) ---------------------------------------------

struct SpawnedModelsRequest {
  // There are no members to compare, so any two of these are equal. The type exists to give the
  // variant an alternative; its name carries the entire request.
  friend bool operator==(const SpawnedModelsRequest&, const SpawnedModelsRequest&) = default;
};
constexpr auto describe_wire(const SpawnedModelsRequest*) {
  return record<SpawnedModelsRequest>("SpawnedModelsRequest");
}

// A chat request sent for tool-assisted completion; encoded exactly as the wrapped request.
struct ThreadWithToolsRequest {
  RecipeChatRequest request;
  friend bool operator==(const ThreadWithToolsRequest&, const ThreadWithToolsRequest&) = default;
};
constexpr auto describe_wire(const ThreadWithToolsRequest*) {
  // newtype adds no layer of its own, so the fields look just like those of a chat request. Only
  // the variant names differ: ThreadWithTools under GeneralReq against ChatRequest under ModelReq.
  // Sending a bare RecipeChatRequest through FrontRequestWithTag therefore asks for the other
  // thing.
  return quillet::newtype("ThreadWithToolsRequest", &ThreadWithToolsRequest::request);
}

struct GetGraderConfigRequest {
  std::string grader_key;
  std::optional<std::string> use_case;
  friend bool operator==(const GetGraderConfigRequest&, const GetGraderConfigRequest&) = default;
};
constexpr auto describe_wire(const GetGraderConfigRequest*) {
  return record<GetGraderConfigRequest>("GetGraderConfigRequest", QFIELD(GetGraderConfigRequest, grader_key),
                                        QFIELD(GetGraderConfigRequest, use_case));
}

// The group is not strictly free of model tags: ThreadWithToolsRequest carries one inside its
// wrapped chat request. Code that needs the model of a request must look there too.
struct FrontRequestWithoutTag : std::variant<SpawnedModelsRequest, ThreadWithToolsRequest, GetGraderConfigRequest> {
  using variant::variant;
  friend bool operator==(const FrontRequestWithoutTag&, const FrontRequestWithoutTag&) = default;
};
constexpr auto describe_wire(const FrontRequestWithoutTag*) {
  return quillet::one_of<FrontRequestWithoutTag>("FrontRequestWithoutTag", "SpawnedModels", "ThreadWithTools",
                                                 "GetGraderConfig");
}

struct FrontRequest : std::variant<FrontRequestWithTag, FrontRequestWithoutTag> {
  using variant::variant;
  friend bool operator==(const FrontRequest&, const FrontRequest&) = default;
};
constexpr auto describe_wire(const FrontRequest*) {
  // Adds one more level of naming. A TokenizeRequest, for example, is nested as FrontRequest, then
  // ModelReq, then Tokenize; a SpawnedModelsRequest as FrontRequest, then GeneralReq, then
  // SpawnedModels.
  return quillet::one_of<FrontRequest>("FrontRequest", "ModelReq", "GeneralReq");
}

// ---- the request enum ----------------------------------------------------------------------

struct Request
    : std::variant<Forward, Load, OptimStep, Save, Signals, Spawn, AdapterSpawn, AdapterSave, AdapterLoad,
                   GenerateRequest, TokenCreate, TrainRequest, DeallocModelRequest, SerializedPythonRequest,
                   EmbeddingRequest, FrontRequest, EmbedImageRequest> {
  using variant::variant;
  // Compares which alternative is held before comparing its content, so requests of different
  // kinds are never equal. A request holding a NaN float is unequal to itself.
  friend bool operator==(const Request&, const Request&) = default;
};
constexpr auto describe_wire(const Request*) {
  // Seventeen names matched by position to the alternatives. Three differ from their types:
  // GenerateRequest is StringCreate, DeallocModelRequest is DeallocModel and
  // SerializedPythonRequest is SerializedPython. Inserting an alternative in the middle shifts the
  // index of all that follow, so both ends must agree on the same order. A default-built Request
  // is an empty Forward.
  return quillet::one_of<Request>("Request", "Forward", "Load", "OptimStep", "Save", "Signals", "Spawn",
                                  "AdapterSpawn", "AdapterSave", "AdapterLoad", "StringCreate", "TokenCreate",
                                  "TrainRequest", "DeallocModel", "SerializedPython", "EmbeddingRequest",
                                  "FrontRequest", "EmbedImageRequest");
}

}  // namespace fenmoor
