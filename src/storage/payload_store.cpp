#include "storage/payload_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <utility>
#include <cstring>
#include <vector>

#include "util/durable_file.h"
#include "util/io_error.h"
#include "util/io_fault.h"

namespace quvelon {

namespace {

// Older C library headers lack the name; kernels before 5.14 refuse the
// advice, which only costs the speed-up.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A new chunk is filled by the appends that follow, one page fault per page.
// Asking the kernel to map its pages in one call is markedly cheaper than
// taking those faults one by one. Only whole pages inside the chunk are
// named; a refusal (old kernel, memory not from mmap) changes nothing.
void populate_for_write(char* p, size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(uintptr_t(page) - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(uintptr_t(page) - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Whether at least three quarters of the pages of [begin, end) of the file
// are in the page cache. False when that cannot be told.
bool mostly_cached(int fd, uint64_t begin, uint64_t end) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = begin / page * page;
  const uint64_t len = end - first;
  if (len == 0 || len > SIZE_MAX / 2) return false;
  void* map = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident(static_cast<size_t>((len + page - 1) / page));
  const bool told = ::mincore(map, static_cast<size_t>(len), resident.data()) == 0;
  ::munmap(map, static_cast<size_t>(len));
  if (!told) return false;
  size_t in = 0;
  for (const unsigned char r : resident) in += r & 1;
  return in * 4 >= resident.size() * 3;
}

}  // namespace

// Chunks reserved ahead of the appends: `chunks[k]` is chunk `first + k`,
// and `state[k]` says who faults its pages in: a prefaulting thread (which
// writes to them, and marks them done once it has), or the appending thread
// when it gets there first.
struct PayloadStore::Ahead {
  static constexpr uint8_t kFree = 0, kFaulting = 1, kDone = 2;
  size_t first = 0;
  std::vector<char*> chunks;
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::atomic<size_t> cursor{0};
};

PayloadStore::PayloadStore() = default;
PayloadStore::~PayloadStore() {
  if (!fd_) return;
  try {
    write_held("quvelon: payload disk write failed");
  } catch (const Panic&) {
    // Only the log makes a write durable: what is lost here replays from it.
  }
}

PayloadStore::PayloadStore(PayloadStore&& o) noexcept
    : persist_field_table(o.persist_field_table),
      kind_(o.kind_),
      end_(o.end_),
      chunks_(std::move(o.chunks_)),
      blocks_(std::move(o.blocks_)),
      spare_(std::exchange(o.spare_, nullptr)),
      fd_(std::move(o.fd_)),
      held_(std::move(o.held_)),
      hold_depth_(o.hold_depth_),
      reuse_end_(o.reuse_end_),
      reuse_window_at_(o.reuse_window_at_),
      reuse_window_(std::move(o.reuse_window_)),
      remote_(std::move(o.remote_)),
      ahead_(std::move(o.ahead_)) {
  o.held_.clear();
  o.hold_depth_ = 0;
  o.reuse_end_ = 0;
  o.reuse_window_.clear();
  o.end_ = 0;
  o.kind_ = Kind::Memory;
}

PayloadStore& PayloadStore::operator=(PayloadStore&& o) noexcept {
  if (this != &o) {
    persist_field_table = o.persist_field_table;
    kind_ = o.kind_;
    end_ = o.end_;
    chunks_ = std::move(o.chunks_);
    blocks_ = std::move(o.blocks_);
    spare_ = std::exchange(o.spare_, nullptr);
    fd_ = std::move(o.fd_);
    held_ = std::move(o.held_);
    hold_depth_ = o.hold_depth_;
    reuse_end_ = o.reuse_end_;
    reuse_window_at_ = o.reuse_window_at_;
    reuse_window_ = std::move(o.reuse_window_);
    remote_ = std::move(o.remote_);
    ahead_ = std::move(o.ahead_);
    o.held_.clear();
    o.hold_depth_ = 0;
    o.reuse_end_ = 0;
    o.reuse_window_.clear();
    o.end_ = 0;
    o.kind_ = Kind::Memory;
  }
  return *this;
}

PayloadStore PayloadStore::open_file(const std::filesystem::path& path) {
  UniqueFd fd = open_fd(path, O_RDWR | O_CREAT, 0644);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
  PayloadStore s;
  s.kind_ = Kind::File;
  s.fd_ = std::move(fd);
  s.end_ = static_cast<uint64_t>(st.st_size);
  return s;
}

PayloadStore PayloadStore::remote(std::unique_ptr<RemotePayloadSource> source, uint64_t size) {
  PayloadStore s;
  s.kind_ = Kind::Remote;
  s.end_ = size;
  s.remote_ = std::move(source);
  return s;
}

uint64_t PayloadStore::memory_bytes() const {
  uint64_t bytes = 0;
  for (const HugeMemory& block : blocks_) bytes += block.size();
  return bytes;
}

// ---- reads -------------------------------------------------------------------

bool PayloadStore::read_into(uint64_t offset, uint32_t length, std::string& out) const {
  out.clear();
  if (length == 0) return true;
  switch (kind_) {
    case Kind::Memory: {
      if (offset > end_ || end_ - offset < length) return false;
      out.resize(length);
      uint64_t pos = offset;
      size_t done = 0;
      while (done < length) {
        const uint64_t in_chunk = pos & (kChunkSize - 1);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kChunkSize - in_chunk, length - done));
        std::memcpy(out.data() + done, chunks_[pos >> kChunkBits] + in_chunk, take);
        done += take;
        pos += take;
      }
      return true;
    }
    case Kind::File: {
      // A place past the end is damage: never read (or allocate) for it.
      if (offset > end_ || end_ - offset < length) return false;
      out.resize(length);
      // The part in held bytes is copied; the rest comes from the file.
      const uint64_t held_at = end_ - held_.size();
      size_t in_file = length;
      if (offset + length > held_at) {
        const uint64_t from = std::max(offset, held_at);
        in_file = static_cast<size_t>(from - offset);
        std::memcpy(out.data() + in_file, held_.data() + (from - held_at), length - in_file);
      }
      return pread_full(fd_.get(), out.data(), in_file, offset) == in_file;
    }
    case Kind::Remote: {
      if (!remote_) return false;
      auto bytes = remote_->read(offset, length);
      if (!bytes || bytes->size() != length) throw IoError("reading payloads.bin: the read was cut short");
      out = std::move(*bytes);
      return true;
    }
  }
  return false;
}

std::optional<std::string> PayloadStore::read(uint64_t offset, uint32_t length) const {
  std::string out;
  if (!read_into(offset, length, out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> PayloadStore::view(uint64_t offset, uint32_t length,
                                                    std::string& scratch) const {
  if (length == 0) return std::string_view();
  if (kind_ == Kind::File && !held_.empty()) {
    const uint64_t held_at = end_ - held_.size();
    if (offset >= held_at && offset <= end_ && end_ - offset >= length)
      return std::string_view(held_.data() + (offset - held_at), length);
  }
  if (kind_ == Kind::Memory) {
    if (offset > end_ || end_ - offset < length) return std::nullopt;
    const uint64_t in_chunk = offset & (kChunkSize - 1);
    if (in_chunk + length <= kChunkSize)
      return std::string_view(chunks_[offset >> kChunkBits] + in_chunk, length);
  }
  if (!read_into(offset, length, scratch)) return std::nullopt;
  return std::string_view(scratch);
}

// ---- writes ------------------------------------------------------------------

std::string payload_too_large_message(uint64_t length) {
  return "payload of " + std::to_string(length) + " bytes exceeds the limit of " +
         std::to_string(kMaxPayloadLen) + " bytes";
}

void PayloadStore::check_length(uint64_t length) const {
  if (length > kMaxPayloadLen)
    throw IoError(IoErrorKind::InvalidInput, payload_too_large_message(length));
}

// A refusal, not an abort: nothing was written and the engine stays sound,
// so the caller sees an ordinary error and may go on reading.
void PayloadStore::remote_write_refused() const {
  throw IoError(IoErrorKind::InvalidInput, kReadOnlyRefusal);
}

char* PayloadStore::add_chunk(bool huge) {
  if (spare_ != nullptr) {
    chunks_.push_back(spare_);
    spare_ = nullptr;
    return chunks_.back();
  }
  HugeMemory block;
  if (huge && chunks_.size() >= kHeapChunks) {
    try {
      block = HugeMemory(kHugePageSize, true);
    } catch (const std::bad_alloc&) {
      // No mapping to be had: a heap chunk serves as well.
    }
  }
  if (block.data() == nullptr) block = HugeMemory(kChunkSize, false);
  char* const chunk = block.data();
  chunks_.push_back(chunk);
  try {
    blocks_.push_back(std::move(block));
  } catch (...) {
    chunks_.pop_back();
    throw;
  }
  if (blocks_.back().size() == kHugePageSize) spare_ = chunk + kChunkSize;
  return chunk;
}

void PayloadStore::trim_chunks(size_t count) noexcept {
  while (chunks_.size() > count) {
    char* const chunk = chunks_.back();
    chunks_.pop_back();
    if (chunk == blocks_.back().data()) {
      blocks_.pop_back();
      spare_ = nullptr;
    } else {
      spare_ = chunk;  // the second half of a huge block whose first is in use
    }
  }
}

char* PayloadStore::enter_chunk(size_t index) {
  if (index == chunks_.size()) {
    char* chunk = add_chunk(false);
    populate_for_write(chunk, kChunkSize);
    return chunk;
  }
  char* chunk = chunks_[index];
  if (ahead_ && index >= ahead_->first && index - ahead_->first < ahead_->chunks.size()) {
    std::atomic<uint8_t>& state = ahead_->state[index - ahead_->first];
    uint8_t seen = Ahead::kFree;
    if (state.compare_exchange_strong(seen, Ahead::kDone, std::memory_order_acquire)) {
      populate_for_write(chunk, kChunkSize);
    } else {
      // A prefaulting thread is writing to the chunk: the appends wait for
      // it (one chunk's faults at most) rather than write beside it.
      for (unsigned spins = 0; state.load(std::memory_order_acquire) != Ahead::kDone; ++spins) {
        if (spins >= 64) std::this_thread::yield();
      }
    }
  }
  return chunk;
}

void PayloadStore::memory_append(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint64_t in_chunk = end_ & (kChunkSize - 1);
    char* chunk = in_chunk == 0 ? enter_chunk(end_ >> kChunkBits) : chunks_[end_ >> kChunkBits];
    const size_t take = static_cast<size_t>(std::min<uint64_t>(kChunkSize - in_chunk, bytes.size() - done));
    std::memcpy(chunk + in_chunk, bytes.data() + done, take);
    done += take;
    end_ += take;
  }
}

char* PayloadStore::room_for(size_t size) {
  check_length(size);
  if (size == 0) return nullptr;
  switch (kind_) {
    case Kind::Memory: {
      const uint64_t in_chunk = end_ & (kChunkSize - 1);
      // A payload that straddles two chunks is copied in two pieces.
      if (size > kChunkSize - in_chunk) return nullptr;
      char* chunk = in_chunk == 0 ? enter_chunk(end_ >> kChunkBits) : chunks_[end_ >> kChunkBits];
      return chunk + in_chunk;
    }
    case Kind::File: {
      // Unheld bytes go to the file at once, and a reuse compares them first.
      if (hold_depth_ == 0 || reusing()) return nullptr;
      // A full hold is written out before more is added (as file_append
      // does after adding), so that lent room stays put until the next
      // append; it stays held when the write fails.
      if (held_.size() >= kHeldWriteBytes) write_held("quvelon: payload disk write failed");
      const size_t at = held_.size();
      held_.resize(at + size);
      return held_.data() + at;
    }
    case Kind::Remote:
      return nullptr;  // `append` refuses it
  }
  return nullptr;
}

PayloadLocation PayloadStore::commit_room(size_t size) {
  const PayloadLocation where{end_, static_cast<uint32_t>(size)};
  end_ += size;
  return where;
}

void PayloadStore::reserve_ahead(uint64_t bytes) {
  if (kind_ != Kind::Memory) return;
  end_ahead();
  // Every chunk is reached by an append: chunks_ holds ceil(end_ / kChunkSize).
  const uint64_t last = end_ + bytes;
  if (bytes == 0 || last < end_) return;
  const uint64_t want = (last + kChunkSize - 1) >> kChunkBits;
  if (want <= chunks_.size()) return;
  auto ahead = std::make_unique<Ahead>();
  ahead->first = chunks_.size();
  const size_t n = static_cast<size_t>(want - ahead->first);
  try {
    ahead->state = std::make_unique<std::atomic<uint8_t>[]>(n);
    ahead->chunks.reserve(n);
    chunks_.reserve(static_cast<size_t>(want));
    blocks_.reserve(blocks_.size() + n);
    for (size_t k = 0; k < n; ++k) ahead->chunks.push_back(add_chunk(n >= kHugeReserveChunks));
  } catch (const std::bad_alloc&) {
    // Only a speed-up: the appends allocate as they go.
    trim_chunks(ahead->first);
    return;
  }
  ahead_ = std::move(ahead);
}

bool PayloadStore::prefault_ahead() noexcept {
  Ahead* a = ahead_.get();
  if (a == nullptr) return false;
  for (;;) {
    const size_t k = a->cursor.fetch_add(1, std::memory_order_relaxed);
    if (k >= a->chunks.size()) return false;
    uint8_t seen = Ahead::kFree;
    if (a->state[k].compare_exchange_strong(seen, Ahead::kFaulting, std::memory_order_relaxed)) {
      // A write to each page, not the populate call: the kernel holds the
      // process's memory map lock through that call, and the appending
      // thread's own mappings (node table, slug arena) would wait for it,
      // while a fault takes only the lock of its own mapping.
      static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      char* const chunk = a->chunks[k];
      for (size_t at = 0; at < kChunkSize; at += page) static_cast<volatile char*>(chunk)[at] = 0;
      a->state[k].store(Ahead::kDone, std::memory_order_release);
      return true;
    }
  }
}

void PayloadStore::stop_prefault() noexcept {
  if (ahead_) ahead_->cursor.store(ahead_->chunks.size(), std::memory_order_relaxed);
}

void PayloadStore::end_ahead() noexcept {
  if (!ahead_) return;
  const size_t used = static_cast<size_t>((end_ + kChunkSize - 1) >> kChunkBits);
  trim_chunks(used);
  ahead_.reset();
}

void PayloadStore::file_write_at(uint64_t offset, std::string_view bytes, const char* what) {
  const int fault = io_fault_should_fail(IoOp::Write);
  if (fault > 0) {
    throw Panic(std::string(what) + ": " + std::strerror(fault) + " (os error " + std::to_string(fault) + ")");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fault == kIoFaultWriteZero ? 0
                                                 : ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw Panic(std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
    }
    if (n == 0) throw Panic(std::string(what) + ": failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
}

void PayloadStore::truncate_to(uint64_t length) {
  if (kind_ != Kind::File) return;
  if (reusing()) end_reuse();
  if (length >= end_) return;
  const uint64_t held_at = end_ - held_.size();
  if (length >= held_at) {
    held_.resize(static_cast<size_t>(length - held_at));
    end_ = length;
    return;
  }
  held_.clear();
  end_ = held_at;
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) throw_os_error(errno);
  end_ = length;
}

void PayloadStore::reuse_tail_from(uint64_t length) {
  if (kind_ != Kind::File || !held_.empty()) {
    truncate_to(length);
    return;
  }
  // Nothing to cut: a reuse under way goes on.
  if (length >= end_) return;
  // Comparing pays only while the bytes are in memory: reading them from
  // the disk costs more than writing them again.
  if (!reusing() && !mostly_cached(fd_.get(), length, end_)) {
    truncate_to(length);
    return;
  }
  // The file's bytes are unchanged up to its end (a reuse writes nothing),
  // so the window stays valid.
  reuse_end_ = reusing() ? reuse_end_ : end_;
  end_ = length;
}

void PayloadStore::end_reuse() {
  std::string().swap(reuse_window_);
  if (!reusing()) {
    reuse_end_ = 0;
    return;
  }
  if (::ftruncate(fd_.get(), static_cast<off_t>(end_)) != 0) {
    // The candidates stay behind `end_`, where no record points; a later cut
    // or the next open takes them back.
    const int err = errno;
    reuse_end_ = 0;
    throw_os_error(err);
  }
  reuse_end_ = 0;
}

bool PayloadStore::reuse_match(std::string_view bytes, const char* what) {
  // Candidates are read in windows this large: a replay compares hundreds of
  // megabytes, and one read per payload would cost more than the writes it saves.
  constexpr size_t kReuseWindow = size_t{1} << 20;
  bool same = bytes.size() <= reuse_end_ - end_;
  for (size_t done = 0; same && done < bytes.size();) {
    const uint64_t pos = end_ + done;
    if (pos < reuse_window_at_ || pos - reuse_window_at_ >= reuse_window_.size()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kReuseWindow, reuse_end_ - pos));
      reuse_window_.resize(want);
      const size_t got = pread_full(fd_.get(), reuse_window_.data(), want, pos);
      reuse_window_.resize(got);
      reuse_window_at_ = pos;
      if (got == 0) {
        same = false;
        break;
      }
    }
    const size_t in_window = static_cast<size_t>(pos - reuse_window_at_);
    const size_t take = std::min(bytes.size() - done, reuse_window_.size() - in_window);
    same = std::memcmp(reuse_window_.data() + in_window, bytes.data() + done, take) == 0;
    done += take;
  }
  if (same) {
    end_ += bytes.size();
    return true;
  }
  // From here on the file is written as usual; what follows `end_` is cut
  // first, so that the file never holds bytes past its last write.
  try {
    end_reuse();
  } catch (const IoError& e) {
    throw Panic(std::string(what) + ": " + e.what());
  }
  return false;
}

PayloadLocation PayloadStore::append(std::string_view bytes) {
  check_length(bytes.size());
  const PayloadLocation where{end_, static_cast<uint32_t>(bytes.size())};
  switch (kind_) {
    case Kind::Memory:
      memory_append(bytes);
      break;
    case Kind::File:
      file_append(bytes, "quvelon: payload disk write failed");
      break;
    case Kind::Remote:
      remote_write_refused();
  }
  return where;
}

std::vector<PayloadLocation> PayloadStore::write_batch(std::span<const std::string> items) {
  std::vector<PayloadLocation> places;
  if (items.empty()) return places;
  for (const std::string& item : items) check_length(item.size());
  if (kind_ == Kind::Remote) remote_write_refused();
  places.reserve(items.size());
  uint64_t at = end_;
  for (const std::string& item : items) {
    places.push_back({at, static_cast<uint32_t>(item.size())});
    at += item.size();
  }
  if (kind_ == Kind::Memory) {
    for (const std::string& item : items) memory_append(item);
    return places;
  }
  if (hold_depth_ > 0) {
    for (const std::string& item : items) file_append(item, "quvelon: payload batch write failed");
    return places;
  }
  size_t first = 0;
  while (first < items.size() && reusing() && reuse_match(items[first], "quvelon: payload batch write failed"))
    ++first;
  if (first == items.size()) return places;
  std::string all;
  all.reserve(at - end_);
  for (size_t i = first; i < items.size(); ++i) all += items[i];
  if (!all.empty()) file_write_at(end_, all, "quvelon: payload batch write failed");
  end_ = at;
  return places;
}

void PayloadStore::file_append(std::string_view bytes, const char* what) {
  if (reusing() && reuse_match(bytes, what)) return;
  if (hold_depth_ == 0 && held_.empty()) {
    file_write_at(end_, bytes, what);
    end_ += bytes.size();
    return;
  }
  held_.append(bytes);
  end_ += bytes.size();
  if (hold_depth_ == 0 || held_.size() >= kHeldWriteBytes) write_held(what);
}

void PayloadStore::write_held(const char* what) {
  if (held_.empty()) return;
  file_write_at(end_ - held_.size(), held_, what);
  held_.clear();  // keeps the capacity for the next run
}

void PayloadStore::release_appends() {
  if (hold_depth_ == 0) return;
  if (--hold_depth_ > 0) return;
  write_held("quvelon: payload disk write failed");
  // The buffer is not kept for the single puts that follow.
  std::string().swap(held_);
}

}  // namespace quvelon
