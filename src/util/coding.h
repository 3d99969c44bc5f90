// Little-endian encoding and decoding for every byte format of the engine.
//
// Writers append to a std::string. Readers go through `ByteReader`, which
// owns a cursor over a borrowed byte range and fails (returns false / nullopt)
// instead of reading past its end; no decoder in the engine reads raw bytes
// any other way. The bytes a reader borrows must outlive it.
//
// Varints are unsigned LEB128 (7 bits per byte, low group first, high bit set
// on every byte but the last) and zigzag LEB128 for signed values. Decoders
// refuse overlong encodings (a final zero byte after the first) and values
// that overflow 64 bits: the tenth byte may carry only the lowest bit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quvelon {

// ---- writers ---------------------------------------------------------------

inline void put_u8(std::string& dst, uint8_t v) { dst.push_back(static_cast<char>(v)); }

template <typename T>
inline void put_fixed(std::string& dst, T v) {
  static_assert(std::is_integral_v<T>);
  char buf[sizeof(T)];
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  dst.append(buf, sizeof(T));
}
inline void put_u16(std::string& dst, uint16_t v) { put_fixed(dst, v); }
inline void put_u32(std::string& dst, uint32_t v) { put_fixed(dst, v); }
inline void put_u64(std::string& dst, uint64_t v) { put_fixed(dst, v); }
inline void put_i64(std::string& dst, int64_t v) { put_fixed(dst, v); }
inline void put_f32(std::string& dst, float v) { put_u32(dst, std::bit_cast<uint32_t>(v)); }
inline void put_f64(std::string& dst, double v) { put_u64(dst, std::bit_cast<uint64_t>(v)); }

inline void put_varint(std::string& dst, uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  dst.push_back(static_cast<char>(v));
}
// The count of bytes `put_varint` writes for `v` (1 to 10).
constexpr size_t varint_length(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
// `put_varint` into memory with room for varint_length(v) bytes; returns the
// count written.
inline size_t write_varint(char* to, uint64_t v) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) to[n++] = static_cast<char>((v & 0x7f) | 0x80);
  to[n++] = static_cast<char>(v);
  return n;
}
inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}
inline void put_zigzag(std::string& dst, int64_t v) { put_varint(dst, zigzag_encode(v)); }

// Fixed-width loads from memory the caller has already bounds-checked.
template <typename T>
inline T load_le(const void* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    // std::byteswap is C++23; the builtins cover every width we load.
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return static_cast<T>(v);
}

// ---- reader ----------------------------------------------------------------

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const char* position() const { return p_; }

  bool skip(size_t n) {
    if (n > remaining()) return false;
    p_ += n;
    return true;
  }
  // Borrows the next n bytes.
  bool bytes(size_t n, std::string_view* out) {
    if (n > remaining()) return false;
    *out = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  template <typename T>
  bool fixed(T* out) {
    if (sizeof(T) > remaining()) return false;
    *out = load_le<T>(p_);
    p_ += sizeof(T);
    return true;
  }
  bool u8(uint8_t* out) { return fixed(out); }
  bool u16(uint16_t* out) { return fixed(out); }
  bool u32(uint32_t* out) { return fixed(out); }
  bool u64(uint64_t* out) { return fixed(out); }
  bool i64(int64_t* out) { return fixed(out); }
  bool f32(float* out) {
    uint32_t u;
    if (!fixed(&u)) return false;
    *out = std::bit_cast<float>(u);
    return true;
  }
  bool f64(double* out) {
    uint64_t u;
    if (!fixed(&u)) return false;
    *out = std::bit_cast<double>(u);
    return true;
  }

  // How a varint's overlong forms read. Strict refuses a trailing zero group
  // and bits beyond 64. Lenient (the binary payload form) accepts non-minimal
  // groups and takes only the lowest bit of a tenth byte, which must not
  // continue.
  enum class VarintRule : uint8_t { Strict, Lenient };

  // Unsigned LEB128 under `rule`; false on truncation or a form the rule
  // refuses, with the cursor left where it was.
  bool varint(uint64_t* out, VarintRule rule = VarintRule::Strict) {
    uint64_t v = 0;
    const char* p = p_;
    for (int i = 0; i < 10; ++i) {
      if (p == end_) return false;
      uint8_t byte = static_cast<uint8_t>(*p++);
      if (i == 9) {
        if (rule == VarintRule::Strict ? byte > 1 : (byte & 0x80) != 0) return false;
        byte &= 1;  // bits beyond 64
      }
      v |= uint64_t(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        // overlong: trailing zero group
        if (rule == VarintRule::Strict && byte == 0 && i > 0) return false;
        p_ = p;
        *out = v;
        return true;
      }
    }
    return false;
  }
  bool zigzag(int64_t* out) {
    uint64_t u;
    if (!varint(&u)) return false;
    *out = zigzag_decode(u);
    return true;
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace quvelon
