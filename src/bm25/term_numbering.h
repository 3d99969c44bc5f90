// The terms of many texts, numbered, for the index builds.
//
// `number_terms` splits every text into its terms (`bm25_terms`), numbers the
// distinct terms in order of first sighting over the texts taken in order,
// and lists each text's tokens as term numbers. The texts are split in chunks
// on up to `threads` threads of the worker pool (`run_chunks`: 0, the whole
// pool; 1, the calling thread only); the numbering and the lists are the same
// whatever the thread count, so a build over them is too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

struct NumberedTexts {
  std::vector<std::string> terms;  // by number
  std::vector<uint32_t> tokens;    // every text's tokens, texts in order
  std::vector<uint64_t> starts;    // text i's tokens: [starts[i], starts[i + 1])

  size_t text_count() const { return starts.empty() ? 0 : starts.size() - 1; }
  size_t token_count(size_t text) const { return starts[text + 1] - starts[text]; }
  const uint32_t* begin(size_t text) const { return tokens.data() + starts[text]; }
  const uint32_t* end(size_t text) const { return tokens.data() + starts[text + 1]; }
};

// `text(i)` must be safe to call from several threads at once for different i.
NumberedTexts number_terms(size_t count, const std::function<std::string_view(size_t)>& text,
                           unsigned threads);

}  // namespace quvelon
