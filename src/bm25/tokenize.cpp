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

// Lower-cases an ASCII text into `out` and splits it; false (nothing done)
// at the first byte above 0x7F. For ASCII the full lower-casing is the
// ASCII one, so the terms are those of the general path.
bool ascii_terms(std::string_view text, std::string& out, std::vector<std::string_view>& terms) {
  out.resize(text.size());
  char* s = out.data();
  size_t start = 0;
  bool in_term = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    s[i] = static_cast<char>(c);
    const bool term_char = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (term_char) {
      if (!in_term) start = i;
      in_term = true;
    } else if (in_term) {
      if (i - start >= kMinTermBytes) terms.emplace_back(s + start, i - start);
      in_term = false;
    }
  }
  if (in_term && text.size() - start >= kMinTermBytes)
    terms.emplace_back(s + start, text.size() - start);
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
