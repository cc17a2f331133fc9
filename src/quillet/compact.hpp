// The compact binary encoding: no names, no tags, no padding; the reader knows the type.
//
// Integers of 16 bits and wider are variable-length (7 bits a byte, least significant group
// first), signed ones zig-zag mapped; floats are little-endian IEEE bytes; texts, byte strings,
// sequences and maps carry an element count; an option is a 0/1 byte; an enum is its variant
// index followed by its payload; structs are their fields in declaration order.
//
// Decoding never trusts a count: a sequence that claims more elements than the remaining bytes
// could hold fails before anything is allocated.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillet/describe.hpp"
#include "quillet/errors.hpp"

namespace quillet::compact {

static_assert(std::endian::native == std::endian::little,
              "the float fast paths copy little-endian bytes as they are");

// ---- writer --------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void varint(std::uint64_t v) {
    std::uint8_t buf[10];
    raw(buf, put_varint(buf, v));
  }
  // Writes v at p; returns the number of bytes (1 to 10).
  static std::size_t put_varint(std::uint8_t* p, std::uint64_t v) {
    std::size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<std::uint8_t>(v);
    return n;
  }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

template <class T>
void encode(Writer& w, const T& value);

template <class T>
std::uint64_t zigzag(T v) {
  using U = std::make_unsigned_t<T>;
  return static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(T) * 8 - 1)));
}

// ---- lists of 32-bit ids -------------------------------------------------------------------
//
// Token ids are the bulk of a training request. Real ids take two or three varint bytes in no
// predictable order, so a byte-at-a-time loop spends its time on mispredicted branches; the
// paths below work on whole words and keep branches off the per-id path.

// The varint length of a 32-bit value, by its bit width.
inline constexpr auto u32_varint_length = [] {
  std::array<std::uint8_t, 33> lengths{};
  for (unsigned width = 0; width <= 32; ++width)
    lengths[width] = static_cast<std::uint8_t>(width <= 7 ? 1 : (width + 6) / 7);
  return lengths;
}();

// The continuation bits of a varint, by its length: the high bit of every byte but the last.
inline constexpr std::uint64_t continuation_bits[6] = {0, 0, 0x80, 0x8080, 0x808080, 0x80808080};

// Writes v as a varint with one 8-byte store and returns its length; p must have 8 writable
// bytes. The groups are spread by moving the upper half of each lane left, the lanes halving
// in width (32 bits to 28 + 4, 14 + 14, 7 + 7); adding x & mask times 2^k - 1 moves those bits
// left by k. Lengths come from tables: a shift by a computed count would chain every id to the last.
inline std::size_t put_u32_varint(std::uint8_t* p, std::uint32_t v) {
  std::uint64_t x = v;
  x += 15 * (x & 0xF0000000);
  x += 3 * (x & 0x0FFFC0000FFFC000);
  x += x & 0x3F803F803F803F80;
  std::size_t length = u32_varint_length[std::bit_width(v)];
  x |= continuation_bits[length];
  std::memcpy(p, &x, 8);
  return length;
}

// Reserves the worst case once, then writes the varints with no bounds checks. Runs of eight
// ids below 128 (a byte-level vocabulary) are written as plain bytes.
inline void encode_u32_list(Writer& w, const std::vector<std::uint32_t>& values) {
  constexpr std::size_t store_overrun = 8 - 5;  // the last 8-byte store of a 5-byte varint
  w.varint(values.size());
  auto& out = w.buffer();
  std::size_t at = out.size();
  out.resize(at + values.size() * 5 + store_overrun);
  std::uint8_t* p = out.data() + at;
  const std::uint32_t* v = values.data();
  const std::uint32_t* end = v + values.size();
  for (; end - v >= 8; v += 8) {
    std::uint32_t any = 0;
    for (int i = 0; i < 8; ++i) any |= v[i];
    if (any < 0x80) {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v[i]);
      p += 8;
    } else {
      for (int i = 0; i < 8; ++i) p += put_u32_varint(p, v[i]);
    }
  }
  for (; v != end; ++v) p += put_u32_varint(p, *v);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

