// The BM25 term splitter.
//
// Contract: inputs are UTF-8 (JSON strings always are; a byte that is not
// part of a valid sequence ends a term). Outputs are UTF-8. Pure, no errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

// Terms of a text in order of occurrence, repeats included: maximal runs of
// alphanumeric characters (Alphabetic, Nd, Nl, No) of the text lower-cased
// by `unicode_lower` (util/unicode.h) that are at least 3 bytes long.
std::vector<std::string> bm25_tokenize(std::string_view text);

// The same terms as views into `text` or into `scratch` (which receives
// lower-cased bytes; its capacity is reused), replacing the contents of
// `out`. The views stay valid while `text` lives and `scratch` is unchanged.
// Costs no allocation once both buffers have grown to the texts' sizes.
void bm25_terms(std::string_view text, std::string& scratch, std::vector<std::string_view>& out);

}  // namespace quvelon
