/*
 * Gathers string fields of many nodes in two passes over the same chunks. The first pass appends
 * each kept node's texts to its chunk's arena and records where each one ends. A running total of
 * kept nodes then gives every chunk its own range of the output, and the second pass fills those
 * ranges with ids and views. No pass needs a lock, because a chunk writes only to its own slots.
 */
#include "engine/stored_texts.h"

#include <algorithm>

#include "engine/engine.h"
#include "util/worker_pool.h"

namespace quvelon {

namespace {

// Nodes per chunk: fixed, so that the chunks do not depend on the thread count.
constexpr size_t kChunkNodes = 4096;

}  // namespace

StoredTexts read_stored_texts(const Engine& engine, std::span<const uint64_t> ids,
                              std::span<const PayloadLocation> where,
                              std::span<const std::string> fields, StoredTextsKeep keep,
                              unsigned threads) {
  StoredTexts out;
  const size_t width = out.width = fields.size();
  // Rounds up: 5000 ids give 9095 / 4096 = 2 chunks, the second covering 4096 to 4999; no ids give
  // 0 chunks.
  const size_t chunks = (ids.size() + kChunkNodes - 1) / kChunkNodes;
  // Per chunk, the nodes kept and the ends of their texts in the chunk's arena.
  std::vector<std::vector<uint64_t>> kept(chunks);
  std::vector<std::vector<size_t>> ends(chunks);
  out.arenas.resize(chunks);
  if (engine.payload_store().kind() == PayloadStore::Kind::Remote) threads = 1;
  run_chunks(chunks, threads, [&](size_t c) {
    std::string& arena = out.arenas[c];
    const size_t first = c * kChunkNodes, last = std::min(ids.size(), first + kChunkNodes);
    std::vector<std::string> texts;
    std::vector<uint8_t> present;
    std::string scratch;
    for (size_t i = first; i < last; ++i) {
      std::optional<PayloadLocation> loc;
      if (!where.empty()) {
        // A non-empty `where` must be as long as `ids`, as it is indexed by the same `i`.
        loc = where[i];
      } else if (engine.node_by_id(ids[i])) {
        loc = engine.payload_location(ids[i]);
      }
      if (!loc || !engine.payload_string_fields(*loc, fields, texts, present, scratch)) continue;
      if (keep == StoredTextsKeep::FirstFieldPresent && (present.empty() || !present[0])) continue;
      kept[c].push_back(ids[i]);
      for (size_t f = 0; f < width; ++f) {
        arena.append(texts[f]);
        // An offset, not a view: a later append may reallocate the arena and would leave views
        // dangling.
        ends[c].push_back(arena.size());
      }
    }
  });
  // The views are made once every arena has its final bytes.
  std::vector<size_t> first_kept(chunks + 1, 0);
  // Chunks that kept 3 and 2 nodes give 0, 3, 5; with two fields, the second chunk's texts start
  // at 3 * 2 = 6.
  for (size_t c = 0; c < chunks; ++c) first_kept[c + 1] = first_kept[c] + kept[c].size();
  out.ids.resize(first_kept[chunks]);
  out.texts.resize(first_kept[chunks] * width);
  run_chunks(chunks, threads, [&](size_t c) {
    std::copy(kept[c].begin(), kept[c].end(), out.ids.begin() + static_cast<ptrdiff_t>(first_kept[c]));
    const std::string_view arena = out.arenas[c];
    std::string_view* to = out.texts.data() + first_kept[c] * width;
    size_t begin = 0;
    for (const size_t end : ends[c]) {
      *to++ = arena.substr(begin, end - begin);
      begin = end;
    }
  });
  return out;
}

}  // namespace quvelon
