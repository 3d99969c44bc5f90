// Unicode case mapping of UTF-8 text, the one place the engine asks ICU for it.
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

}  // namespace quvelon
