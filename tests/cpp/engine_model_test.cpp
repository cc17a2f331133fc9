// The engine's models end to end: the real model answers questions, batching changes nothing a
// generation draws, generations stop where they must, a saved model loads back the same, and a
// LoRA adapter trains alone over shared weights.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "service/engine/chat.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/model.hpp"

namespace orvel_engine {
namespace {

namespace fs = std::filesystem;

// An empty XDG_CACHE_HOME counts as unset. HOME is read only in that case, and must then be set.
std::string smollm2_path() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path root = cache && *cache ? fs::path(cache) : fs::path(std::getenv("HOME")) / ".cache";
  return (root / "orvel-local" / "models" / "SmolLM2-135M-Instruct.Q4_1.gguf").string();
}

// The real model, loaded once for the whole file; the tests fail without it (setup fetches it).
const LoadedModel& smollm2() {
  // The static is initialised by the first caller and shared by every later test, so the load is
  // paid for once. ADD_FAILURE records the failure without returning, so load_model still runs on
  // a missing path. The limit 1 << 34 is 16 GiB.
  static const LoadedModel model = [] {
    if (!fs::exists(smollm2_path())) ADD_FAILURE() << smollm2_path() << " is missing: run scripts/setup.sh";
    return load_model(smollm2_path(), std::uint64_t(1) << 34);
  }();
  return model;
}

// Each call builds a new model, so a test can train over its result without touching another
// test's weights.
LoadedModel tiny() { return make_tiny_model(7, std::make_shared<Tokenizer>(Tokenizer::byte_level())); }

// Builds the token sequence the model is to continue: the opening tokens, the template's default
// system turn if it has one, the user's turn, then an assistant turn that is opened but not
// closed, so that the next token drawn is the first of the answer.
std::vector<std::uint32_t> chat_prompt(const LoadedModel& model, const std::string& question) {
  ChatFormat chat = ChatFormat::from_template(model.chat_template, model.tokenizer);
  std::vector<std::uint32_t> prompt = chat.begin();
  auto turn = [&](const std::string& role, const std::string& text) {
    for (auto t : chat.open(role)) prompt.push_back(t);
    for (auto t : model.tokenizer->encode(text)) prompt.push_back(t);
    prompt.push_back(chat.end_of_turn());
    for (auto t : chat.after_turn()) prompt.push_back(t);
  };
  if (chat.default_system()) turn("system", *chat.default_system());
  turn("user", question);
  for (auto t : chat.open("assistant")) prompt.push_back(t);
  return prompt;
}

// Temperature 0 makes the reply repeatable, which the tests that compare replies rely on. Callers
// override fields afterwards when they need sampling or another capacity. Capacity bounds prompt
// and reply together, so it can end a generation before max_new does.
GenerationRequest greedy(std::vector<std::uint32_t> prompt, std::uint32_t max_new, std::vector<std::uint32_t> stops = {}) {
  GenerationRequest request;
  request.prompt = std::move(prompt);
  request.max_new_tokens = max_new;
  request.capacity = 4096;
  request.temperature = 0;
  request.stop_tokens = std::move(stops);
  return request;
}

// Starts every request at once and waits for all of them.
std::vector<GenerationResult> run(Model& model, std::vector<GenerationRequest> requests) {
  std::vector<std::future<GenerationResult>> futures;
  for (auto& request : requests) {
    auto promise = std::make_shared<std::promise<GenerationResult>>();
    // The future is taken before the request is handed over, because the callback may fire as soon
    // as generate is called. Futures are kept in request order, so result i belongs to request i
    // whichever finishes first.
    futures.push_back(promise->get_future());
    // The callback shares ownership of the promise, which keeps it alive after this iteration
    // ends. It must be called exactly once: a second set_value would throw, and without a call the
    // wait below could not complete normally.
    request.done = [promise](GenerationResult result) { promise->set_value(std::move(result)); };
    model.generate(std::move(request));
  }
  std::vector<GenerationResult> results;
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

TEST(RealModel, AnswersSimpleQuestions) {
  const LoadedModel& model = smollm2();
  ChatFormat chat = ChatFormat::from_template(model.chat_template, model.tokenizer);
  ASSERT_TRUE(chat.recognised());
  Model instance(model, false, false);
  const std::pair<const char*, const char*> cases[] = {
      {"What is the capital of France?", "Paris"},
      {"What is the capital of Japan?", "Tokyo"},
      {"How many legs does a spider have? Answer with a number.", "8"},
  };
  std::vector<GenerationRequest> requests;
  // The chat's stop tokens end a reply at the close of its turn; 48 tokens is the bound if none is
  // drawn.
  for (const auto& [question, expected] : cases) requests.push_back(greedy(chat_prompt(model, question), 48, chat.stop_tokens()));
  auto results = run(instance, std::move(requests));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string answer = model.tokenizer->decode(results[i].tokens.data(), results[i].tokens.size());
    // A substring is enough, since the model may wrap the expected word in a sentence.
    EXPECT_NE(answer.find(cases[i].second), std::string::npos) << cases[i].first << " -> " << answer;
  }
}

TEST(Generation, BatchedDrawsWhatEachDrawsAlone) {
  LoadedModel model = tiny();
  Model instance(model, false, false);
  std::vector<std::vector<std::uint32_t>> prompts;
  // Prompt i ends in i + 1 letters, so the prompts differ in length as well as in content.
  for (int i = 0; i < 6; ++i) prompts.push_back(model.tokenizer->encode("prompt number " + std::string(i + 1, 'x')));
  // Replies of different lengths, so that generations leave the batch while others go on (and
  // take over the places they leave).
  auto request_for = [&](std::size_t i) {
    // For i from 0 to 5, (i * 7) % 6 is i itself, so the reply limits are 4, 9, 14, 19, 24 and 29
    // tokens.
    GenerationRequest request = greedy(prompts[i], static_cast<std::uint32_t>(4 + 5 * ((i * 7) % 6)));
    // Sampling above temperature 0 makes the reply depend on the random draws, so a batch that
    // mixed up its requests' random state would show. The seed is derived from the prompt, hence
    // the same in both runs.
    request.temperature = 0.8f;
    request.seed = prompts[i].size();
    return request;
  };
  std::vector<GenerationResult> alone;
  // Each run returns before the next request starts, so none of these generations shares a batch
  // with another.
  for (std::size_t i = 0; i < prompts.size(); ++i) alone.push_back(run(instance, {request_for(i)}).front());
  std::vector<GenerationRequest> together;
  for (std::size_t i = 0; i < prompts.size(); ++i) together.push_back(request_for(i));
  auto batched = run(instance, std::move(together));
  for (std::size_t i = 0; i < prompts.size(); ++i) EXPECT_EQ(batched[i].tokens, alone[i].tokens) << i;
}

TEST(Generation, EndsAtLengthCapacityStopTokenAndCancel) {
  LoadedModel model = tiny();
  Model instance(model, false, false);
  const auto prompt = model.tokenizer->encode("hello");
  auto length = run(instance, {greedy(prompt, 5)}).front();
  EXPECT_EQ(length.finish, Finish::length);
  EXPECT_EQ(length.tokens.size(), 5u);

  GenerationRequest capped = greedy(prompt, 100);
  // Room for the prompt and three more tokens: capacity runs out long before the 100 allowed, and
  // is reported as length too.
  capped.capacity = static_cast<std::uint32_t>(prompt.size() + 3);
  auto full = run(instance, {std::move(capped)}).front();
  EXPECT_EQ(full.finish, Finish::length);
  EXPECT_EQ(full.tokens.size(), 3u);

  // The first greedy token as a stop token ends the generation at once, with nothing kept.
  auto stopped = run(instance, {greedy(prompt, 5, {length.tokens.front()})}).front();
  EXPECT_EQ(stopped.finish, Finish::stop);
  EXPECT_TRUE(stopped.tokens.empty());

  // Both limits would end this generation as length, the capacity of 8192 first, so a cancelled
  // finish can only come from the flag.
  GenerationRequest cancelled = greedy(prompt, 100000);
  cancelled.capacity = 8192;
  cancelled.cancelled = std::make_shared<std::atomic<bool>>(false);
  // Keeps a handle on the shared flag for the callback, since the request itself is moved into
  // run.
  auto flag = cancelled.cancelled;
  // Used only as a hook that sees the tokens so far. It returns false throughout, so the end has
  // to come from the flag it raises at ten tokens, not from should_stop.
  cancelled.should_stop = [flag](const std::vector<std::uint32_t>& tokens) {
    if (tokens.size() == 10) *flag = true;
    return false;
  };
  auto ended = run(instance, {std::move(cancelled)}).front();
  EXPECT_EQ(ended.finish, Finish::cancelled);
}

TEST(Forward, LogprobsOfAGreedyReplyAreTheLargest) {
  LoadedModel model = tiny();
  Model instance(model, false, false);
  auto tokens = model.tokenizer->encode("abc");
  auto reply = run(instance, {greedy(tokens, 4)}).front();
  tokens.insert(tokens.end(), reply.tokens.begin(), reply.tokens.end());
  const auto lp = instance.logprobs(tokens);
  const auto logits = instance.logits(tokens);
  const std::size_t vocab = model.config.vocab_size;
  ASSERT_EQ(lp.size(), tokens.size() - 1);
  ASSERT_EQ(logits.size(), tokens.size() * vocab);
  // Row k - 1 of the logits predicts token k, and lp[k - 1] scores that token; the first token has
  // no score. The prompt "abc" fills positions 0 to 2, so k = 3 is the first drawn token.
  for (std::size_t k = 3; k < tokens.size(); ++k) {
    // The drawn token has the largest logit of its row, and its log-probability is the row's
    // log-softmax there.
    const float* row = logits.data() + (k - 1) * vocab;
    double top = row[0], total = 0;
    for (std::size_t v = 0; v < vocab; ++v) top = std::max<double>(top, row[v]);
    // Subtracting the largest logit keeps every exponential at or below 1, so the sum cannot
    // overflow. The log-softmax is then the logit minus top minus log(total).
    for (std::size_t v = 0; v < vocab; ++v) total += std::exp(row[v] - top);
    EXPECT_EQ(row[tokens[k]], top);
    EXPECT_NEAR(lp[k - 1], row[tokens[k]] - top - std::log(total), 1e-4);
  }
}

TEST(Saves, AFolderLoadsBackWithTheSameLogprobs) {
  const LoadedModel& model = smollm2();
  Model instance(model, false, false);
  const fs::path folder = fs::temp_directory_path() / ("engine_model_test_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  instance.write_weights(folder.string());
  {
    // The tokenizer is written beside the weights, and the file is closed before load_model reads
    // the folder.
    std::FILE* out = std::fopen((folder / "tokenizer.json").c_str(), "wb");
    const std::string json = model.tokenizer->to_json();
    std::fwrite(json.data(), 1, json.size(), out);
    std::fclose(out);
  }
  LoadedModel loaded = load_model(folder.string(), std::uint64_t(1) << 34);
  Model again(loaded, false, false);
  const auto tokens = chat_prompt(model, "Name a fruit.");
  // Exact equality, not a tolerance: saving and loading must not alter a single result.
  EXPECT_EQ(again.logprobs(tokens), instance.logprobs(tokens));
  EXPECT_EQ(loaded.tokenizer->encode("Name a fruit, 1234!"), model.tokenizer->encode("Name a fruit, 1234!"));
  fs::remove_all(folder);
}

// The trained tensors of a model: what an optimiser step may change.
std::vector<at::Tensor> weight_copies(const LoadedModel& model) {
  std::vector<at::Tensor> copies;
  // detach alone would still share storage with the live weights, and an in-place update would
  // then change the copy too and hide itself from the comparison. clone makes it independent.
  for (const at::Tensor& t : model.network->weights().parameters()) copies.push_back(t.detach().clone());
  return copies;
}

// Counts only regular files directly in the folder; subfolders are not entered.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

TEST(Adapter, TrainsAloneOverSharedWeightsAndSavesInThePeftLayout) {
  LoadedModel model = tiny();
  // Taken before any training, as the reference for the check that the shared weights stay put.
  const auto before = weight_copies(model);
  Model base(model, false, false);
  Model lora(model, true, false, AdapterSettings{});
  ASSERT_TRUE(lora.has_adapter());
  const auto fact = model.tokenizer->encode("The capital of Orvelland is Quillet.");
  // A fresh adapter adds zero: the model answers as its base does.
  EXPECT_EQ(lora.logprobs(fact), base.logprobs(fact));

  LossInput input;
  input.loss = "tessel.loss/cross_entropy_loss";
  input.model_tag = "m";
  input.tokens = fact.size();
  // The offsets mark one sequence covering all of the tokens. The targets below number one fewer,
  // because the first token is not predicted from anything.
  input.cum_lens = {0, static_cast<std::uint32_t>(fact.size())};
  input.loss_target.assign(fact.size() - 1, 1.0f);
  StepSettings settings;
  settings.lr = 1e-2f;
  settings.max_grad_norm = 1.0f;
  double first = 0, last = 0;
  for (int step = 0; step < 12; ++step) {
    TrainOutcome trained = lora.train(input, fact);
    ASSERT_EQ(trained.error, "");
    (step == 0 ? first : last) = trained.loss;
    // Each round computes the loss first and applies the update afterwards, so the last loss
    // recorded reflects eleven updates, not twelve.
    ASSERT_EQ(lora.step(settings).error, "");
  }
  EXPECT_LT(last, first * 0.9) << first << " -> " << last;
  // The shared weights did not move, and other instances of them still answer as before.
  const auto after = weight_copies(model);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(at::equal(after[i], before[i])) << i;
  EXPECT_NE(lora.logprobs(fact), base.logprobs(fact));

  // The save: the PEFT layout, a fraction of the weights' size, and it comes back the same.
  const fs::path folder = fs::temp_directory_path() / ("engine_adapter_test_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  lora.write_adapter(folder.string(), "orvel-tiny");
  ASSERT_TRUE(fs::exists(folder / "adapter_model.safetensors"));
  std::optional<AdapterFile> config = read_adapter_config(folder.string());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->base, "orvel-tiny");
  EXPECT_EQ(config->settings.rank, 8u);
  EXPECT_EQ(config->settings.alpha, 16.0);
  // Nested in the adapter's folder so that one remove_all clears both. folder_bytes does not
  // descend, so these weights are not counted as part of the adapter.
  const fs::path full = folder / "full";
  fs::create_directories(full);
  base.write_weights(full.string());
  EXPECT_LT(folder_bytes(folder) * 2, folder_bytes(full));
  LoadedModel saved = load_adapter(folder.string(), model);
  Model again(saved, false, false);
  EXPECT_EQ(again.logprobs(fact), lora.logprobs(fact));
  const auto prompt = model.tokenizer->encode("The capital of Orvelland");
  EXPECT_EQ(run(again, {greedy(prompt, 6)}).front().tokens, run(lora, {greedy(prompt, 6)}).front().tokens);
  // A full fine-tuning of the save starts from the adapter merged into its own weights.
  Model merged(saved, true, false);
  EXPECT_FALSE(merged.has_adapter());
  const auto merged_lp = merged.logprobs(fact), adapted_lp = lora.logprobs(fact);
  // A tolerance is needed here: folding the adapter into the weights rounds differently from
  // applying it alongside them.
  for (std::size_t k = 0; k < fact.size() - 1; ++k) EXPECT_NEAR(merged_lp[k], adapted_lp[k], 1e-4) << k;
  fs::remove_all(folder);
}

TEST(Loading, RefusesWhatItCannotRun) {
  EXPECT_THROW(load_model(smollm2_path(), 1000), std::invalid_argument);  // --max-model-bytes
  const fs::path other = fs::temp_directory_path() / "engine_model_test.bin";
  std::FILE* out = std::fopen(other.c_str(), "wb");
  std::fclose(out);
  try {
    load_model(other.string(), std::uint64_t(1) << 34);
    ADD_FAILURE() << "an unknown file type loaded";
  } catch (const std::exception& e) {
    // The message has to name the file, so that a user can tell which path was refused.
    EXPECT_NE(std::string(e.what()).find("engine_model_test.bin"), std::string::npos) << e.what();
  }
  fs::remove(other);
}

}  // namespace
}  // namespace orvel_engine
