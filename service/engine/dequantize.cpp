// The f32 conversions of the tensor types orvel-local reads, one plain loop per block layout so
// that the compiler vectorises them. Every multi-byte field is little-endian, as is the host, and
// is read with memcpy, so blocks need no alignment.
#include "service/engine/dequantize.hpp"

#include <cstring>

namespace orvel_engine {

// The reference rounds each product and each sum to f32 on its own. The products here are exact
// (an f16 scale times small integers), so a fused multiply-add would give the same bits today;
// contraction stays off so that matching the reference does not rest on that. (GCC does not
// contract in the ISO modes this project uses.)
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are loaded as they are stored");

std::uint16_t load16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::uint32_t load32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

float from_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint32_t to_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// IEEE half to float, exact for every input: subnormals, infinities and NaN payloads included.
// All three results are computed and one selected, so a loop over it has no branches.
float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  const std::uint32_t magnitude = half & 0x7fffu;
  const std::uint32_t normal = (magnitude << 13) + ((127u - 15u) << 23);  // rebias the exponent
  const std::uint32_t special = (magnitude << 13) | 0x7f800000u;          // infinity or NaN
  // A subnormal half is magnitude * 2^-24, which a float holds exactly.
  const std::uint32_t subnormal = to_bits(float(magnitude) * 0x1p-24f);
  const std::uint32_t bits = magnitude >= 0x7c00u ? special : magnitude >= 0x0400u ? normal : subnormal;
  return from_bits(sign | bits);
}

float brain_to_float(std::uint16_t brain) { return from_bits(std::uint32_t(brain) << 16); }

// ---- element types ------------------------------------------------------------------------------

void convert_f32(const std::uint8_t* data, std::size_t elements, float* out) {
  std::memcpy(out, data, elements * sizeof(float));
}

void convert_f16(const std::uint8_t* data, std::size_t elements, float* out) {
  for (std::size_t i = 0; i < elements; ++i) out[i] = half_to_float(load16(data + 2 * i));
}

void convert_bf16(const std::uint8_t* data, std::size_t elements, float* out) {
  for (std::size_t i = 0; i < elements; ++i) out[i] = brain_to_float(load16(data + 2 * i));
}

// ---- 32-value blocks: an f16 scale (and minimum), then 4, 5 or 8 bits a value -----------------
// In the 4- and 5-bit blocks, byte j holds value j in its low nibble and value j + 16 in its high
// nibble; the 5-bit blocks keep each value's fifth bit in a 32-bit mask, bit i for value i.

void block_q4_0(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const std::uint8_t* qs = block + 2;
  for (int j = 0; j < 16; ++j) {
    out[j] = float((qs[j] & 0x0f) - 8) * d;
    out[j + 16] = float((qs[j] >> 4) - 8) * d;
  }
}

void block_q4_1(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const float m = half_to_float(load16(block + 2));
  const std::uint8_t* qs = block + 4;
  for (int j = 0; j < 16; ++j) {
    out[j] = d * float(qs[j] & 0x0f) + m;
    out[j + 16] = d * float(qs[j] >> 4) + m;
  }
}

void block_q5_0(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const std::uint32_t qh = load32(block + 2);
  const std::uint8_t* qs = block + 6;
  for (int j = 0; j < 16; ++j) {
    const int low = int((qs[j] & 0x0f) | ((qh >> j) & 1u) << 4);
    const int high = int((qs[j] >> 4) | ((qh >> (j + 16)) & 1u) << 4);
    out[j] = float(low - 16) * d;
    out[j + 16] = float(high - 16) * d;
  }
}

void block_q5_1(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const float m = half_to_float(load16(block + 2));
  const std::uint32_t qh = load32(block + 4);
  const std::uint8_t* qs = block + 8;
  for (int j = 0; j < 16; ++j) {
    const std::uint32_t low = (qs[j] & 0x0fu) | ((qh >> j) & 1u) << 4;
    const std::uint32_t high = (qs[j] >> 4) | ((qh >> (j + 16)) & 1u) << 4;
    out[j] = d * float(low) + m;
    out[j + 16] = d * float(high) + m;
  }
}

