// Durability: the part of the engine that holds its directory: the
// directory path and the held `db.lock`.
//
// `Engine` derives from it first, so it is made first and destroyed last:
// the lock is released only after the payload store and the log have
// written what they still hold.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/files/directory_lock.h"

namespace quvelon {

class Durability {
 protected:
  Durability() = default;
  ~Durability() = default;

  DirectoryLock directory_lock_;
  std::optional<std::filesystem::path> directory_;
};

}  // namespace quvelon
