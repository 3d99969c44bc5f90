// The bitmap side of the search index: include this (it brings in Roaring) to
// call the lookups of SearchIndex that return bitmaps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "search/search_index.h"

namespace quvelon {

struct FuzzyMatch {
  Roaring docs;
  std::vector<std::string> terms;
};

// The lookups of one query term: the exact term's documents, those of its
// variants within one and two edits (looked up when the term is long enough
// for them), and per variant the documents by field and by bucket.
struct PreparedSearch {
  struct Variant {
    std::vector<std::optional<Roaring>> by_field;  // one per field ordinal
    std::vector<std::pair<uint16_t, Roaring>> buckets;
  };
  struct Term {
    std::string text;
    std::optional<Roaring> exact;
    std::optional<FuzzyMatch> within[2];
    std::vector<std::string> exact_variants;  // {text}
  };
  std::vector<Term> terms;
  std::map<std::string, Variant, std::less<>> variants;
  // Every document some term matched (exactly or within its typos); set by
  // `prepare`. A document outside it scores 0 without further lookups.
  std::optional<Roaring> any;
};

// No document that `matched` of the prepared query's terms match (exactly or within their
// typos) gets a SearchIndex::evaluate score above this.
double search_score_bound(const PreparedSearch& prepared, uint64_t matched);

// Keys of the documents written since the maps were built, in the maps' key
// forms, and the document numbers no longer current.
struct SearchLayer {
  std::map<std::string, Roaring, std::less<>> terms;
  std::map<std::string, Roaring, std::less<>> fields;
  std::map<std::string, Roaring, std::less<>> buckets;
  Roaring retired;
  uint32_t base_docs = 0;  // documents numbered below are in the maps
};

}  // namespace quvelon
