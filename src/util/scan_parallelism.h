// How many threads the scans of one query may use.
//
// A query runs on the calling thread; a scan over a long list of nodes (filters, sorts,
// projections, aggregates, grouping) may split the list into morsels and run them on the
// process's worker pool inside the call, merging the morsels' results in list order, so the
// result never depends on the thread count. An engine takes its setting once, when it is
// made, from the environment:
//   QUVELON_THREADS       the most threads one scan uses, the calling one included; 1 keeps
//                         every scan on the calling thread. Unset, 0 or not a number: all
//                         the cores the process may use.
//   QUVELON_PARALLEL_MIN  the shortest list a scan splits (default kDefaultParallelMin);
//                         shorter lists run on the calling thread, where a split would cost
//                         more than it saves. Not a number: the default.
#pragma once

#include <cstddef>

namespace quvelon {

inline constexpr size_t kDefaultParallelMin = 8192;

struct ScanParallelism {
  unsigned threads = 0;  // 0: as many as the worker pool has
  size_t min_ids = kDefaultParallelMin;
};

// The setting the environment asks for (see above).
ScanParallelism scan_parallelism_from_environment();

}  // namespace quvelon
