#include "engine/directory_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/io_error.h"
#include "util/durable_file.h"
#include "util/io_fault.h"

namespace quvelon {

DirectoryLock DirectoryLock::acquire(const std::filesystem::path& dir) {
  DirectoryLock lock;
  lock.fd_ = open_fd(dir / kLockFileName, O_RDWR | O_CREAT, 0644);
  // An open-file-description lock: unlike a process-wide POSIX record lock it
  // also excludes a second DB object of this same process, and unlike flock
  // it works over NFS.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long
  int rc;
  if (const int err = io_fault_should_fail(IoOp::Lock)) {
    rc = -1;
    errno = err;
  } else {
    do {
      rc = ::fcntl(lock.fd_.get(), F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) {
    throw IoError(IoErrorKind::WouldBlock, "database is locked by another process");
  }
  // Any other failure (no lock support, ENOLCK, EIO) leaves the directory
  // unguarded: a second writer could open it beside this one.
  if (rc != 0) {
    const int err = errno;
    throw IoError("quvelon: cannot lock `" + (dir / kLockFileName).string() + "`: " + std::strerror(err) +
                  " (os error " + std::to_string(err) + ")");
  }
  return lock;
}

}  // namespace quvelon
