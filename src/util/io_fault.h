// A test hook in the file layer: makes chosen durable-file operations fail,
// so that tests can check what a disk error leaves behind.
//
// Every write or sync of a database file (the log, the payload file, the
// files compaction replaces), every cut of the log, every sync of a
// directory and the taking of a directory's lock calls
// `io_fault_should_fail` first, naming its kind; when it answers an error
// number, the caller fails exactly as if the system call had returned that
// error. A write armed with `kIoFaultWriteZero` instead
// behaves as if the system accepted no byte (the write returns 0, as a
// device that takes nothing more can answer). Armed with `kIoFaultKill`, the
// process kills itself (SIGKILL) instead, before the operation: what a crash
// at that point leaves. Renames and deletions of database files are checked
// too (kinds Rename and Unlink), so that a kill can fall between any two
// changes of a directory. Disarmed (the default, and always outside tests)
// the check is one relaxed atomic load.
//
// A child process is armed from its environment when the library loads:
// QUVELON_IO_KILL_AT=n kills it at the nth operation of the kinds in
// `kKillableIoOps`, and QUVELON_IO_TRACE=fd writes one line "io {n} {kind}"
// to that descriptor for each of them before it runs, so that a test can
// see which operations a run does and pick where to kill the next one.
#pragma once

#include <cstdint>

namespace quvelon {

// The kinds of checked operation. A test may fail only some kinds, so that
// the operation it means is the one that fails.
enum class IoOp : uint8_t {
  Write = 0,       // a write of any database file, the log included
  Sync = 1,        // a sync of a data file other than the log
  LogSync = 2,     // a sync of the log's appended entries (or of its cut)
  NewLogSync = 3,  // the sync of a newly created log's header
  Lock = 4,        // taking the directory's lock
  DirSync = 5,     // the sync of a directory's entries (after a rename or creation)
  LogRead = 6,     // a read of the log by its replay (never in kDurableIoOps)
  Rename = 7,      // a rename of a database file (never in kDurableIoOps)
  Unlink = 8,      // a deletion of a database file (never in kDurableIoOps)
  LogCut = 9,      // a cut of the log's length: its spare, or frames taken back
};

// The fault of a write that accepts no byte, for `io_fault_arm`'s `err`.
inline constexpr int kIoFaultWriteZero = -1;
// The fault that kills the process at the operation, for `io_fault_arm`'s `err`.
inline constexpr int kIoFaultKill = -2;

constexpr uint32_t io_op_bit(IoOp op) { return 1u << static_cast<unsigned>(op); }

// Every durable write and file sync; directory syncs, cuts of the log and
// taking the lock are left out unless asked for.
inline constexpr uint32_t kDurableIoOps = io_op_bit(IoOp::Write) | io_op_bit(IoOp::Sync) |
                                          io_op_bit(IoOp::LogSync) | io_op_bit(IoOp::NewLogSync);

// Every operation that changes a directory's files: where a kill can fall.
inline constexpr uint32_t kKillableIoOps = kDurableIoOps | io_op_bit(IoOp::DirSync) | io_op_bit(IoOp::Rename) |
                                           io_op_bit(IoOp::Unlink);

// The `nth` (1-based) operation from now whose kind is in `ops` fails with
// `err`, and so do the `times` - 1 such operations after it; `nth` 0
// disarms. Resets the count of operations seen.
void io_fault_arm(uint64_t nth, int err, uint32_t ops = kDurableIoOps, uint64_t times = 1);
// The operations of the armed kinds checked since the last `io_fault_arm`.
uint64_t io_fault_seen();
// 0 to go ahead, or the error number the operation must fail with.
int io_fault_should_fail(IoOp op);

}  // namespace quvelon
