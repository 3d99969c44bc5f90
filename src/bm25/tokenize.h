// Text normalisation shared by the text indexes: full Unicode lower-casing
// (final-sigma rule included) and the BM25 term splitter.
//
// Contract: inputs are UTF-8 (JSON strings always are; an invalid sequence
// is read as U+FFFD). Outputs are UTF-8. Pure functions, no errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

// The full lower-case mapping of a string (root locale, final sigma applied).
std::string lower_case_full(std::string_view text);

// Terms of a text in order of occurrence, repeats included: maximal runs of
// alphanumeric characters (Alphabetic, Nd, Nl, No) of the lower-cased text
// that are at least 3 bytes long.
std::vector<std::string> bm25_tokenize(std::string_view text);

}  // namespace quvelon
