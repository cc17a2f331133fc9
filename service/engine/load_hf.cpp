// A decoder from a Hugging Face model folder: config.json for its shape, every *.safetensors
// file for its tensors, tokenizer.json for its tokenizer and tokenizer_config.json (when
// present) for its chat template.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service/engine/detail/loading.hpp"
#include "service/engine/file_error.hpp"
#include "service/engine/mapped_file.hpp"
#include "service/engine/safetensors.hpp"

namespace orvel_engine {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as stored. An empty file gives an empty string, which read_json then
// refuses as not being JSON.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path.filename().string(), "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With exceptions off, a syntax error yields a discarded value, so bad JSON and a valid
// non-object, such as an array, end in the same FileError naming the file.
json read_json(const fs::path& path) {
  json value = json::parse(read_text(path), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) throw FileError(path.filename().string(), "not a JSON object");
  return value;
}

namespace {

// The counterpart of the GGUF config_of, with config.json as the only source. load_hf_folder may
// still turn tied_output on once it has seen which tensors exist.
ModelConfig config_of(const json& j, const std::string& name) {
  auto fail = [&](const std::string& what) { throw FileError(name, what); };
  auto size = [&](const char* key) -> std::uint32_t {
    auto it = j.find(key);
    // The parser stores only non-negative integers as unsigned, so -1 and 4096.0 are both refused.
    // The range is checked at 64 bits because narrowing first would turn 4294967297 into 1.
    if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > (1ull << 31))
      fail(std::string("\"") + key + "\" is missing or not a positive integer");
    return it->get<std::uint32_t>();
  };
  ModelConfig c;
  c.architecture = j.value("model_type", std::string());
  if (c.architecture != "llama" && c.architecture != "qwen2")
    fail("model_type \"" + c.architecture + "\" is not served; orvel-local runs llama and qwen2 models");
  c.hidden = size("hidden_size");
  c.layers = size("num_hidden_layers");
  c.heads = size("num_attention_heads");
  c.kv_heads = j.contains("num_key_value_heads") ? size("num_key_value_heads") : c.heads;
  c.ffn = size("intermediate_size");
  c.vocab_size = size("vocab_size");
  // An explicit head_dim need not equal hidden / heads, which is why read_weights sizes the q, k
  // and v rows from heads * head_dim and not from hidden. A null counts as absent.
  c.head_dim = j.contains("head_dim") && !j["head_dim"].is_null() ? size("head_dim") : c.hidden / c.heads;
  c.context_length = j.contains("max_position_embeddings") ? size("max_position_embeddings") : 2048;
  // Absent and null both give the fallback. Integers are accepted too, so a rope_theta of 10000
  // reads as 10000.0.
  auto number = [&](const char* key, double fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_number()) fail(std::string("\"") + key + "\" is not a number");
    return it->get<double>();
  };
  c.rope_theta = number("rope_theta", 10000.0);
  c.norm_eps = number("rms_norm_eps", 1e-6);
  // Scaling changes the rotary angles, so ignoring it would load a model that runs but computes
  // something else.
  if (j.contains("rope_scaling") && !j["rope_scaling"].is_null()) fail("rope_scaling is not served");
  c.tied_output = j.value("tie_word_embeddings", false);
  // The qwen2 architecture has q, k and v biases by definition, so they are expected without any
  // flag; a llama model has to declare them.
  c.qkv_bias = c.architecture == "qwen2" || j.value("attention_bias", false);
  return c;
}

}  // namespace

// The scalar head a save of a scoring model carries: its weight row, then its bias.
std::shared_ptr<const std::vector<float>> read_value_head(const fs::path& folder, const ModelConfig& config) {
  const std::string name = folder.filename().string() + "/value_head.safetensors";
  MappedFile mapping = MappedFile::open((folder / "value_head.safetensors").string());
  SafetensorsFile file = SafetensorsFile::parse(mapping.data(), mapping.size(), name);
  const SafetensorsTensor* weight = file.find("weight");
  const SafetensorsTensor* bias = file.find("bias");
  // The null tests come first because the shapes are read through the same pointers.
  if (!weight || !bias || weight->shape != std::vector<std::int64_t>{std::int64_t(config.hidden)} ||
      bias->shape != std::vector<std::int64_t>{1})
    throw FileError(name, "the value head is not a weight of the model's width and one bias");
  // One flat array: the weight fills indices 0 to hidden - 1 and the bias sits at index hidden.
  // Model::take_head relies on this layout and on the length hidden + 1.
  auto head = std::make_shared<std::vector<float>>(config.hidden + 1);
  file.read_f32(*weight, head->data());
  file.read_f32(*bias, head->data() + config.hidden);
  return head;
}

