// The directory lock: held by one owner at a time, moved with its owner.
#include "engine/files/directory_lock.h"

#include <gtest/gtest.h>

#include "../../util/temp_dir.h"
#include "util/io_error.h"

namespace quvelon {
namespace {

TEST(DurableFile, AMovedLockStaysHeldUntilItsLastOwnerGoes) {
  TempDir dir;
  {
    DirectoryLock first = DirectoryLock::acquire(dir.path);
    DirectoryLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    try {
      (void)DirectoryLock::acquire(dir.path);
      ADD_FAILURE() << "a second lock was granted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::WouldBlock);
    }
  }
  EXPECT_TRUE(DirectoryLock::acquire(dir.path).held());
}

}  // namespace
}  // namespace quvelon
