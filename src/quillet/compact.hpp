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

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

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

// A list of 32-bit ids: reserve the worst case once, then write varints with no bounds checks.
inline void encode_u32_list(Writer& w, const std::vector<std::uint32_t>& values) {
  w.varint(values.size());
  auto& out = w.buffer();
  std::size_t at = out.size();
  out.resize(at + values.size() * 5);
  std::uint8_t* p = out.data() + at;
  for (std::uint32_t v : values) p += Writer::put_varint(p, v);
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

inline void decode_u32_list(Reader& r, std::vector<std::uint32_t>& out) {
  std::size_t n = r.count(1);
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Fast path: eight single-byte ids at once.
    if (n - i >= 8 && r.remaining() >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, r.position(), 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        const std::uint8_t* p = r.take(8);
        for (int k = 0; k < 8; ++k) out.push_back(p[k]);
        i += 7;
        continue;
      }
    }
    out.push_back(static_cast<std::uint32_t>(r.varint<32>()));
  }
}

// Copies `n` little-endian floats from possibly unaligned bytes.
template <class F>
void decode_float_list(Reader& r, std::vector<F>& out) {
  std::size_t n = r.count(sizeof(F));
  const std::uint8_t* p = r.take(n * sizeof(F));
  out.resize(n);
  if (n) std::memcpy(out.data(), p, n * sizeof(F));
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
