#include "bm25/term_numbering.h"

#include <algorithm>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "bm25/tokenize.h"
#include "util/worker_pool.h"

namespace quvelon {

namespace {

// The texts of one chunk, numbered locally (first sighting in the chunk).
struct Chunk {
  std::deque<std::string> terms;  // a deque: the map's views into it survive growth
  absl::flat_hash_map<std::string_view, uint32_t> number;
  std::vector<uint32_t> tokens;
  std::vector<uint32_t> counts;  // tokens per text
};

constexpr size_t kMinChunkTexts = 2048;
constexpr size_t kChunksPerThread = 4;

}  // namespace

NumberedTexts number_terms(size_t count, const std::function<std::string_view(size_t)>& text,
                           unsigned threads) {
  NumberedTexts out;
  out.starts.assign(count + 1, 0);
  if (count == 0) return out;
  const unsigned n = pool_threads(threads);
  const size_t want = (count + n * kChunksPerThread - 1) / (n * kChunksPerThread);
  const size_t step = n <= 1 ? count : std::max(kMinChunkTexts, want);
  const size_t chunks = (count + step - 1) / step;
  std::vector<Chunk> parts(chunks);
  run_chunks(chunks, threads, [&](size_t c) {
    Chunk& part = parts[c];
    const size_t first = c * step, last = std::min(count, first + step);
    part.counts.reserve(last - first);
    std::string scratch;
    std::vector<std::string_view> terms;
    for (size_t i = first; i < last; ++i) {
      bm25_terms(text(i), scratch, terms);
      part.counts.push_back(static_cast<uint32_t>(terms.size()));
      for (const std::string_view t : terms) {
        auto it = part.number.find(t);
        if (it == part.number.end()) {
          const std::string& kept = part.terms.emplace_back(t);
          it = part.number.emplace(kept, static_cast<uint32_t>(part.terms.size() - 1)).first;
        }
        part.tokens.push_back(it->second);
      }
    }
  });
  // Global numbers by first sighting: the chunks in text order, each chunk's
  // terms in its own first-sighting order.
  absl::flat_hash_map<std::string_view, uint32_t> global;
  std::deque<std::string> kept;
  std::vector<std::vector<uint32_t>> remap(chunks);
  std::vector<uint64_t> chunk_start(chunks + 1, 0);
  size_t text_at = 0;
  for (size_t c = 0; c < chunks; ++c) {
    Chunk& part = parts[c];
    remap[c].reserve(part.terms.size());
    for (std::string& t : part.terms) {
      auto it = global.find(t);
      if (it == global.end()) {
        const std::string& k = kept.emplace_back(std::move(t));
        it = global.emplace(k, static_cast<uint32_t>(kept.size() - 1)).first;
      }
      remap[c].push_back(it->second);
    }
    part.number.clear();
    part.terms.clear();
    for (const uint32_t k : part.counts) {
      out.starts[text_at + 1] = out.starts[text_at] + k;
      ++text_at;
    }
    chunk_start[c + 1] = chunk_start[c] + part.tokens.size();
  }
  global.clear();
  out.terms.reserve(kept.size());
  for (std::string& t : kept) out.terms.push_back(std::move(t));
  out.tokens.resize(chunk_start[chunks]);
  run_chunks(chunks, threads, [&](size_t c) {
    const std::vector<uint32_t>& map = remap[c];
    uint32_t* to = out.tokens.data() + chunk_start[c];
    for (const uint32_t local : parts[c].tokens) *to++ = map[local];
    std::vector<uint32_t>().swap(parts[c].tokens);
  });
  return out;
}

}  // namespace quvelon
