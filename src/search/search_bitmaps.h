// The bitmap side of the search index: include this (it brings in Roaring) to
// call the lookups of SearchIndex that return bitmaps.
#pragma once

#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "search/search_index.h"

namespace quvelon {

struct FuzzyMatch {
  Roaring docs;
  std::vector<std::string> terms;
};

}  // namespace quvelon
