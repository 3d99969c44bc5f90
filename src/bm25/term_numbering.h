// The terms of many texts, numbered, for the index builds.
//
// `number_terms` splits every text into its terms (`bm25_terms`), numbers the
// distinct terms in their byte order (unsigned bytes, as std::string
// compares), and lists each text's tokens as term numbers. The texts are
// split in chunks on up to `threads` threads of the worker pool
// (`run_chunks`: 0, the whole pool; 1, the calling thread only), and the
// chunks' terms are merged in partitions of the terms' hashes, one partition
// per task; the numbering and the lists are the same whatever the thread
// count, so a build over them is too.
//
// `term_slots` is the counting sort the builds use to group a list of items
// (pairs, tokens) by term on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quvelon {

// An allocator whose value-less construction leaves a trivial value
// uninitialized: a build's large arrays are sized first and filled on the
// pool, so their pages are first touched there, not zeroed on one thread.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using BuildArray = std::vector<T, UninitAllocator<T>>;

struct NumberedTexts {
  std::vector<std::string> terms;  // by number
  BuildArray<uint32_t> tokens;     // every text's tokens, texts in order
  std::vector<uint64_t> starts;    // text i's tokens: [starts[i], starts[i + 1])

  size_t text_count() const { return starts.empty() ? 0 : starts.size() - 1; }
  size_t token_count(size_t text) const { return starts[text + 1] - starts[text]; }
  const uint32_t* begin(size_t text) const { return tokens.data() + starts[text]; }
  const uint32_t* end(size_t text) const { return tokens.data() + starts[text + 1]; }
};

// `text(i)` must be safe to call from several threads at once for different i.
NumberedTexts number_terms(size_t count, const std::function<std::string_view(size_t)>& text,
                           unsigned threads);

// Where each item of a list goes when the items are grouped by term, terms
// ascending and each term's items in list order. The list is cut into
// `groups` consecutive runs; `count(g, counts)` adds to counts[n] the number
// of items of term n in run g (`counts` holds `term_count` zeros on entry).
// Run g then places its items in list order, each at `fill[g][term]++`, so
// the runs can be placed side by side on the pool. The placement is the same
// for any number of runs.
struct TermSlots {
  std::vector<uint64_t> at;                 // term n's items: [at[n], at[n + 1])
  std::vector<std::vector<uint64_t>> fill;  // per run, the next slot of each term
};
TermSlots term_slots(size_t groups, size_t term_count, unsigned threads,
                     const std::function<void(size_t, std::vector<uint64_t>&)>& count);
// How many runs a placement of `items` items over `term_count` terms cuts
// its list into on `threads` threads: a few per thread, fewer when the runs'
// tables (one slot per term each) would outgrow the items; 1 on one thread.
size_t term_slot_groups(uint64_t items, size_t term_count, unsigned threads);

}  // namespace quvelon
