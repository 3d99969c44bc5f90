// The hand-overs of work to the worker pool, made visible to ThreadSanitizer.
//
// oneTBB hands a task from the thread that hands it over to the worker that runs it, and the
// task's end back to the thread that waits for it, inside its own library. Where that library
// is not built with ThreadSanitizer (Debian's is not), TSan sees neither hand-over and reports
// every read of the handing thread's data on a worker, and every read of a task's results
// after the wait, as a race. A `PoolHandOver` states the two edges the pool guarantees:
// everything the handing thread did before constructing it happens before each task
// wrapped by `task`, and each such task's end happens before `joined`. It states no edge
// between two tasks, so a race between tasks stays visible. Outside TSan builds all of it
// compiles to nothing.
//
// Use: construct it on the handing thread just before the work goes to the pool, wrap each
// task body (or the body a parallel algorithm copies) with `task`, and call `joined` once
// the wait for the tasks returned, before reading what they wrote. The object must outlive
// the tasks (`handing` starts a further round). `sync_release` / `sync_acquire` state a single edge through an address, for
// hand-overs of another shape (a pipeline's tokens).
#pragma once

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QUVELON_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUVELON_TSAN_ANNOTATE 1
#endif
#endif

#ifdef QUVELON_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace quvelon {

// What this thread did so far happens before what a later `sync_acquire(addr)` is followed by.
inline void sync_release([[maybe_unused]] const void* addr) noexcept {
#ifdef QUVELON_TSAN_ANNOTATE
  __tsan_release(const_cast<void*>(addr));
#endif
}

// What preceded every earlier `sync_release(addr)` happens before what this thread does next.
inline void sync_acquire([[maybe_unused]] const void* addr) noexcept {
#ifdef QUVELON_TSAN_ANNOTATE
  __tsan_acquire(const_cast<void*>(addr));
#endif
}

class PoolHandOver {
 public:
  PoolHandOver() noexcept { handing(); }
  PoolHandOver(const PoolHandOver&) = delete;
  PoolHandOver& operator=(const PoolHandOver&) = delete;

  // For one object that serves several rounds of tasks: called on the handing thread before
  // each further round goes to the pool.
  void handing() const noexcept { sync_release(&handed_); }

  // `f` as a task of this hand-over: called with the same arguments, it first takes the
  // handing thread's view and, however it ends, hands its own to `joined`.
  template <class F>
  auto task(F f) const {
#ifdef QUVELON_TSAN_ANNOTATE
    return [this, f = std::move(f)](auto&&... args) -> decltype(auto) {
      sync_acquire(&handed_);
      const Ends ends{this};
      return f(std::forward<decltype(args)>(args)...);
    };
#else
    return f;
#endif
  }

  // Called by the waiting thread once the wait for every task returned.
  void joined() const noexcept { sync_acquire(&done_); }

 private:
#ifdef QUVELON_TSAN_ANNOTATE
  struct Ends {
    const PoolHandOver* h;
    ~Ends() { sync_release(&h->done_); }
  };
#endif
  char handed_ = 0;
  char done_ = 0;
};

}  // namespace quvelon
