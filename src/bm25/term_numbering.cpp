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

// The partitions a merge spreads the terms over (by the top bits of their
// hashes; the table slots use the low bits). Fixed, so that the numbering
// does not depend on the thread count.
constexpr unsigned kPartitionBits = 6;
constexpr size_t kPartitions = size_t{1} << kPartitionBits;

inline size_t partition_of(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kPartitionBits)); }

// The texts of one chunk, numbered locally (first sighting in the chunk).
struct Chunk {
  TermDictionary terms;
  std::vector<uint32_t> tokens;
  std::vector<uint32_t> counts;  // tokens per text
  // The local terms grouped by partition, each group in local order:
  // partition p's are [by_partition[part_at[p]], by_partition[part_at[p + 1])).
  std::vector<uint32_t> by_partition;
  std::vector<uint32_t> part_at;
  std::vector<uint32_t> remap;  // local number -> global number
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
    const auto local = static_cast<uint32_t>(part.terms.size());
    part.part_at.assign(kPartitions + 1, 0);
    for (uint32_t t = 0; t < local; ++t) ++part.part_at[partition_of(part.terms.hash(t)) + 1];
    for (size_t p = 0; p < kPartitions; ++p) part.part_at[p + 1] += part.part_at[p];
    std::vector<uint32_t> fill(part.part_at.begin(), part.part_at.end() - 1);
    part.by_partition.resize(local);
    for (uint32_t t = 0; t < local; ++t) part.by_partition[fill[partition_of(part.terms.hash(t))]++] = t;
    part.remap.resize(local);
  });
  // Each partition's terms by first sighting: the chunks in text order, each
  // chunk's terms in its own first-sighting order (partition-local numbers,
  // made global once all partitions are known).
  std::vector<TermDictionary> merged(kPartitions);
  run_chunks(kPartitions, threads, [&](size_t p) {
    TermDictionary& dict = merged[p];
    for (Chunk& part : parts)
      for (uint32_t i = part.part_at[p]; i < part.part_at[p + 1]; ++i) {
        const uint32_t t = part.by_partition[i];
        part.remap[t] = dict.intern(part.terms.term(t), part.terms.hash(t));
      }
  });
  // Numbers in byte order of the terms: the terms spread over ranges of
  // their first two bytes (ranges in byte order), each range sorted on the
  // pool; a term's number is its place in the concatenation.
  struct Named {
    std::string_view term;
    uint32_t partition;
    uint32_t local;
  };
  const auto range_of = [](std::string_view t) {
    const auto b0 = t.empty() ? 0u : static_cast<uint8_t>(t[0]);
    const auto b1 = t.size() < 2 ? 0u : static_cast<uint8_t>(t[1]);
    return static_cast<size_t>(b0 << 8 | b1);
  };
  constexpr size_t kRanges = size_t{1} << 16;
  std::vector<std::vector<uint32_t>> number(kPartitions);  // partition-local -> global
  std::vector<size_t> range_at(kRanges + 1, 0);
  size_t total = 0;
  for (size_t p = 0; p < kPartitions; ++p) {
    number[p].resize(merged[p].size());
    total += merged[p].size();
    for (uint32_t t = 0; t < merged[p].size(); ++t) ++range_at[range_of(merged[p].term(t)) + 1];
  }
  for (size_t r = 0; r < kRanges; ++r) range_at[r + 1] += range_at[r];
  std::vector<Named> named(total);
  {
    std::vector<size_t> fill(range_at.begin(), range_at.end() - 1);
    for (uint32_t p = 0; p < kPartitions; ++p)
      for (uint32_t t = 0; t < merged[p].size(); ++t) {
        const std::string_view term = merged[p].term(t);
        named[fill[range_of(term)]++] = Named{term, p, t};
      }
  }
  constexpr size_t kRangesPerTask = 256;  // one first byte
  run_chunks(kRanges / kRangesPerTask, threads, [&](size_t k) {
    for (size_t r = k * kRangesPerTask; r < (k + 1) * kRangesPerTask; ++r) {
      const auto first = named.begin() + static_cast<ptrdiff_t>(range_at[r]);
      const auto last = named.begin() + static_cast<ptrdiff_t>(range_at[r + 1]);
      std::sort(first, last, [](const Named& a, const Named& b) { return a.term < b.term; });
      for (auto it = first; it != last; ++it)
        number[it->partition][it->local] = static_cast<uint32_t>(it - named.begin());
    }
  });
  out.terms.resize(total);
  run_chunks(kPartitions, threads, [&](size_t p) {
    for (uint32_t t = 0; t < merged[p].size(); ++t) out.terms[number[p][t]] = merged[p].term(t);
    merged[p] = TermDictionary();
  });
  std::vector<uint64_t> chunk_start(chunks + 1, 0);
  size_t text_at = 0;
  for (size_t c = 0; c < chunks; ++c) {
    for (const uint32_t k : parts[c].counts) {
      out.starts[text_at + 1] = out.starts[text_at] + k;
      ++text_at;
    }
    chunk_start[c + 1] = chunk_start[c] + parts[c].tokens.size();
  }
  out.tokens.resize(chunk_start[chunks]);
  run_chunks(chunks, threads, [&](size_t c) {
    Chunk& part = parts[c];
    for (uint32_t t = 0; t < part.remap.size(); ++t)
      part.remap[t] = number[partition_of(part.terms.hash(t))][part.remap[t]];
    uint32_t* to = out.tokens.data() + chunk_start[c];
    for (const uint32_t local : part.tokens) *to++ = part.remap[local];
    part = Chunk();
  });
  return out;
}

size_t term_slot_groups(uint64_t items, size_t term_count, unsigned threads) {
  const unsigned n = pool_threads(threads);
  if (n <= 1 || term_count == 0) return 1;
  const uint64_t fit = items / term_count;
  return static_cast<size_t>(std::clamp<uint64_t>(fit, 1, uint64_t{2} * n));
}

TermSlots term_slots(size_t groups, size_t term_count, unsigned threads,
                     const std::function<void(size_t, std::vector<uint64_t>&)>& count) {
  TermSlots s;
  s.fill.resize(groups);
  run_chunks(groups, threads, [&](size_t g) {
    s.fill[g].assign(term_count, 0);
    count(g, s.fill[g]);
  });
  s.at.assign(term_count + 1, 0);
  // Per term, its total, then each run's first slot: runs of terms on the pool.
  constexpr size_t kTermsPerTask = 16384;
  const size_t tasks = (term_count + kTermsPerTask - 1) / kTermsPerTask;
  run_chunks(tasks, threads, [&](size_t k) {
    const size_t last = std::min(term_count, (k + 1) * kTermsPerTask);
    for (size_t t = k * kTermsPerTask; t < last; ++t) {
      uint64_t sum = 0;
      for (const std::vector<uint64_t>& f : s.fill) sum += f[t];
      s.at[t + 1] = sum;
    }
  });
  for (size_t t = 0; t < term_count; ++t) s.at[t + 1] += s.at[t];
  run_chunks(tasks, threads, [&](size_t k) {
    const size_t last = std::min(term_count, (k + 1) * kTermsPerTask);
    for (size_t t = k * kTermsPerTask; t < last; ++t) {
      uint64_t next = s.at[t];
      for (std::vector<uint64_t>& f : s.fill) {
        const uint64_t c = f[t];
        f[t] = next;
        next += c;
      }
    }
  });
  return s;
}

}  // namespace quvelon
