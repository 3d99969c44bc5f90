// The trigram-signature (gist) index of one top-level field: a 96-bit
// signature of every node that holds the field as a string. CREATE INDEX and
// REINDEX USING gist build the whole map at once over every node
// (index_declarations.cpp); the write path keeps it current through `gist_upkeep`;
// it lives in memory only and is empty after open.
//
// A signature sets bit (trigram_hash(t) mod 96) for every trigram t of the
// node's text (text_index/gin.h). The LIKE step keeps as candidates the nodes
// whose signature holds every bit of the pattern's signature: two word tests,
// no payload read. Candidates are then tested against their documents, so a
// signature only narrows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/index_set.h"
#include "util/json/value.h"

namespace quvelon {

// Bit b of the signature is bit b % 64 of words[b / 64]; bits 96..127 stay 0.
struct GistSignature {
  uint64_t words[2] = {0, 0};
  void add(uint32_t hash) noexcept {
    const uint32_t bit = hash % 96;
    words[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool contains(const GistSignature& pattern) const noexcept {
    return (pattern.words[0] & ~words[0]) == 0 && (pattern.words[1] & ~words[1]) == 0;
  }
};

// The signature of a stored text.
GistSignature gist_signature(std::string_view text);

struct GistIndex {
  std::string path;
  absl::flat_hash_map<uint64_t, GistSignature> signatures;
};

// Indexes by top-level field name.
struct GistMap {
  std::map<std::string, GistIndex, std::less<>> indexes;
};

// The node's document is now `doc` (nullptr: the node is gone): its signature
// in every index of the map follows it.
void gist_upkeep(GistMap& map, uint64_t id, const json::Value* doc);

// The gist index of a field, or nullptr.
const GistIndex* gist_index_for(const IndexSet& indexes, std::string_view field);

}  // namespace quvelon
