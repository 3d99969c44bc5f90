/*
 * Serves byte ranges of a remote object through the block cache. Control runs from
 * `RemotePayloads::read`, which takes the lock, into `BlockCache::read`, which on a miss calls
 * back into `RemotePayloads::fetch` on the same thread and then hands the bytes to `insert`; that
 * may push older blocks out through `spill`. The byte counters, the tick and the three maps change
 * together along this path and have no lock of their own, so callers must serialise access.
 * `open_remote_payloads` adopts leftover block files before the cache is handed over, so they are
 * known to the first read.
 */
#include "engine/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/io_error.h"
#include "engine/remote.h"

namespace quvelon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlockSuffix = ".blk";
// Reads reserve at most this much up front; longer results grow as they go.
constexpr uint64_t kReserveCap = 1 << 20;

// "{id}.blk" with an optional leading "+" and decimal digits that fit u64.
std::optional<uint64_t> block_id_of(std::string_view name) {
  if (!name.ends_with(kBlockSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kBlockSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With d = 6 the limit is 1844674407370955160, so
    // 18446744073709551616 is refused, while the same digits ending in 5 are exactly UINT64_MAX
    // and pass.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A short write resumes at `done` and an interrupted one is retried; a zero or failed write gives
// false. Empty input succeeds without a system call.
bool write_whole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

fs::path BlockCache::block_file(uint64_t id) const { return *spill_dir_ / (std::to_string(id) + ".blk"); }

// Handed-out ticks start at 1, so an id without an entry ranks as older than any block with one.
uint64_t BlockCache::last_use_of(uint64_t id) const {
  auto it = last_use_.find(id);
  return it == last_use_.end() ? 0 : it->second;
}

// Keeps `disk_used_` equal to the sum of the recorded sizes: replacing a 65536-byte entry with one
// of 1000 bytes lowers it by 64536 instead of adding 1000.
void BlockCache::record_disk(uint64_t id, uint32_t size) {
  auto [it, inserted] = disk_blocks_.try_emplace(id, size);
  if (!inserted) {
    disk_used_ -= it->second;
    it->second = size;
  }
  disk_used_ += size;
}

void BlockCache::adopt_spill_files() {
  if (!spill_dir_) return;
  std::error_code ec;
  fs::directory_iterator it(*spill_dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::optional<uint64_t> id = block_id_of(it->path().filename().string());
    if (!id) continue;
    std::error_code size_ec;
    const uintmax_t size = it->file_size(size_ec);
    // No block is longer than the block size; a larger file is not one of ours.
    if (size_ec || size > kBlockSize) continue;
    record_disk(*id, static_cast<uint32_t>(size));
    // Adopted files rank in the order the directory lists them, not by age, and blocks read later
    // rank above them.
    last_use_[*id] = ++tick_;
  }
}

std::optional<std::string> BlockCache::read_block_file(uint64_t id, uint64_t expect) const {
  const fs::path p = block_file(id);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor rather than the path, so the size belongs to the file being read.
  // For an object of 100000 bytes, block 1 must be 34464 bytes long; a full 65536-byte file is a
  // miss.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expect) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(expect), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before its reported size; the length check below turns that into a
    // miss.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return std::nullopt;
  return bytes;
}

void BlockCache::spill(uint64_t id, const std::string& bytes) {
  const uint64_t len = bytes.size();
  while (disk_used_ + len > disk_budget_ && !disk_blocks_.empty()) {
    // The least recently used file whose block is not held in RAM; the first
    // one met wins a tie.
    std::optional<uint64_t> candidate;
    uint64_t best = 0;
    for (const auto& [cid, size] : disk_blocks_) {
      // A block also held in RAM keeps its file, since reading a block file into RAM leaves its
      // disk entry in place.
      if (ram_blocks_.contains(cid)) continue;
      const uint64_t t = last_use_of(cid);
      if (!candidate || t < best) {
        candidate = cid;
        best = t;
      }
    }
    if (!candidate) break;
    (void)::unlink(block_file(*candidate).c_str());
    auto it = disk_blocks_.find(*candidate);
    disk_used_ -= it->second;
    disk_blocks_.erase(it);
    last_use_.erase(*candidate);
  }
  const fs::path final_path = block_file(id);
  // The temporary name does not end in ".blk", so a leftover from an interrupted write is ignored
  // at adoption.
  const fs::path tmp = final_path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = write_whole(fd, bytes);
  // Closing can report a delayed write error, so it must succeed before the rename.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    (void)::unlink(tmp.c_str());
    return;  // the block simply leaves the cache
  }
  record_disk(id, static_cast<uint32_t>(len));
}

void BlockCache::insert(uint64_t id, std::string bytes) {
  const uint64_t n = bytes.size();
  // With a budget of 131072 bytes, all used, a 65536-byte block pushes out one full block. A
  // budget smaller than the block empties the tier, and the block still goes in.
  while (!ram_blocks_.empty() && ram_used_ + n > ram_budget_) {
    auto victim = ram_blocks_.begin();
    uint64_t best = last_use_of(victim->first);
    for (auto it = std::next(ram_blocks_.begin()); it != ram_blocks_.end(); ++it) {
      const uint64_t t = last_use_of(it->first);
      if (t < best) {
        victim = it;
        best = t;
      }
    }
    const uint64_t vid = victim->first;
    std::string vbytes = std::move(victim->second);
    // The victim leaves the map before `spill` runs, because `spill` treats ids in the map as held
    // in RAM.
    ram_blocks_.erase(victim);
    ram_used_ -= vbytes.size();
    if (spill_dir_) spill(vid, vbytes);
  }
  // Adds `n` without subtracting a replaced block, which is why `id` must not already be present.
  ram_used_ += n;
  ram_blocks_.insert_or_assign(id, std::move(bytes));
}

std::optional<std::string> BlockCache::read(uint64_t offset, uint64_t length, uint64_t object_size,
                                            BlockFetcher& fetcher) {
  if (offset >= object_size) return std::nullopt;
  // Subtracting from `object_size` avoids the overflow that `offset + length` could hit.
  uint64_t remaining = std::min(length, object_size - offset);
  std::string out;
  out.reserve(static_cast<size_t>(std::min(remaining, kReserveCap)));
  uint64_t pos = offset;
  while (remaining > 0) {
    const uint64_t id = pos >> kBlockBits;
    const uint64_t in_off = pos & (kBlockSize - 1);
    // Stops at the block's edge: offset 65000 with length 1000 takes 536 bytes from block 0, then
    // 464 from block 1.
    const uint64_t chunk = std::min(remaining, kBlockSize - in_off);
    last_use_[id] = ++tick_;

    const std::string* block = nullptr;
    if (auto it = ram_blocks_.find(id); it != ram_blocks_.end()) {
      if (it->second.empty()) return out;
      block = &it->second;
    } else {
      const uint64_t start = id << kBlockBits;
      const uint64_t end = std::min(object_size, start + kBlockSize);
      std::optional<std::string> bytes;
      // A block file that cannot be used leaves `bytes` empty, and the fetch below takes over.
      if (spill_dir_ && disk_blocks_.contains(id)) bytes = read_block_file(id, end - start);
      if (!bytes) {
        bytes = fetcher.fetch(start, end);
        // A store that sends more than the block holds is not believed.
        if (!bytes || bytes->size() > end - start) return std::nullopt;
      }
      insert(id, std::move(*bytes));
      block = &ram_blocks_.find(id)->second;  // the new block is never its own victim
    }
    // A block shorter than its range ends the read with the bytes gathered so far. Past this test
    // `n` is at least 1, so the loop always advances.
    if (in_off >= block->size()) return out;
    const uint64_t n = std::min<uint64_t>(in_off + chunk, block->size()) - in_off;
    out.append(*block, static_cast<size_t>(in_off), static_cast<size_t>(n));
    pos += n;
    remaining -= n;
  }
  return out;
}

// ---- the payload source ------------------------------------------------------------

std::optional<std::string> RemotePayloads::read(uint64_t offset, uint32_t length) {
  if (length == 0) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    return cache_.read(offset, length, object_size_, *this);
  } catch (...) {
    // The cache may be half-changed: no later read trusts it.
    poisoned_ = true;
    throw;
  }
}

// Runs while `read` holds `mutex_`, which is not recursive, so it must not lock it again.
std::optional<std::string> RemotePayloads::fetch(uint64_t start, uint64_t end) {
  GetResult r = runtime_->get(*store_, path_, std::make_pair(start, end));
  if (r.status != GetResult::Status::Ok) return std::nullopt;
  return std::move(r.body);
}

std::unique_ptr<RemotePayloads> open_remote_payloads(std::shared_ptr<const S3Client> store,
                                                     std::string_view prefix, uint64_t object_size,
                                                     uint64_t cache_budget_bytes,
                                                     const std::optional<std::string>& cache_dir) {
  ObjectPath path = remote_object_path(prefix, "payloads.bin");
  std::unique_ptr<Runtime> runtime = Runtime::create();
  if (!cache_dir) {
    BlockCache cache(cache_budget_bytes, 0, std::nullopt);
    return std::unique_ptr<RemotePayloads>(new RemotePayloads(
        std::move(runtime), std::move(path), std::move(store), object_size, std::move(cache)));
  }
  const fs::path spill = fs::path(*cache_dir) / kSpillDirName;
  std::error_code ec;
  fs::create_directories(spill, ec);
  // `is_directory` can itself set `ec`; the substitute error is used only when the check worked
  // and the path is something else.
  if (!ec && !fs::is_directory(spill, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw IoError("creating cache dir: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  BlockCache cache(kRamBudgetWithDisk, cache_budget_bytes, spill);
  cache.adopt_spill_files();
  return std::unique_ptr<RemotePayloads>(new RemotePayloads(
      std::move(runtime), std::move(path), std::move(store), object_size, std::move(cache)));
}

}  // namespace quvelon
