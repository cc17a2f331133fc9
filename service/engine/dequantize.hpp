// Tensor element types of model files and their conversion to f32.
//
// The ids are GGUF's, so a GGUF tensor's type field casts to TensorType directly; safetensors'
// F32, F16 and BF16 map onto the same three. Quantized types store blocks: block_elements()
// values packed in block_bytes() bytes, each block with its own scale (the layouts are GGML's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel_engine {

enum class TensorType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  BF16 = 30,
};

// Whether `id` is one of the types above, the ones orvel-local converts.
bool supported(std::uint32_t id);

// The values in one block and the bytes that hold them; 0 for a type that is not supported().
std::size_t block_elements(TensorType type);
std::size_t block_bytes(TensorType type);

// The type's GGML name ("Q4_K"), also for the GGML types orvel-local does not read
// ("IQ2_XXS"), so that a refusal can name what it met; "unknown" for ids GGML never used.
const char* type_name(TensorType type);

// The names of the supported types, ", "-separated, for error messages.
const char* supported_type_names();

// Converts `elements` values of `type` at `data` to f32 in `out`. `elements` is a multiple of
// block_elements(type), and `data` holds elements / block_elements(type) * block_bytes(type)
// bytes; the caller checks both. `data` needs no alignment. The results are exactly those of
// GGML's reference conversion (each product and sum rounded to f32 in the reference's order).
void dequantize(TensorType type, const std::uint8_t* data, std::size_t elements, float* out);

}  // namespace orvel_engine
