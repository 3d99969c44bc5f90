// Reading many payloads in few store reads: payloads sorted by offset are
// grouped into runs (neighbours at most kMaxRunGap bytes apart, a run at most
// kMaxRunSpan bytes long, a single payload whatever its length) and each run
// is read whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/payload_store.h"

namespace quvelon {

inline constexpr uint64_t kMaxRunGap = 16384;
inline constexpr uint64_t kMaxRunSpan = 32ull << 20;

// `recs` are sorted by `offset` (each has `offset` and `length`). Each run is
// read into the buffer `next_buffer()` returns (a std::string& the caller
// keeps as long as it keeps the views); then `on_payload(rec, bytes)` is
// called for the run's records in order: `bytes` views the record's bytes in
// that buffer, or is nullopt when the run could not be read (the caller may
// read that record alone). A record the read came back too short for is
// passed over.
template <class Rec, class NextBuffer, class OnPayload>
void read_payload_runs(const PayloadStore& store, std::span<const Rec> recs, NextBuffer&& next_buffer,
                       OnPayload&& on_payload) {
  size_t r = 0;
  while (r < recs.size()) {
    const uint64_t start = recs[r].offset;
    uint64_t end = start + recs[r].length;
    size_t last = r + 1;
    while (last < recs.size()) {
      const Rec& s = recs[last];
      const uint64_t gap = s.offset > end ? s.offset - end : 0;
      const uint64_t span_end = std::max(end, s.offset + s.length);
      if (gap > kMaxRunGap || span_end - start > kMaxRunSpan) break;
      end = span_end;
      ++last;
    }
    std::string& buf = next_buffer();
    const bool ok = end - start <= 0xFFFFFFFFull &&
                    store.read_into(start, static_cast<uint32_t>(end - start), buf);
    for (size_t k = r; k < last; ++k) {
      const Rec& s = recs[k];
      if (!ok) {
        on_payload(s, std::optional<std::string_view>());
        continue;
      }
      const uint64_t at = s.offset - start;
      if (at + s.length > buf.size()) continue;
      on_payload(s, std::optional<std::string_view>(std::string_view(buf).substr(at, s.length)));
    }
    r = last;
  }
}

}  // namespace quvelon
