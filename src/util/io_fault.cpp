#include "util/io_fault.h"

#include <atomic>

namespace quvelon {

namespace {
std::atomic<bool> g_armed{false};
std::atomic<uint32_t> g_ops{0};
std::atomic<uint64_t> g_nth{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<int> g_err{0};
}  // namespace

void io_fault_arm(uint64_t nth, int err, uint32_t ops) {
  g_seen.store(0);
  g_nth.store(nth);
  g_err.store(err);
  g_ops.store(ops);
  g_armed.store(nth != 0);
}

uint64_t io_fault_seen() { return g_seen.load(); }

int io_fault_should_fail(IoOp op) {
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
  if ((g_ops.load() & io_op_bit(op)) == 0) return 0;
  const uint64_t n = g_seen.fetch_add(1) + 1;
  if (n != g_nth.load()) return 0;
  g_armed.store(false);
  return g_err.load();
}

}  // namespace quvelon
