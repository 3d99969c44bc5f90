#include "bm25/term_numbering.h"

#include <algorithm>
#include <cstring>

#include "bm25/tokenize.h"
#include "util/worker_pool.h"

namespace quvelon {

namespace {

// A term's hash: eight bytes at a time, each mixed in by a multiply. Terms are
// short (most fit one or two words), so this costs a few cycles per term.
inline uint64_t term_hash(std::string_view t) {
  const char* p = t.data();
  size_t n = t.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

// The first eight bytes of a term, zero-padded: terms hold no zero byte, so
// with the length it tells short terms apart without reading their bytes.
inline uint64_t term_head(std::string_view t) {
  uint64_t w = 0;
  std::memcpy(&w, t.data(), std::min<size_t>(t.size(), 8));
  return w;
}

// Terms numbered by first insertion: an open-addressing table over the
// numbers, the terms' bytes in one buffer. A slot keeps the term's length
// and first eight bytes, so a probe of a short term reads the slot alone.
class TermDictionary {
 public:
  TermDictionary() { slots_.assign(1024, Slot{}); }

  uint32_t intern(std::string_view t) { return intern(t, term_hash(t)); }
  uint32_t intern(std::string_view t, uint64_t h) {
    const uint64_t head = term_head(t);
    const auto length = static_cast<uint32_t>(std::min<size_t>(t.size(), UINT32_MAX));
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.number == 0) break;
      if (slot.head != head || slot.length != length) continue;
      const uint32_t n = slot.number - 1;
      if (t.size() <= 8 || term(n) == t) return n;
    }
    const auto n = static_cast<uint32_t>(ends_.size());
    bytes_.append(t);
    ends_.push_back(bytes_.size());
    hashes_.push_back(h);
    slots_[i] = Slot{head, n + 1, length};
    if (ends_.size() * 2 > slots_.size()) grow();
    return n;
  }

  size_t size() const { return ends_.size(); }
  std::string_view term(uint32_t n) const {
    const size_t begin = n == 0 ? 0 : ends_[n - 1];
    return std::string_view(bytes_).substr(begin, ends_[n] - begin);
  }
  uint64_t hash(uint32_t n) const { return hashes_[n]; }

 private:
  struct Slot {
    uint64_t head = 0;
    uint32_t number = 0;  // term number + 1; 0: empty
    uint32_t length = 0;  // bytes, saturated
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == 0) continue;
      size_t i = static_cast<size_t>(hashes_[slot.number - 1]) & mask;
      while (slots_[i].number != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<uint64_t> hashes_;
};

// The texts of one chunk, numbered locally (first sighting in the chunk).
struct Chunk {
  TermDictionary terms;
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
      for (const std::string_view t : terms) part.tokens.push_back(part.terms.intern(t));
    }
  });
  // Global numbers by first sighting: the chunks in text order, each chunk's
  // terms in its own first-sighting order.
  TermDictionary global;
  std::vector<std::vector<uint32_t>> remap(chunks);
  std::vector<uint64_t> chunk_start(chunks + 1, 0);
  size_t text_at = 0;
  for (size_t c = 0; c < chunks; ++c) {
    Chunk& part = parts[c];
    const auto local = static_cast<uint32_t>(part.terms.size());
    remap[c].reserve(local);
    for (uint32_t t = 0; t < local; ++t)
      remap[c].push_back(global.intern(part.terms.term(t), part.terms.hash(t)));
    part.terms = TermDictionary();
    for (const uint32_t k : part.counts) {
      out.starts[text_at + 1] = out.starts[text_at] + k;
      ++text_at;
    }
    chunk_start[c + 1] = chunk_start[c] + part.tokens.size();
  }
  out.terms.reserve(global.size());
  for (uint32_t t = 0; t < global.size(); ++t) out.terms.emplace_back(global.term(t));
  if (chunks == 1) {
    // One chunk's local numbers are the global ones.
    out.tokens.swap(parts[0].tokens);
    return out;
  }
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