// Works from small files to large: config, size limit and tokenizer come before any shard is
// mapped. All shards are then indexed by tensor name, so read_weights can ask in its own order
// wherever a tensor is stored.
LoadedModel load_hf_folder(const std::string& path, std::uint64_t max_bytes, const Progress& progress) {
  const fs::path folder(path);
  const std::string name = folder.filename().string();
  if (!fs::exists(folder / "config.json")) throw FileError(name, "a model folder needs config.json");
  if (!fs::exists(folder / "tokenizer.json")) throw FileError(name, "a model folder needs tokenizer.json");
  LoadedModel loaded;
  loaded.config = config_of(read_json(folder / "config.json"), name + "/config.json");
  check_config(loaded.config, name);
  // Refuses an oversized model while only config.json has been read.
  check_size(loaded.config, max_bytes, name);
  loaded.tokenizer = std::make_shared<Tokenizer>(tokenizer_from_json(read_text(folder / "tokenizer.json"), name + "/tokenizer.json"));
  if (fs::exists(folder / "tokenizer_config.json")) {
    json settings = read_json(folder / "tokenizer_config.json");
    // A template in any other form than a string is skipped, and loaded.chat_template keeps its
    // initial value.
    if (settings.contains("chat_template") && settings["chat_template"].is_string())
      loaded.chat_template = settings["chat_template"].get<std::string>();
  }
  loaded.source = path;

  // Every shard, mapped; each tensor is read from the shard that holds it.
  std::vector<fs::path> shards;
  // Picks up value_head.safetensors as well when it is there. Its "weight" and "bias" enter the
  // index but match no name from hf_names, so the decoder never takes them.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
  // Directory order is unspecified; sorting makes the order of reading, and which duplicate is
  // reported first, repeatable.
  std::sort(shards.begin(), shards.end());
  if (shards.empty()) throw FileError(name, "the folder holds no .safetensors file");
  // Declared before files, so the mappings are destroyed after them. Growing this vector moves
  // MappedFile objects but not the mapped bytes, so pointers to those bytes stay valid.
  std::vector<MappedFile> mappings;
  std::vector<SafetensorsFile> files;
  std::map<std::string, std::pair<const SafetensorsFile*, const SafetensorsTensor*>> where;
  for (const auto& shard : shards) {
    mappings.push_back(MappedFile::open(shard.string()));
    files.push_back(SafetensorsFile::parse(mappings.back().data(), mappings.back().size(), name + "/" + shard.filename().string()));
  }
  // A separate loop, because the index stores pointers to elements of files: a push_back after
  // this point could reallocate the vector and leave them dangling.
  for (const auto& file : files) {
    for (const auto& tensor : file.tensors()) {
      // emplace keeps the first entry and reports false for a repeated name, so a duplicate stops
      // the load and no copy is picked silently.
      if (!where.emplace(tensor.name, std::make_pair(&file, &tensor)).second)
        throw FileError(name, "tensor \"" + tensor.name + "\" is in two files");
    }
  }
  // A folder without an output matrix ties it to the embedding, whatever config.json says.
  if (!where.count("lm_head.weight")) loaded.config.tied_output = true;
  TensorReader reader;
  reader.file_name = name;
  reader.progress = progress;
  reader.read = [&](const std::string& tensor_name, const std::vector<std::int64_t>& shape) -> at::Tensor {
    auto it = where.find(tensor_name);
    if (it == where.end()) return {};
    const auto& [file, tensor] = it->second;
    // Safetensors shapes are already row-major, so unlike the GGUF reader this one compares them
    // without reversing.
    std::vector<std::int64_t> dims(tensor->shape.begin(), tensor->shape.end());
    if (dims != shape) throw FileError(name, "tensor \"" + tensor_name + "\" has an unexpected shape");
    at::Tensor out = at::empty(shape, at::kFloat);
    file->read_f32(*tensor, out.data_ptr<float>());
    return out;
  };
  // No unpermute_rotary here: this layout already has the q and k rows in the order the decoder
  // rotates.
  loaded.network = std::make_shared<Network>(loaded.config, read_weights(loaded.config, reader, hf_names()));
  // The head is optional, and its width is checked against the config just loaded.
  if (fs::exists(folder / "value_head.safetensors")) loaded.value_head = read_value_head(folder, loaded.config);
  return loaded;
}

}  // namespace orvel_engine
