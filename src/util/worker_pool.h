// The process's worker pool (oneTBB), as the parallel steps inside one call use it.
//
// `run_chunks` runs a fixed number of independent chunks, each writing only its own
// result slot, so that the caller merges the slots in chunk order and the merged result
// does not depend on the thread count. Every chunk runs, also after another failed; the
// error of the lowest-numbered failing chunk is the one rethrown, which is the error the
// chunks would meet first when run one after the other. At one thread, or for one chunk,
// the chunks run in order on the calling thread and nothing touches the pool.
// A chunk on a worker answers to the calling thread's interrupt scope (util/interrupt.h);
// run_chunks itself never stops early.
#pragma once

#include <cstddef>
#include <functional>

namespace quvelon {

// The threads a step that asks for `threads` gets: 0 asks for the whole pool; any other
// count is capped at the pool's size. Never 0.
unsigned pool_threads(unsigned threads);

// Runs fn(c) for every c in [0, chunks) on up to pool_threads(threads) threads (the calling
// one among them) and returns when all have run; rethrows the lowest chunk's error.
void run_chunks(size_t chunks, unsigned threads, const std::function<void(size_t)>& fn);

}  // namespace quvelon
