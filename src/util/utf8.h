// UTF-8 validation, lossy decoding and encoding.
//
// Valid means well-formed in the Unicode sense: shortest form only, no
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF. Lossy
// decoding replaces each maximal ill-formed subpart with one U+FFFD, the
// replacement the Unicode standard recommends and that WHATWG decoders and
// most language runtimes follow: a truncated but otherwise valid sequence
// counts as one error, and any byte that cannot start or continue the
// sequence at hand starts a new attempt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quvelon {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True when every byte of `bytes` belongs to a well-formed UTF-8 sequence.
bool utf8_valid(std::string_view bytes) noexcept;

// The length of the longest prefix of `bytes` that is valid UTF-8; equals
// bytes.size() exactly when utf8_valid(bytes).
size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// Appends `bytes` to `out`, with every maximal ill-formed subpart replaced by
// U+FFFD. Valid input is appended unchanged.
void append_utf8_lossy(std::string& out, std::string_view bytes);

inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

// Appends the UTF-8 encoding of `cp`; a surrogate or a value above U+10FFFF
// is not a character and is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quvelon