template <class T>
void encode(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.byte(value ? 1 : 0);
  } else if constexpr (Integer<T> && sizeof(T) == 1) {
    w.byte(static_cast<std::uint8_t>(value));
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    w.varint(value);
  } else if constexpr (Integer<T>) {
    w.varint(zigzag(value));
  } else if constexpr (Float<T>) {
    w.raw(&value, sizeof value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.varint(value.size());
    w.raw(value.data(), value.size());
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.byte(16);
    w.raw(value.data, 16);
  } else if constexpr (std::is_same_v<T, Unit>) {
  } else if constexpr (BytesLike<T>) {
    auto bytes = to_wire_bytes(value);
    w.varint(bytes.size());
    w.raw(bytes.data(), bytes.size());
  } else if constexpr (is_optional<T>::value) {
    w.byte(value ? 1 : 0);
    if (value) encode(w, *value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    encode_u32_list(w, value);
  } else if constexpr (VectorOf<T, float> || VectorOf<T, std::uint8_t>) {
    w.varint(value.size());
    w.raw(value.data(), value.size() * sizeof(typename T::value_type));
  } else if constexpr (is_vector<T>::value) {
    w.varint(value.size());
    for (const auto& e : value) encode(w, e);
  } else if constexpr (is_string_map<T>::value) {
    w.varint(value.size());
    for (const auto& [k, v] : value) {
      encode(w, k);
      encode(w, v);
    }
  } else if constexpr (is_pair<T>::value) {
    encode(w, value.first);
    encode(w, value.second);
  } else if constexpr (RecordType<T>) {
    for_each_field(description_of<T>(), [&](const auto& f) {
      if (!f.skipped) encode(w, f.get(value));
    });
  } else if constexpr (NewtypeType<T>) {
    encode(w, value.*(description_of<T>().member));
  } else if constexpr (OneOfType<T>) {
    w.varint(value.index());
    std::visit([&](const auto& payload) { encode(w, payload); }, as_variant(value));
  } else if constexpr (UnitEnumType<T>) {
    w.varint(static_cast<std::uint32_t>(value));
  } else {
    static_assert(sizeof(T) == 0, "type has no compact encoding");
  }
}

// ---- reader --------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input)
      : p_(input.data()), end_(input.data() + input.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* position() const { return p_; }

  std::uint8_t byte() {
    if (p_ == end_) fail(CompactErrorKind::DeserializeUnexpectedEnd);
    return *p_++;
  }
  const std::uint8_t* take(std::size_t n) {
    if (remaining() < n) fail(CompactErrorKind::DeserializeUnexpectedEnd);
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }

  // A varint of `bits` width (16, 32 or 64): at most ceil(bits/7) bytes, and the last allowed
  // byte may not set bits beyond the width.
  template <unsigned Bits>
  std::uint64_t varint() {
    constexpr unsigned max_bytes = (Bits + 6) / 7;
    constexpr std::uint8_t max_last = static_cast<std::uint8_t>((1u << (Bits - 7 * (max_bytes - 1))) - 1);
    std::uint64_t out = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      std::uint8_t b = byte();
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i == max_bytes - 1 && b > max_last) fail(CompactErrorKind::DeserializeBadVarint);
        return out;
      }
    }
    fail(CompactErrorKind::DeserializeBadVarint);
  }

  // An element count, checked against what the remaining input could hold.
  std::size_t count(std::size_t min_element_size) {
    std::uint64_t n = varint<64>();
    std::size_t per = min_element_size == 0 ? 1 : min_element_size;
    if (n > remaining() / per) fail(CompactErrorKind::DeserializeUnexpectedEnd);
    return static_cast<std::size_t>(n);
  }

  [[noreturn]] static void fail(CompactErrorKind kind, std::string_view detail = {}) {
    throw CompactFailure(kind, detail);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool valid_utf8(const std::uint8_t* p, std::size_t n);

// The fewest bytes a value of T can take; used to bound element counts before allocating.
template <class T>
constexpr std::size_t min_size() {
  if constexpr (Float<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, Unit>) {
    return 0;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return 17;
  } else if constexpr (is_pair<T>::value) {
    return min_size<typename T::first_type>() + min_size<typename T::second_type>();
  } else if constexpr (RecordType<T>) {
    std::size_t total = 0;
    for_each_field(description_of<T>(), [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::value_type;
      if (!f.skipped) total += min_size<M>();
    });
    return total;
  } else if constexpr (NewtypeType<T>) {
    return min_size<typename decltype(description_of<T>())::inner_type>();
  } else {
    return 1;  // every other value starts with at least one byte
  }
}

template <class T>
void decode(Reader& r, T& out);

// Bit k is set when byte k of the 64 at p ends a varint, that is when its high bit is clear.
inline std::uint64_t varint_ends(const std::uint8_t* p) {
  std::uint64_t continues = 0;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    continues |= std::uint64_t(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))) << (16 * i);
  }
