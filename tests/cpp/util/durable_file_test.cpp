/*
 * Tests the file helpers on real files in a temporary directory: opening a file that may be
 * absent, sending writes through the fault hook, and replacing a database file whole. A
 * replacement goes through a ".tmp" neighbour, so the old content stays readable until the new
 * content is complete.
 */
#include "util/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "util/io_error.h"
#include "util/io_fault.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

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
  // Armed to fail the first hooked write with EIO. The unhooked write before it must neither fail
  // nor be counted.
  io_fault_arm(1, EIO, io_op_bit(IoOp::Write));
  write_all_unhooked(fd.get(), "cache block");
  EXPECT_EQ(io_fault_seen(), 0u);
  EXPECT_THROW(write_all(fd.get(), "database bytes"), IoError);
  EXPECT_EQ(io_fault_seen(), 1u);
  // The hook is not tied to `fd` or this test, so it is cleared before other code writes.
  io_fault_arm(0, 0);
  fd.close();
  EXPECT_EQ(read_whole_file(dir.path / "scratch"), "cache block");
}

TEST(DurableFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir d;
  write_db_file(d.path, "nodes.bin", "old");
  write_db_file(d.path, "nodes.bin", "");
  EXPECT_EQ(slurp(d.path / "nodes.bin"), "");
  EXPECT_FALSE(fs::exists(d.path / "nodes.bin.tmp"));
  write_db_file(d.path, "nodes.bin", "new");
  EXPECT_EQ(slurp(d.path / "nodes.bin"), "new");
}

TEST(DurableFile, AWriteThatFailsMidwayKeepsTheOldFile) {
  TempDir d;
  write_db_file(d.path, "nodes.bin", "old content");
  // A file size limit makes the write stop partway with EFBIG.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignoring it lets
  // write() return EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the saved value can be restored
  // without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    write_db_file(d.path, "nodes.bin", std::string(100000, 'x'));
  } catch (const IoError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_NE(error.find("os error"), std::string::npos) << error;
  EXPECT_EQ(slurp(d.path / "nodes.bin"), "old content");
  // A failed replacement leaves its temporary behind, unlike a successful one.
  EXPECT_TRUE(fs::exists(d.path / "nodes.bin.tmp"));
}

}  // namespace
}  // namespace quvelon
