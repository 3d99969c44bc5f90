// What the engine's write calls share (node_put.cpp, put_many.cpp, batch.cpp):
// the stamp clock and the way out of a call that a Panic ended.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/engine.h"

namespace quvelon {

// The time a put stamps when no batch time is set: ms since the epoch.
inline int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The release on the way out of a call that failed with Panic before it
// released.
inline void abandon_writes(Engine& e) noexcept {
  try {
    e.release_writes();
  } catch (const Panic&) {
    // the call's own Panic is the one reported
  }
}

}  // namespace quvelon