#else
  for (int i = 0; i < 8; ++i) {
    std::uint64_t word;
    std::memcpy(&word, p + 8 * i, 8);
    std::uint64_t high_bits = (word & 0x8080808080808080) >> 7;
    // The multiplication gathers the eight high bits (now at bits 0, 8, ..., 56) into the top byte.
    continues |= (high_bits * 0x0102040810204080 >> 56) << (8 * i);
  }
#endif
  return ~continues;
}

// The 7-bit groups of a varint of at most five bytes, in the low bytes of `x` with their
// continuation bits cleared, joined into its value: neighbours are merged pairwise, each step
// doubling the width of the lanes (7 to 14, 14 to 28, then 28 + 7 bits).
inline std::uint64_t join_varint_groups(std::uint64_t x) {
  x -= (x & 0x00007F007F007F00) >> 1;
  x -= 3 * ((x & 0x3FFF00003FFF0000) >> 2);
  x -= 15 * ((x & 0xFFFFFFFF00000000) >> 4);
  return x;
}

// The payload bits of a varint's bytes, by its length.
inline constexpr std::uint64_t varint_payload_bits[6] = {0, 0x7F, 0x7F7F, 0x7F7F7F, 0x7F7F7F7F, 0x7F7F7F7F7F};

// Decodes up to `wanted` (at most 64) ids whose varints end in the next 64 bytes and returns how
// many. Returns 0, having consumed nothing, when the checked path must take the next id instead:
// near the end of the input, or when the block holds a varint longer than five bytes, a value
// beyond 32 bits or no varint end at all.
inline std::size_t decode_u32_block(Reader& r, std::uint32_t* out, std::size_t wanted) {
  constexpr std::size_t block = 64;
  if (r.remaining() < block + 8) return 0;  // each id is read as the 8 bytes from its start
  const std::uint8_t* p = r.position();
  std::uint64_t ends = varint_ends(p);
  std::uint64_t continues = ~ends;
  if (continues & continues >> 1 & continues >> 2 & continues >> 3 & continues >> 4) return 0;
  std::size_t count = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::popcount(ends)));

  std::size_t start = 0;
  if (ends == ~std::uint64_t{0}) {  // small ids: one byte each
    for (std::size_t i = 0; i < count; ++i) out[i] = p[i];
    start = count;
  } else {
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t last = static_cast<std::size_t>(std::countr_zero(ends));
      ends &= ends - 1;
      std::uint64_t word;
      std::memcpy(&word, p + start, 8);
      std::uint64_t value = join_varint_groups(word & varint_payload_bits[last - start + 1]);
      wide |= value;
      out[i] = static_cast<std::uint32_t>(value);
      start = last + 1;
    }
    if (wide >> 32) return 0;
  }
  r.take(start);
  return count;
}

inline void decode_u32_list(Reader& r, std::vector<std::uint32_t>& out) {
  std::size_t n = r.count(1);
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    std::size_t decoded = decode_u32_block(r, out.data() + done, std::min<std::size_t>(n - done, 64));
    if (decoded == 0) {
      out[done] = static_cast<std::uint32_t>(r.varint<32>());
      decoded = 1;
    }
    done += decoded;
  }
}

// Reads values of T from unaligned little-endian bytes. Filling a vector through it
// (vector::assign) copies each byte once, where resize-then-memcpy zero-fills first.
template <class T>
class UnalignedValues {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  UnalignedValues() = default;
  explicit UnalignedValues(const std::uint8_t* p) : p_(p) {}

  T operator*() const {
    T value;
    std::memcpy(&value, p_, sizeof value);
    return value;
  }
  UnalignedValues& operator++() {
    p_ += sizeof(T);
    return *this;
  }
  UnalignedValues operator++(int) {
    UnalignedValues was = *this;
    ++*this;
    return was;
  }
  friend bool operator==(const UnalignedValues&, const UnalignedValues&) = default;

 private:
  const std::uint8_t* p_ = nullptr;
};

// Copies `n` little-endian floats (or bytes) from possibly unaligned input.
template <class F>
void decode_float_list(Reader& r, std::vector<F>& out) {
  std::size_t n = r.count(sizeof(F));
  const std::uint8_t* p = r.take(n * sizeof(F));
  out.assign(UnalignedValues<F>(p), UnalignedValues<F>(p + n * sizeof(F)));
}

