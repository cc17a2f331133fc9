// A decoder from a GGUF file: its shape from the metadata, its tensors dequantized to f32, its
// tokenizer and chat template.
#include <filesystem>
#include <stdexcept>

#include "service/engine/detail/loading.hpp"
#include "service/engine/detail/network.hpp"
#include "service/engine/file_error.hpp"
#include "service/engine/gguf.hpp"
#include "service/engine/mapped_file.hpp"

namespace orvel_engine {

namespace {

// Turns metadata into the shape that check_config, check_size and read_weights work from. Keys
// carry the architecture as a prefix, as in "llama.block_count", so the architecture is settled
// before any size is read. Three facts come from the tensors instead: the vocabulary size, whether
// the output is tied, and whether q, k and v have biases.
ModelConfig config_of(const GgufFile& file) {
  auto fail = [&](const std::string& what) -> std::int64_t { throw FileError(file.name(), what); };
  ModelConfig c;
  c.architecture = file.string("general.architecture").value_or("");
  if (c.architecture != "llama" && c.architecture != "qwen2")
    fail("architecture \"" + c.architecture + "\" is not served; orvel-local runs llama and qwen2 models");
  const std::string a = c.architecture + ".";
  auto size = [&](const std::string& key) {
    // A missing key becomes -1, so the one range check below refuses absent, zero and negative
    // values alike. It also keeps the value within 32 bits before the cast.
    std::int64_t value = file.integer(a + key).value_or(-1);
    if (value <= 0 || value > (std::int64_t(1) << 31)) fail("metadata " + a + key + " is missing or out of range");
    return static_cast<std::uint32_t>(value);
  };
  c.hidden = size("embedding_length");
  c.layers = size("block_count");
  c.heads = size("attention.head_count");
  // Without this key each query head has its own key/value head. With 32 heads and 8 kv_heads,
  // four query heads share one.
  c.kv_heads = file.has(a + "attention.head_count_kv") ? size("attention.head_count_kv") : c.heads;
  c.ffn = size("feed_forward_length");
  c.context_length = size("context_length");
  c.head_dim = c.hidden / c.heads;
  if (file.has(a + "rope.dimension_count") && size("rope.dimension_count") != c.head_dim)
    fail("rotary positions on part of each head are not served");
  c.rope_theta = file.number(a + "rope.freq_base").value_or(10000.0);
  c.norm_eps = file.number(a + "attention.layer_norm_rms_epsilon").value_or(1e-5);
  // GGUF lists the fastest-varying dimension first, so dims[0] is the row width (hidden) and
  // dims[1] the number of rows, one per token.
  const GgufTensor* embed = file.find("token_embd.weight");
  if (!embed || embed->dims.size() != 2 || embed->dims[0] != c.hidden) fail("token_embd.weight is missing or misshapen");
  c.vocab_size = static_cast<std::uint32_t>(embed->dims[1]);
  c.tied_output = file.find("output.weight") == nullptr;
  // Only layer 0 is probed. Once its q bias is found, read_weights requires the q, k and v biases
  // in every layer.
  c.qkv_bias = file.find("blk.0.attn_q.bias") != nullptr;
  return c;
}

TokenizerSpec tokenizer_spec(const GgufFile& file) {
  const std::string model = file.string("tokenizer.ggml.model").value_or("");
  if (model != "gpt2")
    throw FileError(file.name(), "tokenizer \"" + model + "\" is not served; orvel-local reads byte-level BPE (gpt2)");
  TokenizerSpec spec;
  const auto* tokens = file.strings("tokenizer.ggml.tokens");
  const auto* merges = file.strings("tokenizer.ggml.merges");
  if (!tokens || !merges) throw FileError(file.name(), "the tokenizer's tokens or merges are missing");
  spec.tokens = *tokens;
  spec.merges = *merges;
  // Token types are optional; without them spec.types stays empty.
  if (auto types = file.integers("tokenizer.ggml.token_type"))
    spec.types.assign(types->begin(), types->end());
  spec.pre = file.string("tokenizer.ggml.pre").value_or("default");
  return spec;
}

}  // namespace

// Reads the tokenizer alone. It never calls config_of, so the model's architecture and size play
// no part here.
TokenizerFile read_gguf_tokenizer(const std::string& path) {
  MappedFile mapping = MappedFile::open(path);
  GgufFile file = GgufFile::parse(mapping.data(), mapping.size(), std::filesystem::path(path).filename().string());
  return {std::make_shared<Tokenizer>(Tokenizer::from_spec(tokenizer_spec(file))),
          file.string("tokenizer.chat_template").value_or("")};
}

// The cheap checks come first: shape, size limit and tokenizer are settled from metadata before
// any tensor is dequantized. The mapping is declared before the parsed file and stays open until
// the function returns, which covers every tensor read.
LoadedModel load_gguf(const std::string& path, std::uint64_t max_bytes, const Progress& progress) {
  const std::string name = std::filesystem::path(path).filename().string();
  MappedFile mapping = MappedFile::open(path);
  GgufFile file = GgufFile::parse(mapping.data(), mapping.size(), name);
  LoadedModel loaded;
  loaded.config = config_of(file);
  check_config(loaded.config, name);
  // Has to precede read_weights, which allocates the f32 tensors this limit is about.
  check_size(loaded.config, max_bytes, name);
  auto tokenizer = std::make_shared<Tokenizer>(Tokenizer::from_spec(tokenizer_spec(file)));
  // More tokens than rows is accepted. Fewer would leave embedding rows, and so ids the model can
  // produce, without a token.
  if (tokenizer->size() < loaded.config.vocab_size)
    throw FileError(name, "the tokenizer has fewer tokens than the embedding has rows");
  loaded.tokenizer = std::move(tokenizer);
  loaded.chat_template = file.string("tokenizer.chat_template").value_or("");
  loaded.source = path;

  TensorReader reader;
  reader.file_name = name;
  reader.progress = progress;
  // Captures locals by reference, so it is valid only during this call. An undefined tensor means
  // the name is absent, and read_weights decides whether that is an error.
  reader.read = [&](const std::string& tensor_name, const std::vector<std::int64_t>& shape) -> at::Tensor {
    const GgufTensor* tensor = file.find(tensor_name);
    if (!tensor) return {};
    // Reversed into the row-major order read_weights asks for: a file's {4096, 32000} becomes
    // {32000, 4096}.
    std::vector<std::int64_t> dims(tensor->dims.rbegin(), tensor->dims.rend());
    if (dims != shape) throw FileError(name, "tensor \"" + tensor_name + "\" has an unexpected shape");
    at::Tensor out = at::empty(shape, at::kFloat);
    file.read_f32(*tensor, out.data_ptr<float>());
    return out;
  };
  Weights weights = read_weights(loaded.config, reader, gguf_names());
  // The file stores q and k rows permuted for rotating adjacent pairs; the decoder rotates
  // halves, so put each head's rows back in that order.
  if (loaded.config.architecture == "llama") {
    // wk has kv_heads * head_dim rows, so it is split by kv_heads. With head_dim 128, 32 heads and
    // 8 kv_heads, wq has 4096 rows and wk 1024, and both come to 128 rows a head.
    for (Layer& layer : weights.layers) {
      layer.wq = unpermute_rotary(layer.wq, loaded.config.heads);
      layer.wk = unpermute_rotary(layer.wk, loaded.config.kv_heads);
    }
  }
  loaded.network = std::make_shared<Network>(loaded.config, std::move(weights));
  return loaded;
}

}  // namespace orvel_engine
