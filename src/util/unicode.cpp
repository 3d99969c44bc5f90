#include "util/unicode.h"

#include <unicode/casemap.h>

#include <climits>

namespace quvelon {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ICU's converters take int32_t lengths; a mapping may grow a text up to
// three times, so longer texts are not handed to it.
constexpr size_t kMaxMappedBytes = static_cast<size_t>(INT32_MAX / 4);

template <bool Upper>
void map_case_into(std::string_view text, std::string& out) {
  out.clear();
  if (is_ascii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if constexpr (Upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      } else {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      out[i] = c;
    }
    return;
  }
  if (text.size() > kMaxMappedBytes) {
    out.assign(text);
    return;
  }
  // A mapping can grow a string (U+0130 takes 3 bytes from 2); retry once
  // with the size ICU asks for.
  int32_t cap = static_cast<int32_t>(text.size()) + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(static_cast<size_t>(cap));
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = static_cast<int32_t>(text.size());
    int32_t n = Upper ? icu::CaseMap::utf8ToUpper("", 0, text.data(), len, out.data(), cap,
                                                  nullptr, err)
                      : icu::CaseMap::utf8ToLower("", 0, text.data(), len, out.data(), cap,
                                                  nullptr, err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      cap = n;
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    return;
  }
  out.assign(text);
}

}  // namespace

void unicode_lower_into(std::string_view text, std::string& out) {
  map_case_into<false>(text, out);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  map_case_into<false>(text, out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  map_case_into<true>(text, out);
  return out;
}

}  // namespace quvelon
