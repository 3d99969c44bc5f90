// Unicode case mapping of UTF-8 text, the one place the engine asks ICU for it,
// and the quoted form that messages and text forms show a text in.
//
// Full mappings in the root locale: a character may map to several (U+0130
// lower-cases to "i" and U+0307), and a capital sigma that ends a word
// lower-cases to the final form. Text that is all ASCII takes a fast path
// with the same result. Bytes that are not valid UTF-8 are kept as they are;
// a text too long for ICU to address (over 512 MiB) is returned unchanged.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quvelon {

std::string unicode_lower(std::string_view text);
// As unicode_lower, into `out` (replaced; its capacity is reused).
void unicode_lower_into(std::string_view text, std::string& out);

std::string unicode_upper(std::string_view text);

// Appends `text` in its quoted form: between double quotes, with \" \\ \t
// \r \n \0 escapes and \u{hex} (lower-case) for every character that would
// not show as itself: control, format, private-use, unassigned and separator
// characters (the plain space aside) and combining marks (Grapheme_Extend)
// that would attach to the character before them. Bytes that are not UTF-8
// show as U+FFFD.
void append_quoted(std::string& out, std::string_view text);

}  // namespace quvelon
