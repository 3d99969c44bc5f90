// DirectoryLock: the exclusive, non-waiting whole-file lock on `db.lock` that
// a writing open holds for the engine's life.
//
// `acquire` opens (creating, never truncating) the lock file and takes an
// exclusive lock on it without waiting. A lock held by another open file
// description (another process, or another DB object of this process) is
// refused with "database is locked by another process" (IoError WouldBlock);
// any other failure of the lock call is ignored and the file kept, as
// platforms without working locks must still open. Closing the file, when
// the object is destroyed, releases the lock; the file stays.
#pragma once

#include <filesystem>

#include "util/durable_file.h"

namespace quvelon {

inline constexpr char kLockFileName[] = "db.lock";

class DirectoryLock {
 public:
  DirectoryLock() = default;

  // Throws IoError (the open's system error, or the lock refusal).
  static DirectoryLock acquire(const std::filesystem::path& dir);
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace quvelon
