/*
 * Wraps POSIX descriptor calls so that failures surface as IoError, and builds crash-safe file
 * replacement on top of them. A replacement flows from write_db_file through replace_file_durably
 * into write_file_synced and then rename_durably, which ends in a directory sync. That order
 * matters: content reaches disk before the rename makes it visible. Reads, writes and syncs retry
 * on EINTR. The fault hook is asked once per operation, ahead of the system call, so an injected
 * error leaves that step undone.
 */
#include "util/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/io_error.h"
#include "util/io_fault.h"

namespace quvelon {

void throw_os_error(int err) {
  const IoErrorKind kind = err == EWOULDBLOCK ? IoErrorKind::WouldBlock
                           : err == ENOENT    ? IoErrorKind::NotFound
                                              : IoErrorKind::Other;
  throw IoError(kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

void UniqueFd::reset() {
  // The member is set to -1 before the close runs, so a descriptor number is never closed twice,
  // even if the kernel has already reused it.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void UniqueFd::close() {
  if (fd_ < 0) return;
  if (::close(std::exchange(fd_, -1)) != 0) throw_os_error(errno);
}

UniqueFd open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(errno);
  return UniqueFd(fd);
}

UniqueFd open_fd_if_exists(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  // With ENOENT, fd is still -1 here, and wrapping it gives the empty UniqueFd that tests false.
  if (fd < 0 && errno != ENOENT) throw_os_error(errno);
  return UniqueFd(fd);
}

namespace {

void write_all_faulted(int fd, std::string_view bytes, int fault) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A simulated zero write skips the system call and takes the same path as a real one. Empty
    // input never enters the loop, so it succeeds even under that fault.
    const ssize_t n = fault == kIoFaultWriteZero ? 0 : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  const int fault = io_fault_should_fail(IoOp::Write);
  // A positive answer is an errno, thrown before any byte is written; other values go on to the
  // loop, which recognises kIoFaultWriteZero.
  if (fault > 0) throw_os_error(fault);
  write_all_faulted(fd, bytes, fault);
}

void write_all_unhooked(int fd, std::string_view bytes) { write_all_faulted(fd, bytes, 0); }

size_t read_full(int fd, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, dst + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t pread_full(int fd, char* dst, size_t n, uint64_t offset) noexcept {
  size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's file position alone, so this does not disturb sequential reads
    // on the same descriptor.
    const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void sync_file(int fd, IoOp op) {
  if (const int err = io_fault_should_fail(op)) throw_os_error(err);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

void sync_existing_file(const std::filesystem::path& path) {
  const UniqueFd fd = open_fd(path, O_RDONLY);
  sync_file(fd.get());
}

void sync_file_data(int fd, IoOp op) {
  if (const int err = io_fault_should_fail(op)) throw_os_error(err);
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

void read_fd_in_pieces(const UniqueFd& fd, const std::function<void(std::string_view)>& piece) {
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) return;
    // The view points into the buffer that the next read overwrites, so the callback must copy
    // whatever it keeps.
    piece(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  const UniqueFd file = open_fd(path, O_RDONLY);
  const int fd = file.get();
  // Read straight into a buffer of the file's size, not grown piece by
  // piece (each growth copies all read so far); a file that changed size
  // meanwhile is still read to its end.
  std::string out;
  struct stat st {};
  size_t expect = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expect = static_cast<size_t>(st.st_size);
  // The extra byte lets the first pass detect the end: a 100-byte file asks for 101, gets 100 and
  // returns. If the file has grown, or its size was unknown, later passes ask for 1 MiB more each.
  for (size_t want = expect + 1;; want = out.size() + (size_t{1} << 20)) {
    const size_t at = out.size();
    out.resize(want);
    const size_t got = read_full(fd, out.data() + at, want - at);
    out.resize(at + got);
    if (got < want - at) return out;  // the end of the file
  }
}

std::optional<std::string> read_whole_file_if_readable(const std::filesystem::path& path) {
  try {
    return read_whole_file(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

void sync_directory(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty, which stands for the current directory.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd = open_fd(d, O_RDONLY | O_DIRECTORY);
  int rc = 0;
  int err = io_fault_should_fail(IoOp::DirSync);
  if (err != 0) {
    rc = -1;
  } else {
    do rc = ::fsync(fd.get());
    while (rc != 0 && errno == EINTR);
    err = errno;
  }
  // err may hold a stale errno after a successful fsync, so rc decides first.
  if (rc != 0 && err != EINVAL) throw_os_error(err);
}

void sync_parent_directory(const std::filesystem::path& path) { sync_directory(path.parent_path()); }

void write_file_synced(const std::filesystem::path& tmp, std::initializer_list<std::string_view> pieces) {
  UniqueFd fd = open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::string_view piece : pieces) write_all(fd.get(), piece);
  sync_file(fd.get());
  // Closing explicitly reports a close error, which the destructor would swallow.
  fd.close();
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = io_fault_should_fail(IoOp::Rename)) throw_os_error(err);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno);
  // If this throws, the target already has the new content.
  sync_directory(to.parent_path());
}

void replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                          std::initializer_list<std::string_view> pieces) {
  write_file_synced(tmp, pieces);
  rename_durably(tmp, target);
}

void write_db_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  const std::filesystem::path target = dir / std::string(name);
  // The temporary name is fixed per target, so callers must not overlap writes of the same name.
  replace_file_durably(target, dir / (std::string(name) + ".tmp"), {bytes});
}

}  // namespace quvelon
