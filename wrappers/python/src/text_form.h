// The text forms (reprs) of result rows, kept free of Python so that the
// C++ tests can check them byte for byte.
//
//   Hit(slug="users/alice", payload={"_collection":"users",...})
//   EdgeHit(from=Some("a/1"), to=None, type=Some("knows"))
//
// A text is shown in its quoted form: between double quotes, with \" \\ \t
// \r \n \0 escapes and \u{hex} for every character that would not show as
// itself. A payload is shown raw and cut to its first 80 bytes, at a
// character boundary so that the shown text stays valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/unicode.h"

namespace quvelon::py {

// How much of a payload the text form of a Hit shows.
inline constexpr size_t kReprPayloadBytes = 80;

// Texts are shown in their quoted form by util/unicode.h's `append_quoted`.

// The first `limit` bytes of `text`, shortened to a character boundary.
inline std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

inline std::string hit_text_form(std::string_view slug, const std::optional<std::string>& payload) {
  std::string out = "Hit(slug=";
  append_quoted(out, slug);
  out += ", payload=";
  if (payload) {
    out += utf8_prefix(*payload, kReprPayloadBytes);
  } else {
    out += "None";
  }
  out += ')';
  return out;
}

inline std::string edge_hit_text_form(const std::optional<std::string>& from,
                                      const std::optional<std::string>& to,
                                      const std::optional<std::string>& type) {
  std::string out = "EdgeHit(";
  const char* labels[] = {"from=", ", to=", ", type="};
  const std::optional<std::string>* parts[] = {&from, &to, &type};
  for (int i = 0; i < 3; ++i) {
    out += labels[i];
    if (*parts[i]) {
      out += "Some(";
      append_quoted(out, **parts[i]);
      out += ')';
    } else {
      out += "None";
    }
  }
  out += ')';
  return out;
}

}  // namespace quvelon::py
