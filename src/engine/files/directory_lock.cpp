#include "engine/files/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/io_error.h"
#include "util/durable_file.h"
#include "util/io_fault.h"

namespace quvelon {

namespace {

// One lock call, retried when interrupted; the test hook can fail it.
int lock_call(int fd, int (*call)(int)) {
  if (const int err = io_fault_should_fail(IoOp::Lock)) {
    errno = err;
    return -1;
  }
  int rc;
  do {
    rc = call(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int take_flock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int take_record_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

DirectoryLock DirectoryLock::acquire(const std::filesystem::path& dir) {
  DirectoryLock lock;
  lock.fd_ = open_fd(dir / kLockFileName, O_RDWR | O_CREAT, 0644);
  // Both kinds of whole-file lock, so that a peer taking either is kept out
  // and keeps this open out: `flock` first, then an open-file-description
  // record lock (it works over NFS, where `flock` may not reach the server).
  // Each is owned by this open file description, so a second DB object of
  // this same process is refused too.
  for (int (*call)(int) : {take_flock, take_record_lock}) {
    const int rc = lock_call(lock.fd_.get(), call);
    if (rc == 0) continue;
    const int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN || err == EACCES) {
      throw IoError(IoErrorKind::WouldBlock, "database is locked by another process");
    }
    // Any other failure (no lock support, ENOLCK, EIO) would leave the
    // directory unguarded: a second writer could open it beside this one.
    throw IoError("quvelon: cannot lock `" + (dir / kLockFileName).string() + "`: " + std::strerror(err) +
                  " (os error " + std::to_string(err) + ")");
  }
  return lock;
}

}  // namespace quvelon