void block_q8_0(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  for (int j = 0; j < 32; ++j) out[j] = float(static_cast<std::int8_t>(block[2 + j])) * d;
}

// ---- 256-value super-blocks ("K" types) ---------------------------------------------------------

// Q4_K and Q5_K give each of their eight 32-value sub-blocks a 6-bit scale and a 6-bit minimum,
// packed in 12 bytes: bytes 0-3 hold scales 0-3 and bytes 4-7 minimums 0-3 in their low six bits;
// scales and minimums 4-7 take their low four bits from bytes 8-11 (scale low nibble, minimum high
// nibble) and their top two bits from the top of bytes 0-3 (scales) and 4-7 (minimums).
void k_scales(const std::uint8_t* packed, std::uint8_t scale[8], std::uint8_t minimum[8]) {
  for (int j = 0; j < 4; ++j) {
    scale[j] = packed[j] & 0x3f;
    minimum[j] = packed[j + 4] & 0x3f;
    scale[j + 4] = std::uint8_t((packed[j + 8] & 0x0f) | (packed[j] >> 6) << 4);
    minimum[j + 4] = std::uint8_t((packed[j + 8] >> 4) | (packed[j + 4] >> 6) << 4);
  }
}

// Q4_K: d, dmin (f16), the packed scales, then 128 bytes of 4-bit values: each 32-byte run holds
// sub-block 2c in its low nibbles and sub-block 2c + 1 in its high nibbles.
void block_q4_k(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const float dmin = half_to_float(load16(block + 2));
  std::uint8_t scale[8], minimum[8];
  k_scales(block + 4, scale, minimum);
  const std::uint8_t* qs = block + 16;
  for (int sub = 0; sub < 8; ++sub) {
    const float step = d * float(scale[sub]);
    const float offset = dmin * float(minimum[sub]);
    const std::uint8_t* run = qs + 32 * (sub / 2);
    const int shift = 4 * (sub % 2);
    for (int l = 0; l < 32; ++l) out[32 * sub + l] = step * float((run[l] >> shift) & 0x0f) - offset;
  }
}

// Q5_K: as Q4_K, with 32 bytes of fifth bits before the nibbles: bit `sub` of byte l belongs to
// value l of sub-block `sub`.
void block_q5_k(const std::uint8_t* block, float* out) {
  const float d = half_to_float(load16(block));
  const float dmin = half_to_float(load16(block + 2));
  std::uint8_t scale[8], minimum[8];
  k_scales(block + 4, scale, minimum);
  const std::uint8_t* qh = block + 16;
  const std::uint8_t* qs = block + 48;
  for (int sub = 0; sub < 8; ++sub) {
    const float step = d * float(scale[sub]);
    const float offset = dmin * float(minimum[sub]);
    const std::uint8_t* run = qs + 32 * (sub / 2);
    const int shift = 4 * (sub % 2);
    for (int l = 0; l < 32; ++l) {
      const int q = ((run[l] >> shift) & 0x0f) | ((qh[l] >> sub) & 1) << 4;
      out[32 * sub + l] = step * float(q) - offset;
    }
  }
}

// Q6_K: 128 bytes of low nibbles, 64 bytes of 2-bit high parts, sixteen int8 scales (one per 16
// values), then d. Each half of the block (128 values) reads 64 nibble bytes and 32 high bytes:
// value 32s + l of the half has the low nibble of nibble byte l (s = 0) or l + 32 (s = 1), the
// high nibble of those for s = 2 and 3, and bits 2s..2s+1 of high byte l.
void block_q6_k(const std::uint8_t* block, float* out) {
  const std::uint8_t* ql = block;
  const std::uint8_t* qh = block + 128;
  const std::uint8_t* scales = block + 192;
  const float d = half_to_float(load16(block + 208));
  for (int half = 0; half < 2; ++half) {
    for (int s = 0; s < 4; ++s) {
      const std::uint8_t* low = ql + 64 * half + 32 * (s % 2);
      const std::uint8_t* high = qh + 32 * half;
      const int shift = 4 * (s / 2);
      float* values = out + 128 * half + 32 * s;
      for (int part = 0; part < 2; ++part) {  // each 16 values have their own scale
        const float step = d * float(static_cast<std::int8_t>(scales[8 * half + 2 * s + part]));
        for (int l = 16 * part; l < 16 * part + 16; ++l) {
          const int q = (((low[l] >> shift) & 0x0f) | ((high[l] >> (2 * s)) & 3) << 4) - 32;
          values[l] = step * float(q);
        }
      }
    }
  }
}

