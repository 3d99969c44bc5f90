// A test hook in the file layer: makes one chosen durable-file write or sync
// fail, so that tests can check what a disk error leaves behind.
//
// Every write or sync of a database file (the log, the payload file, the
// files compaction replaces) calls `io_fault_should_fail` first; when it
// answers an error number, the caller fails exactly as if the system call
// had returned that error. Disarmed (the default, and always outside tests)
// the check is one relaxed atomic load.
#pragma once

#include <cstdint>

namespace quvelon {

// The `nth` (1-based) durable write or sync from now fails with `err`;
// `nth` 0 disarms. Resets the count of operations seen.
void io_fault_arm(uint64_t nth, int err);
// The writes and syncs checked since the last `io_fault_arm`.
uint64_t io_fault_seen();
// 0 to go ahead, or the error number the operation must fail with.
int io_fault_should_fail();

}  // namespace quvelon
