// The texts an index build reads out of stored payloads: named top-level
// string members of many nodes, read on the worker pool.
//
// Contract: the nodes are read in chunks of a fixed size, each chunk into its
// own buffer, and the chunks are joined in order, so the result (which nodes
// are kept, their texts, in input order) is the same whatever the thread
// count. A remote payload store is read on the calling thread (its fetches
// are not shared between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/node_data.h"

namespace quvelon {

class Engine;

struct StoredTexts {
  size_t width = 0;                     // texts per node: one per field
  std::vector<uint64_t> ids;            // the nodes kept, in input order
  std::vector<std::string_view> texts;  // node i's field f: texts[i * width + f]
  std::vector<std::string> arenas;      // the bytes `texts` views, one buffer per chunk

  StoredTexts() = default;
  // Moves keep the views valid (the arenas' buffers stay put); copies would not.
  StoredTexts(StoredTexts&&) = default;
  StoredTexts& operator=(StoredTexts&&) = default;
  StoredTexts(const StoredTexts&) = delete;
  StoredTexts& operator=(const StoredTexts&) = delete;

  size_t size() const { return ids.size(); }
  std::string_view text(size_t i) const { return texts[i]; }
};

// What the reader keeps of a node.
enum class StoredTextsKeep : uint8_t {
  // Nodes whose first field is a string (what a BM25 build indexes).
  FirstFieldPresent,
  // Every node with a stored, decodable payload; a field it lacks or holds
  // as no string reads as the empty text (what a search index build reads).
  AnyPayload,
};

// The texts of `fields` of the nodes `ids[i]` at `where[i]` (`where` may be
// empty: each node's place is then looked up, and a node the engine does not
// hold is skipped), read on up to `threads` threads.
StoredTexts read_stored_texts(const Engine& engine, std::span<const uint64_t> ids,
                              std::span<const PayloadLocation> where,
                              std::span<const std::string> fields, StoredTextsKeep keep,
                              unsigned threads);

}  // namespace quvelon
