// Files of a database directory: descriptor I/O, durability and whole-file
// replacement, with one error policy for every caller.
//
// A file is never rewritten in place: the new content goes into a temporary
// file beside it ("{name}.tmp" here; other writers use their own temporary
// names through `replace_file_durably`), is forced to disk, and the temporary
// file is renamed over the target, so a reader sees either the old file or
// the new one. The directory itself is then forced to disk too, so the rename
// survives a power loss and a later step never finds the older file back in
// place.
//
// Errors: every failure throws IoError with the system's text and
// " (os error N)" (kind NotFound for ENOENT, WouldBlock for EWOULDBLOCK,
// Other otherwise); a write that accepts no byte is "failed to write whole
// buffer" (kind WriteZero). A failed directory sync is an error like any
// other, except EINVAL: the file system cannot sync directories at all, and
// there is nothing more to force. After a failure the temporary file stays
// where it was written and the target keeps its old content unless the
// rename took place. Writes and syncs of file contents and directories pass
// the test fault hook (util/io_fault.h) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/io_fault.h"

namespace quvelon {

// An open descriptor that closes when its owner goes. The close in the
// destructor reports nothing: a writer whose data must have reached the file
// calls `close()`, which throws the close's error.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and throws IoError when the close fails.
  void close();

 private:
  void reset();
  int fd_ = -1;
};

// `path` opened with `flags` (O_CLOEXEC added) and, where it creates the
// file, `mode`; throws IoError when the open fails.
UniqueFd open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);
// The same, but an empty descriptor when the file does not exist.
UniqueFd open_fd_if_exists(const std::filesystem::path& path, int flags);

// Replaces `dir`/`name` with exactly `bytes`, through `dir`/"{name}.tmp".
void write_db_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// The same with an explicit temporary path (in the target's directory).
// `pieces` are written one after the other.
void replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                          std::initializer_list<std::string_view> pieces);

// The two halves of `replace_file_durably`: `tmp` created (truncated), the
// pieces written and forced to disk; then the rename over `target` and the
// directory forced to disk.
void write_file_synced(const std::filesystem::path& tmp, std::initializer_list<std::string_view> pieces);
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces a directory's entries (renames, creations, removals) to disk.
void sync_directory(const std::filesystem::path& dir);
// The same for the directory that holds `path` ("." when it has no parent).
void sync_parent_directory(const std::filesystem::path& path);

// Forces the open file's contents and metadata (`sync_file`) or its contents
// and size (`sync_file_data`) to disk, retrying interrupted calls. `op` is
// the kind the test fault hook knows the sync by.
void sync_file(int fd, IoOp op = IoOp::Sync);
void sync_file_data(int fd, IoOp op = IoOp::LogSync);
// `sync_file` of the existing file at `path` (opened for the sync only).
void sync_existing_file(const std::filesystem::path& path);

// The whole content of an existing file.
std::string read_whole_file(const std::filesystem::path& path);
// The same, or nullopt when the file cannot be opened or read (for files
// whose absence or damage the caller answers by rebuilding what they hold).
std::optional<std::string> read_whole_file_if_readable(const std::filesystem::path& path);

// Reads the open descriptor `fd` from its position to its end, handing the
// bytes to `piece` a buffer at a time.
void read_fd_in_pieces(const UniqueFd& fd, const std::function<void(std::string_view)>& piece);

// Reads up to `n` bytes into `dst`, retrying interrupted and partial reads;
// returns the count read, short only at the end of the file.
size_t read_full(int fd, char* dst, size_t n);
// Reads up to `n` bytes at `offset` into `dst`, retrying interrupted and
// partial reads; returns the count read, short at the end of the file or
// where a read failed (errno tells which). Throws nothing.
size_t pread_full(int fd, char* dst, size_t n, uint64_t offset) noexcept;

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
void write_all(int fd, std::string_view bytes);
// The same for a file outside the database (a cache block, a scratch copy):
// the test fault hook is not asked, so it counts database writes only.
void write_all_unhooked(int fd, std::string_view bytes);

// The IoError for `errno` value `err`: "{text} (os error {err})".
[[noreturn]] void throw_os_error(int err);

}  // namespace quvelon
