#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace quvelon {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the well-formed sequence at the start of [p, end), or 0 when it is
// ill-formed; then *bad is the length of its maximal ill-formed subpart (at
// least 1). p < end.
//
// Well-formed sequences (lead byte, then the allowed range of the second byte;
// every later byte is 80..BF):
//   C2..DF 80..BF               E0 A0..BF   E1..EC 80..BF   ED 80..9F
//   EE..EF 80..BF               F0 90..BF   F1..F3 80..BF   F4 80..8F
inline size_t sequence_length(const unsigned char* p, const unsigned char* end,
                              size_t* bad) noexcept {
  const unsigned char lead = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead < 0xC2) {
    *bad = 1;
    return 0;
  } else if (lead < 0xE0) {
    len = 2;
  } else if (lead < 0xF0) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead < 0xF5) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  const size_t avail = static_cast<size_t>(end - p);
  for (size_t i = 1; i < len; ++i) {
    if (i >= avail) {
      *bad = i;
      return 0;
    }
    const unsigned char c = p[i];
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      *bad = i;
      return 0;
    }
  }
  return len;
}

// Skips a run of ASCII eight bytes at a time; most text is mostly ASCII.
inline const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & kHighBits) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view bytes) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const unsigned char* p = begin;
  for (;;) {
    p = skip_ascii(p, end);
    if (p == end) break;
    size_t bad;
    const size_t len = sequence_length(p, end, &bad);
    if (len == 0) break;
    p += len;
  }
  return static_cast<size_t>(p - begin);
}

bool utf8_valid(std::string_view bytes) noexcept {
  return utf8_valid_prefix(bytes) == bytes.size();
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const unsigned char* p = begin;
  const unsigned char* run = begin;  // start of the valid bytes not yet copied
  while (p < end) {
    p = skip_ascii(p, end);
    if (p == end) break;
    size_t bad;
    const size_t len = sequence_length(p, end, &bad);
    if (len != 0) {
      p += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out.append("\xEF\xBF\xBD");
    p += bad;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quvelon
