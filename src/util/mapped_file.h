// A whole file mapped read-only into memory.
//
// For files that are never written in place (every database file but
// `payloads.bin` and `wal.log` is replaced through a temporary file and a
// rename, util/durable_file.h): the mapping keeps the inode it opened, so the
// bytes a caller checked once stay the bytes it reads, whatever later
// compactions put under the same name. Mapping instead of reading skips the
// copy out of the page cache and the zeroing of a fresh buffer; the pages are
// asked for in one call when mapped. An empty file maps to no memory and
// reads as an empty view.
//
// Move-only; the mapping is released when the object goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quvelon {

class MappedFile {
 public:
  MappedFile() = default;
  // Maps the existing file at `path`; throws IoError as read_whole_file does.
  static MappedFile map(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

 private:
  void release() noexcept;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quvelon