template <class E, class D, std::size_t... I>
void decode_alternative(Reader& r, E& out, std::size_t index, std::index_sequence<I...>) {
  (void)((index == I ? (decode(r, out.template emplace<I>()), true) : false) || ...);
}

template <class T>
void decode(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b = r.byte();
    if (b > 1) Reader::fail(CompactErrorKind::DeserializeBadBool);
    out = b == 1;
  } else if constexpr (Integer<T> && sizeof(T) == 1) {
    out = static_cast<T>(r.byte());
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(r.varint<sizeof(T) * 8>());
  } else if constexpr (Integer<T>) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(r.varint<sizeof(T) * 8>());
    out = static_cast<T>((u >> 1) ^ (~(u & 1) + 1));
  } else if constexpr (Float<T>) {
    std::memcpy(&out, r.take(sizeof(T)), sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::size_t n = r.count(1);
    const std::uint8_t* p = r.take(n);
    if (!valid_utf8(p, n)) Reader::fail(CompactErrorKind::DeserializeBadUtf8);
    out.assign(reinterpret_cast<const char*>(p), n);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    std::size_t n = r.count(1);
    const std::uint8_t* p = r.take(n);
    if (n != 16)
      Reader::fail(CompactErrorKind::SerdeDeCustom,
                   "UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(n));
    std::memcpy(out.data, p, 16);
  } else if constexpr (std::is_same_v<T, Unit>) {
  } else if constexpr (BytesLike<T>) {
    std::size_t n = r.count(1);
    from_wire_bytes(std::span<const std::uint8_t>(r.take(n), n), out);
  } else if constexpr (is_optional<T>::value) {
    std::uint8_t tag = r.byte();
    if (tag > 1) Reader::fail(CompactErrorKind::DeserializeBadOption);
    if (tag == 0) {
      out.reset();
    } else {
      decode(r, out.emplace());
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    decode_u32_list(r, out);
  } else if constexpr (VectorOf<T, float> || VectorOf<T, std::uint8_t>) {
    decode_float_list(r, out);
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    std::size_t n = r.count(min_size<E>());
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) decode(r, out.emplace_back());
  } else if constexpr (is_string_map<T>::value) {
    using V = typename T::mapped_type;
    std::size_t n = r.count(1 + min_size<V>());
    out = T{};
    for (std::size_t i = 0; i < n; ++i) {
      std::string key;
      decode(r, key);
      V value{};
      decode(r, value);
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else if constexpr (is_pair<T>::value) {
    decode(r, out.first);
    decode(r, out.second);
  } else if constexpr (RecordType<T>) {
    for_each_field(description_of<T>(), [&](const auto& f) {
      if (!f.skipped) decode(r, f.get(out));
    });
  } else if constexpr (NewtypeType<T>) {
    decode(r, out.*(description_of<T>().member));
  } else if constexpr (OneOfType<T>) {
    constexpr std::size_t n = variant_count<T>;
    std::uint64_t index = r.varint<32>();
    if (index >= n)
      Reader::fail(CompactErrorKind::SerdeDeCustom,
                   "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                       std::to_string(n) + " of " + std::string(description_of<T>().name));
    decode_alternative<variant_base_t<T>, T>(r, as_variant(out), static_cast<std::size_t>(index),
                                            std::make_index_sequence<n>{});
  } else if constexpr (UnitEnumType<T>) {
    constexpr auto d = description_of<T>();
    std::uint64_t index = r.varint<32>();
    if (index >= d.variants.size())
      Reader::fail(CompactErrorKind::SerdeDeCustom,
                   "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                       std::to_string(d.variants.size()) + " of " + std::string(d.name));
    out = static_cast<T>(index);
  } else {
    static_assert(sizeof(T) == 0, "type has no compact decoding");
  }
}

// ---- entry points --------------------------------------------------------------------------

template <class T>
void append(std::vector<std::uint8_t>& out, const T& value) {
  Writer w(out);
  encode(w, value);
}

template <class T>
std::vector<std::uint8_t> to_bytes(const T& value) {
  std::vector<std::uint8_t> out;
  append(out, value);
  return out;
}

// Decodes one T from the front of `input`; trailing bytes are left alone.
// Throws CompactFailure.
template <class T>
T from_bytes(std::span<const std::uint8_t> input) {
  Reader r(input);
  T value{};
  decode(r, value);
  return value;
}

}  // namespace quillet::compact
