// Durable replacement of a file of a database directory.
//
// A file is never rewritten in place: the new content goes into a temporary
// file beside it ("{name}.tmp" here; other writers use their own temporary
// names through `replace_file_durably`), is forced to disk, and the temporary
// file is renamed over the target, so a reader sees either the old file or
// the new one. The directory itself is then forced to disk too, so the rename
// survives a power loss and a later step never finds the older file back in
// place.
//
// Failures throw IoError with the system's text and " (os error N)"; a write
// that accepts no byte is "failed to write whole buffer" (kind WriteZero).
// After a failure the temporary file stays where it was written and the
// target keeps its old content unless the rename took place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quvelon {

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

// Forces a directory's entries (renames, creations) to disk; errors dropped,
// since some file systems refuse to sync a directory.
void sync_directory(const std::filesystem::path& dir) noexcept;

// The whole content of an existing file. Throws IoError.
std::string read_whole_file(const std::filesystem::path& path);

// Reads the open descriptor `fd` to its end, handing the bytes to `piece` a
// buffer at a time, and closes it, also when a read or `piece` throws.
// Throws IoError on a read error.
void read_fd_in_pieces(int fd, const std::function<void(std::string_view)>& piece);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// Throws IoError.
void write_all(int fd, std::string_view bytes);

// The IoError for `errno` value `err`: "{text} (os error {err})".
[[noreturn]] void throw_os_error(int err);

}  // namespace quvelon
