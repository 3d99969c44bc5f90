// Building a search index over texts read beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.h"

namespace quvelon {

// The index over `fields` of every node of `ids` (in order), `text(i *
// fields.size() + f)` giving field f of ids[i] (an empty text for a field the
// document lacks). `text` must be safe to call from several threads at once;
// the texts are split and the maps written on up to `threads` threads, the
// index the same whatever their number. `SearchIndex::build` is this over
// the texts its document function gives.
SearchIndex build_search_index_from_texts(const std::vector<std::string>& fields,
                                          std::span<const uint64_t> ids,
                                          const std::function<std::string_view(size_t)>& text,
                                          unsigned threads);

}  // namespace quvelon
