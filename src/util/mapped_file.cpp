/*
 * Maps a file read-only and ties the mapping to one owning object. A move empties its source, so
 * each mapping is unmapped once.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/durable_file.h"

namespace quvelon {

MappedFile MappedFile::map(const std::filesystem::path& path) {
  const UniqueFd fd = open_fd(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
  MappedFile f;
  // mmap refuses a length of zero, so an empty file keeps the null view.
  if (st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    // The mapping holds its own reference to the file and does not need the descriptor afterwards.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (p == MAP_FAILED) throw_os_error(errno);
    f.data_ = static_cast<const char*>(p);
    f.size_ = size;
  }
  return f;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the very bytes it should keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quvelon
