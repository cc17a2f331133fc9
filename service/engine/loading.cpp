// Reading a decoder's tensors in order, whatever the file layout, and choosing the reader.
#include "service/engine/detail/loading.hpp"

#include <filesystem>
#include <stdexcept>

#include "service/engine/file_error.hpp"

namespace orvel_engine {

// Maps the roles read_weights uses to GGUF names. A negative layer selects the tensors outside the
// blocks: (-1, "embed") gives token_embd.weight and (3, "wq") gives blk.3.attn_q.weight. An
// unknown role throws std::out_of_range from at().
TensorNames gguf_names() {
  return {[](int layer, const std::string& role) -> std::string {
    static const std::map<std::string, std::string> outer{
        {"embed", "token_embd.weight"}, {"output", "output.weight"}, {"final_norm", "output_norm.weight"}};
    static const std::map<std::string, std::string> inner{
        {"attn_norm", "attn_norm.weight"}, {"wq", "attn_q.weight"},  {"wk", "attn_k.weight"},
        {"wv", "attn_v.weight"},           {"wo", "attn_output.weight"}, {"bq", "attn_q.bias"},
        {"bk", "attn_k.bias"},             {"bv", "attn_v.bias"},    {"ffn_norm", "ffn_norm.weight"},
        {"gate", "ffn_gate.weight"},       {"up", "ffn_up.weight"},  {"down", "ffn_down.weight"}};
    if (layer < 0) return outer.at(role);
    return "blk." + std::to_string(layer) + "." + inner.at(role);
  }};
}

// Must cover the same roles as gguf_names, since read_weights asks both for the same ones. Here
// (3, "wq") gives model.layers.3.self_attn.q_proj.weight.
TensorNames hf_names() {
  return {[](int layer, const std::string& role) -> std::string {
    static const std::map<std::string, std::string> outer{
        {"embed", "model.embed_tokens.weight"}, {"output", "lm_head.weight"}, {"final_norm", "model.norm.weight"}};
    // post_attention_layernorm is named for what it follows; in the decoder's terms it is the norm
    // before the feed-forward part.
    static const std::map<std::string, std::string> inner{
        {"attn_norm", "input_layernorm.weight"},
        {"wq", "self_attn.q_proj.weight"},
        {"wk", "self_attn.k_proj.weight"},
        {"wv", "self_attn.v_proj.weight"},
        {"wo", "self_attn.o_proj.weight"},
        {"bq", "self_attn.q_proj.bias"},
        {"bk", "self_attn.k_proj.bias"},
        {"bv", "self_attn.v_proj.bias"},
        {"ffn_norm", "post_attention_layernorm.weight"},
        {"gate", "mlp.gate_proj.weight"},
        {"up", "mlp.up_proj.weight"},
        {"down", "mlp.down_proj.weight"}};
    if (layer < 0) return outer.at(role);
    return "model.layers." + std::to_string(layer) + "." + inner.at(role);
  }};
}

// Asks for each tensor by role and exact shape, leaving names to `names` and storage to `reader`,
// so both file layouts share this one path. A missing tensor throws with the name as the file
// would spell it.
Weights read_weights(const ModelConfig& c, const TensorReader& reader, const TensorNames& names) {
  // Progress counts the tensors the decoder takes, whatever else the file holds.
  const std::uint64_t total = 2 + (c.tied_output ? 0 : 1) + std::uint64_t(c.layers) * (c.qkv_bias ? 12 : 9);
  // Reaches total at the last take. With 32 layers, no biases and an untied output, total is 2 + 1
  // + 32 * 9 = 291. A tensor added to or dropped from the sequence below needs the same change in
  // total.
  std::uint64_t done = 0;
  auto take = [&](int layer, const std::string& role, std::vector<std::int64_t> shape, bool required = true) {
    const std::string name = names.name(layer, role);
    at::Tensor t = reader.read(name, shape);
    if (!t.defined() && required) throw FileError(reader.file_name, "tensor \"" + name + "\" is missing");
    if (t.defined() && reader.progress) reader.progress(++done, total);
    return t;
  };
  // Widened to 64 bits before multiplying. With 32 heads, 8 kv_heads and head_dim 128, q is 4096
  // and kv is 1024.
  const std::int64_t d = c.hidden, q = std::int64_t(c.heads) * c.head_dim, kv = std::int64_t(c.kv_heads) * c.head_dim;
  Weights w;
  w.embed = take(-1, "embed", {c.vocab_size, d});
  for (int l = 0; l < int(c.layers); ++l) {
    Layer layer;
    layer.attn_norm = take(l, "attn_norm", {d});
    // Matrices are [outputs, inputs]: q, k and v project from the hidden width to the heads, and
    // wo projects back.
    layer.wq = take(l, "wq", {q, d});
    layer.wk = take(l, "wk", {kv, d});
    layer.wv = take(l, "wv", {kv, d});
    layer.wo = take(l, "wo", {d, q});
    // Without biases these three tensors stay undefined.
    if (c.qkv_bias) {
      layer.bq = take(l, "bq", {q});
      layer.bk = take(l, "bk", {kv});
      layer.bv = take(l, "bv", {kv});
    }
    layer.ffn_norm = take(l, "ffn_norm", {d});
    layer.gate = take(l, "gate", {c.ffn, d});
    layer.up = take(l, "up", {c.ffn, d});
    layer.down = take(l, "down", {d, c.ffn});
    w.layers.push_back(std::move(layer));
  }
  w.final_norm = take(-1, "final_norm", {d});
  // When tied, this is a second handle on the embedding's storage, not a copy. Nothing is read, so
  // progress does not count it.
  w.output = c.tied_output ? w.embed : take(-1, "output", {c.vocab_size, d});
  return w;
}

// A model exactly at the limit passes. Over it, the error is std::invalid_argument and not
// FileError, so callers can tell a size refusal from a bad file.
void check_size(const ModelConfig& config, std::uint64_t max_bytes, const std::string& file_name) {
  if (config.f32_bytes() > max_bytes)
    throw std::invalid_argument(file_name + ": its f32 weights take " + std::to_string(config.f32_bytes()) +
                                " bytes, more than the " + std::to_string(max_bytes) +
                                " orvel-local may load (--max-model-bytes)");
}

// Splits each head's rows into adjacent pairs, then gathers the first of every pair ahead of the
// seconds. For one head of 4 rows, stored rows 0, 1, 2, 3 come out as 0, 2, 1, 3. Needs a row
// count divisible by 2 * heads.
at::Tensor unpermute_rotary(const at::Tensor& weight, std::int64_t heads) {
  const std::int64_t rows = weight.size(0), columns = weight.size(1), half = rows / heads / 2;
  return weight.reshape({heads, half, 2, columns}).transpose(1, 2).reshape({rows, columns}).contiguous();
}

LoadedModel load_model(const std::string& path, std::uint64_t max_bytes, const Progress& progress) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error_code overload returns false for a path that doesn't exist instead of throwing. A
  // missing .gguf file therefore goes on to MappedFile::open, which reports why it can't be
  // opened. A folder is read as a Hugging Face model whatever its name ends in.
  if (fs::is_directory(path, error)) return load_hf_folder(path, max_bytes, progress);
  // The comparison is case-sensitive, so ".GGUF" is refused.
  if (fs::path(path).extension() == ".gguf") return load_gguf(path, max_bytes, progress);
  throw FileError(fs::path(path).filename().string(), "not a model orvel-local reads; it reads GGUF files (.gguf) and Hugging Face model folders");
}

}  // namespace orvel_engine
