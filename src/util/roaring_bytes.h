// Roaring bitmaps to and from their portable serialized form, with a reader
// that checks the bytes before the library sees them.
//
// The library's "safe" reader only keeps its reads inside the buffer; it
// trusts the container contents (key order, sorted arrays, a bitset's stated
// cardinality), and later operations on a bitmap that breaks those rules can
// write out of bounds. `roaring_read_checked` therefore validates the whole
// structure first and refuses anything the library would not itself write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <roaring/roaring.hh>

namespace quvelon {

// The bitmap serialized in `bytes` (which must be exactly one serialization,
// nothing after it), or nothing when the bytes are not a well-formed one.
std::optional<Roaring> roaring_read_checked(std::string_view bytes);

// Appends the portable serialization (never run-optimised by this call).
void roaring_append_portable(std::string& out, const Roaring& bitmap);

}  // namespace quvelon
