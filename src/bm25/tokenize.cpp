#include "bm25/tokenize.h"

#include <unicode/uchar.h>
#include <array>
#include <cstdint>
#include <unicode/utf8.h>

#include "util/unicode.h"

namespace quvelon {
namespace {

bool is_term_char(UChar32 c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

constexpr size_t kMinTermBytes = 3;

// Byte classes of the ASCII path: 0 ends a term; a term byte has bit 1
// (upper-case letters bit 2 as well); a byte above 0x7F has bit 4.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> c{};
  for (int b = '0'; b <= '9'; ++b) c[b] = 1;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = 1;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = 3;
  for (int b = 0x80; b < 256; ++b) c[b] = 4;
  return c;
}();

// Splits an ASCII text; false (and `terms` unspecified) when it holds a byte
// above 0x7F. For ASCII the full lower-casing is the ASCII one, so the terms
// are those of the general path. A term without an upper-case letter is a
// view into `text`; the others are lowered into `out`, sized once to the text.
bool ascii_terms(std::string_view text, std::string& out, std::vector<std::string_view>& terms) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool sized = false;
  size_t i = 0;
  while (i < n) {
    while (i < n && kByteClass[p[i]] == 0) ++i;
    const size_t start = i;
    uint8_t seen = 0;
    for (; i < n && kByteClass[p[i]] != 0; ++i) seen |= kByteClass[p[i]];
    if (seen & 4) return false;
    if (i - start < kMinTermBytes) continue;
    if ((seen & 2) == 0) {
      terms.emplace_back(text.data() + start, i - start);
      continue;
    }
    if (!sized) {
      out.resize(n);
      sized = true;
    }
    for (size_t j = start; j < i; ++j)
      out[j] = static_cast<char>(kByteClass[p[j]] == 3 ? p[j] + ('a' - 'A') : p[j]);
    terms.emplace_back(out.data() + start, i - start);
  }
  return true;
}

}  // namespace

void bm25_terms(std::string_view text, std::string& scratch, std::vector<std::string_view>& out) {
  out.clear();
  if (ascii_terms(text, scratch, out)) return;
  out.clear();
  unicode_lower_into(text, scratch);
  const char* s = scratch.data();
  const int32_t n = static_cast<int32_t>(scratch.size());
  int32_t start = -1;
  auto finish = [&](int32_t end) {
    if (start >= 0 && static_cast<size_t>(end - start) >= kMinTermBytes)
      out.emplace_back(s + start, static_cast<size_t>(end - start));
    start = -1;
  };
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_term_char(c)) {
      if (start < 0) start = at;
    } else {
      finish(at);
    }
  }
  finish(n);
}

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> views;
  bm25_terms(text, scratch, views);
  return {views.begin(), views.end()};
}

}  // namespace quvelon
