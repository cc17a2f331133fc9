// What the two file readers share: the names of a decoder's tensors in each layout, reading them
// in order with progress, the size check, and undoing the rotary row order of GGUF llama files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "service/engine/detail/network.hpp"
#include "service/engine/model.hpp"

namespace orvel_engine {

// The name of a tensor in a file layout; `layer` is -1 for the tensors outside the layers.
struct TensorNames {
  std::function<std::string(int layer, const std::string& role)> name;
};
// Roles: embed, output, final_norm; per layer: attn_norm, wq, wk, wv, wo, bq, bk, bv, ffn_norm,
// gate, up, down.
TensorNames gguf_names();
TensorNames hf_names();

struct TensorReader {
  std::string file_name;
  Progress progress;
  // The tensor of that name, checked to have `shape` (row-major); undefined when absent.
  std::function<at::Tensor(const std::string& name, const std::vector<std::int64_t>& shape)> read;
};

// Reads every tensor of the decoder `config` describes; throws FileError naming a missing one.
Weights read_weights(const ModelConfig& config, const TensorReader& reader, const TensorNames& names);

// Throws std::invalid_argument when the model's f32 weights exceed max_bytes.
void check_size(const ModelConfig& config, std::uint64_t max_bytes, const std::string& file_name);

// Rows of each head from the adjacent-pairs order back to the halves order: [heads * d, in].
at::Tensor unpermute_rotary(const at::Tensor& weight, std::int64_t heads);

// A whole file's text, and a file that must hold a JSON object; FileError names the file.
std::string read_text(const std::filesystem::path& path);
nlohmann::json read_json(const std::filesystem::path& path);
// The scalar head a save of a scoring model carries (value_head.safetensors): its weight row,
// then its bias.
std::shared_ptr<const std::vector<float>> read_value_head(const std::filesystem::path& folder, const ModelConfig& config);

LoadedModel load_gguf(const std::string& path, std::uint64_t max_bytes, const Progress& progress);
LoadedModel load_hf_folder(const std::string& path, std::uint64_t max_bytes, const Progress& progress);

}  // namespace orvel_engine