template <void (*convert_block)(const std::uint8_t*, float*)>
void convert_blocks(const std::uint8_t* data, std::size_t blocks, std::size_t bytes, std::size_t elements, float* out) {
  for (std::size_t k = 0; k < blocks; ++k) convert_block(data + k * bytes, out + k * elements);
}

struct TypeInfo {
  std::size_t elements;
  std::size_t bytes;
};

TypeInfo info(TensorType type) {
  switch (type) {
    case TensorType::F32: return {1, 4};
    case TensorType::F16: return {1, 2};
    case TensorType::BF16: return {1, 2};
    case TensorType::Q4_0: return {32, 18};
    case TensorType::Q4_1: return {32, 20};
    case TensorType::Q5_0: return {32, 22};
    case TensorType::Q5_1: return {32, 24};
    case TensorType::Q8_0: return {32, 34};
    case TensorType::Q4_K: return {256, 144};
    case TensorType::Q5_K: return {256, 176};
    case TensorType::Q6_K: return {256, 210};
  }
  return {0, 0};
}

// GGML's names by id, the retired ones included; null for ids it never assigned.
constexpr const char* ggml_names[] = {
    "F32",     "F16",      "Q4_0",     "Q4_1",     "Q4_2",       "Q4_3",       "Q5_0",       "Q5_1",
    "Q8_0",    "Q8_1",     "Q2_K",     "Q3_K",     "Q4_K",       "Q5_K",       "Q6_K",       "Q8_K",
    "IQ2_XXS", "IQ2_XS",   "IQ3_XXS",  "IQ1_S",    "IQ4_NL",     "IQ3_S",      "IQ2_S",      "IQ4_XS",
    "I8",      "I16",      "I32",      "I64",      "F64",        "IQ1_M",      "BF16",       "Q4_0_4_4",
    "Q4_0_4_8", "Q4_0_8_8", "TQ1_0",   "TQ2_0",    "IQ4_NL_4_4", "IQ4_NL_4_8", "IQ4_NL_8_8", "MXFP4",
    "NVFP4",   "Q1_0",
};

}  // namespace

bool supported(std::uint32_t id) { return info(static_cast<TensorType>(id)).elements != 0; }

std::size_t block_elements(TensorType type) { return info(type).elements; }

std::size_t block_bytes(TensorType type) { return info(type).bytes; }

const char* type_name(TensorType type) {
  const auto id = static_cast<std::uint32_t>(type);
  if (id < sizeof ggml_names / sizeof ggml_names[0]) return ggml_names[id];
  return "unknown";
}

const char* supported_type_names() { return "F32, F16, BF16, Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, Q4_K, Q5_K, Q6_K"; }

void dequantize(TensorType type, const std::uint8_t* data, std::size_t elements, float* out) {
  const TypeInfo block = info(type);
  if (block.elements == 0 || elements == 0) return;
  const std::size_t blocks = elements / block.elements;
  switch (type) {
    case TensorType::F32: return convert_f32(data, elements, out);
    case TensorType::F16: return convert_f16(data, elements, out);
    case TensorType::BF16: return convert_bf16(data, elements, out);
    case TensorType::Q4_0: return convert_blocks<block_q4_0>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q4_1: return convert_blocks<block_q4_1>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q5_0: return convert_blocks<block_q5_0>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q5_1: return convert_blocks<block_q5_1>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q8_0: return convert_blocks<block_q8_0>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q4_K: return convert_blocks<block_q4_k>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q5_K: return convert_blocks<block_q5_k>(data, blocks, block.bytes, block.elements, out);
    case TensorType::Q6_K: return convert_blocks<block_q6_k>(data, blocks, block.bytes, block.elements, out);
  }
}

}  // namespace orvel_engine
