#include "util/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "engine/files/directory_lock.h"
#include "temp_dir.h"
#include "util/io_error.h"
#include "util/io_fault.h"

namespace quvelon {
namespace {

TEST(DurableFile, OpenIfExistsAnswersAMissingFileWithAnEmptyDescriptor) {
  TempDir dir;
  EXPECT_FALSE(open_fd_if_exists(dir.path / "absent", O_RDONLY));
  write_db_file(dir.path, "present", "abc");
  const UniqueFd fd = open_fd_if_exists(dir.path / "present", O_RDONLY);
  ASSERT_TRUE(fd);
  std::string got;
  read_fd_in_pieces(fd, [&](std::string_view piece) { got.append(piece); });
  EXPECT_EQ(got, "abc");
  // Any other failure is still an error: a path through a regular file.
  EXPECT_THROW(open_fd_if_exists(dir.path / "present" / "inner", O_RDONLY), IoError);
}

TEST(DurableFile, OnlyDatabaseWritesPassTheFaultHook) {
  TempDir dir;
  UniqueFd fd = open_fd(dir.path / "scratch", O_WRONLY | O_CREAT, 0600);
  io_fault_arm(1, EIO, io_op_bit(IoOp::Write));
  write_all_unhooked(fd.get(), "cache block");
  EXPECT_EQ(io_fault_seen(), 0u);
  EXPECT_THROW(write_all(fd.get(), "database bytes"), IoError);
  EXPECT_EQ(io_fault_seen(), 1u);
  io_fault_arm(0, 0);
  fd.close();
  EXPECT_EQ(read_whole_file(dir.path / "scratch"), "cache block");
}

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
