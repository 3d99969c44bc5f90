#include "bm25/tokenize.h"

#include <unicode/uchar.h>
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

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::vector<std::string> out;
  const char* s = lower.data();
  const int32_t n = static_cast<int32_t>(lower.size());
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
  return out;
}

}  // namespace quvelon
