// DirectoryLock: the exclusive, non-waiting whole-file lock on `db.lock` that
// a writing open holds for the engine's life (`flock` and an
// open-file-description record lock together).
//
// `acquire` opens (creating, never truncating) the lock file and takes an
// exclusive lock on it without waiting. A lock held by another open file
// description (another process, or another DB object of this process) is
// refused with "database is locked by another process" (IoError WouldBlock);
// any other failure of a lock call fails too, with its system error, since
// an unguarded directory could take a second writer. Closing the file, when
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
