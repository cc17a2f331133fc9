/*
 * Fills a Spawn request from the caller's settings, deriving sequence lengths and token budgets so
 * that each stays within the limit that governs it.
 */
#include <algorithm>
#include <string>

#include "fenmoor/requests.hpp"
#include "tracing/log.hpp"

namespace fenmoor {

Spawn Spawn::new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                               std::optional<std::string> model_path, std::uint32_t tp, std::uint32_t pp,
                               std::uint32_t dp, std::string tokenizer, bool tokenizer_pretrained,
                               std::uint32_t kv_cache_len, std::uint32_t max_seqlen, std::uint32_t num_adapters,
                               std::optional<std::uint32_t> max_tokens_in_inf_batch,
                               std::optional<std::uint32_t> max_tokens_in_train_batch,
                               std::optional<std::uint64_t> request_id, bool is_trainable,
                               std::optional<std::string> extra_params, std::optional<std::string> api_key) {
  constexpr std::uint32_t default_inference_budget = 4096;
  // Without an explicit budget one full sequence fits exactly, so the warning below cannot fire.
  std::uint32_t train_budget = max_tokens_in_train_batch.value_or(max_seqlen);
  if (train_budget < max_seqlen) {
    // This only warns; the request is still built with the shorter length. It has to run before
    // model_tag is moved into the request.
    tracing::emit(tracing::Level::Warn, "fenmoor_shared::requests",
                  model_tag + ": max_seqlen_train will be limited by max_tokens_in_train_batch " +
                      std::to_string(train_budget) + "<" + std::to_string(max_seqlen));
  }
  Spawn s;
  s.model_tag = std::move(model_tag);
  s.model_config = std::move(model_config);
  s.model_path = std::move(model_path);
  s.tp = tp;
  s.pp = pp;
  s.dp = dp;
  s.tokenizer = std::move(tokenizer);
  s.tokenizer_pretrained = tokenizer_pretrained;
  s.kv_cache_len = kv_cache_len;
  // With max_seqlen 8192, a training budget of 2048 and a cache of 4096, training sequences are
  // limited to 2048 and inference sequences to 4096.
  s.max_seqlen_train = std::min(train_budget, max_seqlen);
  s.max_seqlen_inf = std::min(kv_cache_len, max_seqlen);
  s.num_adapters = num_adapters;
  // The cache length bounds the default and an explicit value alike: a cache of 2048 with no value
  // gives 2048, a cache of 32768 gives 4096.
  s.max_tokens_in_inf_batch = std::min(kv_cache_len, max_tokens_in_inf_batch.value_or(default_inference_budget));
  s.max_tokens_in_train_batch = train_budget;
  s.request_id = request_id;
  s.is_trainable = is_trainable;
  s.api_key = std::move(api_key);
  s.extra_params = std::move(extra_params);
  return s;
}

}  // namespace fenmoor
