/*
 * Counts checked file operations against an armed window and answers whether the current one
 * should fail. io_fault_arm sets the window and resets the count; io_fault_should_fail then
 * filters by kind, counts, traces and compares. Both share the atomics below, and a static
 * initializer may arm them from the environment at load.
 */
#include "util/io_fault.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quvelon {

namespace {
std::atomic<bool> g_armed{false};
std::atomic<uint32_t> g_ops{0};
std::atomic<uint64_t> g_nth{0};
std::atomic<uint64_t> g_last{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<int> g_err{0};
// The descriptor QUVELON_IO_TRACE names, or -1.
std::atomic<int> g_trace_fd{-1};

// Indexed by the numeric value of IoOp, so the order must follow the enum.
constexpr const char* kOpNames[] = {"write", "sync", "log_sync", "new_log_sync", "lock",
                                    "dir_sync", "log_read", "rename", "unlink", "log_cut"};

// Unset, empty or partly numeric text such as "12x" gives 0, which as a kill position means no
// kill.
uint64_t env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == '\0' ? n : 0;
}

// Arms the hook of a child process from its environment (see io_fault.h).
const bool g_armed_from_env = [] {
  const uint64_t kill_at = env_number("QUVELON_IO_KILL_AT");
  if (const char* fd = std::getenv("QUVELON_IO_TRACE"); fd != nullptr && *fd != '\0') {
    g_trace_fd.store(static_cast<int>(env_number("QUVELON_IO_TRACE")));
  }
  if (kill_at != 0) {
    io_fault_arm(kill_at, kIoFaultKill, kKillableIoOps);
  } else if (g_trace_fd.load() >= 0) {
    io_fault_arm(UINT64_MAX, 0, kKillableIoOps);  // counts and traces, never fires
  }
  return true;
}();

void trace(uint64_t n, IoOp op) {
  const int fd = g_trace_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const std::string line = "io " + std::to_string(n) + " " + kOpNames[static_cast<unsigned>(op)] + "\n";
  // A lost trace line only makes the test's choice of kill points coarser.
  [[maybe_unused]] const ssize_t w = ::write(fd, line.data(), line.size());
}

}  // namespace

void io_fault_arm(uint64_t nth, int err, uint32_t ops, uint64_t times) {
  g_seen.store(0);
  g_nth.store(nth);
  const uint64_t more = times == 0 ? 0 : times - 1;
  // Number of the last failing operation, capped instead of wrapping: nth 3 with times 2 gives 4,
  // so operations 3 and 4 fail.
  g_last.store(nth > UINT64_MAX - more ? UINT64_MAX : nth + more);
  g_err.store(err);
  g_ops.store(ops);
  g_armed.store(nth != 0);
}

uint64_t io_fault_seen() { return g_seen.load(); }

int io_fault_should_fail(IoOp op) {
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
  if ((g_ops.load() & io_op_bit(op)) == 0) return 0;
  const uint64_t n = g_seen.fetch_add(1) + 1;
  trace(n, op);
  if (n < g_nth.load()) return 0;
  // The window's last operation disarms the hook yet still fails itself; operations after it are
  // no longer counted.
  if (n >= g_last.load()) g_armed.store(false);
  const int err = g_err.load();
  // The trace call has already run by now, so a trace can name the operation that the kill
  // prevented.
  if (err == kIoFaultKill) ::kill(::getpid(), SIGKILL);
  return err;
}

}  // namespace quvelon
