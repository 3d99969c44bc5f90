// The trigram-signature (gist) index of one JSON path: a 96-bit signature
// and the lower-cased text of every node that holds a string at the path.
// CREATE INDEX and REINDEX USING gist build the whole map at once over every
// node (execute_index.cpp); it lives in memory only and is empty after open.
//
// The LIKE step keeps as candidates the nodes whose signature holds every bit
// of the pattern's signature: two word tests, no payload read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/engine.h"
#include "util/json/value.h"

namespace quvelon {

// Bit b of the signature is bit b % 64 of words[b / 64]; bits 96..127 stay 0.
struct GistSignature {
  uint64_t words[2] = {0, 0};
  bool contains(const GistSignature& pattern) const noexcept {
    return (pattern.words[0] & ~words[0]) == 0 && (pattern.words[1] & ~words[1]) == 0;
  }
};

struct GistIndex {
  std::string path;
  absl::flat_hash_map<uint64_t, GistSignature> signatures;
  absl::flat_hash_map<uint64_t, std::string> texts;
  uint64_t doc_count = 0;  // texts collected, replacements included
};

struct GistMap {
  std::map<std::string, GistIndex, std::less<>> indexes;
};

// Appends every string of `value` under its path ("a.b", "tags[0]", "<root>"
// for a bare string) to `out`.
void collect_index_text(const JsonValue& value, const std::string& path,
                        std::map<std::string, std::vector<std::pair<uint64_t, std::string>>>& out,
                        uint64_t id);

// The gist index of a path, or nullptr.
const GistIndex* gist_index_for(const Engine& engine, std::string_view path);

}  // namespace quvelon
