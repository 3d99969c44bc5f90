// The two non-SQL failures of engine calls.
//
// `IoError` is a refused operation with a message and a kind: the message is
// what Python sees (the binding raises it unchanged as IOError), the kind lets
// C++ callers tell refusals apart without matching texts. `Panic` is an abort:
// a broken invariant or a failed write to the log or the payload file, after
// which the state on disk is unknown. The binding turns it into
// PanicException; nothing inside the engine catches it except to add context.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quvelon {

// Pinned numbers: kinds may be recorded in test expectations and logs.
enum class IoErrorKind : uint8_t {
  Other = 0,
  InvalidData = 1,
  AlreadyExists = 2,
  NotFound = 3,
  InvalidInput = 4,
  WouldBlock = 5,  // a lock held elsewhere
  WriteZero = 6,   // a write that accepted no byte
};

class IoError : public std::runtime_error {
 public:
  IoError(IoErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  explicit IoError(const std::string& message) : IoError(IoErrorKind::Other, message) {}
  IoErrorKind kind() const noexcept { return kind_; }

 private:
  IoErrorKind kind_;
};

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quvelon
