// The payload source of the S3 mode: `payloads.bin` read in 64 KiB blocks
// through a block cache in RAM with an optional tier of block files on disk.
//
// Blocks: block `id` covers [id * 65536, min(object_size, id * 65536 + 65536))
// of `payloads.bin` and is kept with whatever length the store returned for it.
// A read gathers its range block by block: RAM first, then the block file,
// then one ranged GET of the whole block; each block it had to fetch or read
// from disk goes into RAM.
//
// Eviction (no ordered structure; each eviction walks its map): the RAM tier
// evicts its least recently used block while a new block would exceed
// `ram_budget` (the new block always goes in); with a spill directory the
// victim is written to "{id}.blk", after the disk tier has deleted its least
// recently used files (never one of a block held in RAM) until the victim
// fits `disk_budget` or no candidate is left. `last_use` ticks are shared by
// both tiers: every block a read visits and every file adopted at open takes
// the next tick.
//
// Block files hold the raw block bytes, nothing else; they outlive the engine
// and the next open with the same cache directory adopts them by name
// (decimal id, optional "+", ".blk"). Because they carry no checksum, a file
// is served only when its size is exactly the block's length under the
// current object size; any other file is a miss and the block is fetched
// again. Files are written under "{id}.blk.tmp" and renamed, so a torn write
// never leaves a short block file behind.
//
// `RemotePayloads` owns the client share, its own runtime and the cache, and
// serialises reads with its mutex (held across the network request and the
// file I/O). A read that fails in the store gives nothing; it never throws
// for the store's or the disk's sake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "engine/remote_client.h"
#include "storage/payload_store.h"

namespace quvelon {

inline constexpr uint64_t kBlockBits = 16;
inline constexpr uint64_t kBlockSize = uint64_t{1} << kBlockBits;
// The RAM tier's budget when the disk tier takes the caller's budget.
inline constexpr uint64_t kRamBudgetWithDisk = 256ull << 20;
inline constexpr char kSpillDirName[] = "payloads";

// Where the cache gets the blocks it lacks: the bytes [start, end), or
// nothing on failure. The result may be shorter than asked.
class BlockFetcher {
 public:
  virtual ~BlockFetcher() = default;
  virtual std::optional<std::string> fetch(uint64_t start, uint64_t end) = 0;
};

class BlockCache {
 public:
  BlockCache(uint64_t ram_budget, uint64_t disk_budget, std::optional<std::filesystem::path> spill_dir)
      : ram_budget_(ram_budget), disk_budget_(disk_budget), spill_dir_(std::move(spill_dir)) {}

  // Registers the block files already in the spill directory (nothing when
  // it cannot be listed; unreadable entries and other names are skipped).
  void adopt_spill_files();

  // The bytes [offset, offset + k) of the object, k <= length, or nothing
  // (offset at or past `object_size`, or a fetch failed).
  std::optional<std::string> read(uint64_t offset, uint64_t length, uint64_t object_size,
                                  BlockFetcher& fetcher);
  // Puts a block into RAM (evicting and spilling as above). `id` must not be
  // in the RAM tier.
  void insert(uint64_t id, std::string bytes);

  // Introspection for tests.
  uint64_t ram_used() const { return ram_used_; }
  uint64_t disk_used() const { return disk_used_; }
  uint64_t tick() const { return tick_; }
  bool in_ram(uint64_t id) const { return ram_blocks_.contains(id); }
  bool on_disk(uint64_t id) const { return disk_blocks_.contains(id); }
  size_t ram_count() const { return ram_blocks_.size(); }

 private:
  std::filesystem::path block_file(uint64_t id) const;
  uint64_t last_use_of(uint64_t id) const;
  // The block file's bytes when its size is `expect`; nothing otherwise.
  std::optional<std::string> read_block_file(uint64_t id, uint64_t expect) const;
  void spill(uint64_t id, const std::string& bytes);
  void record_disk(uint64_t id, uint32_t size);

  uint64_t ram_budget_;
  uint64_t disk_budget_;
  std::optional<std::filesystem::path> spill_dir_;
  absl::flat_hash_map<uint64_t, std::string> ram_blocks_;
  absl::flat_hash_map<uint64_t, uint32_t> disk_blocks_;
  absl::flat_hash_map<uint64_t, uint64_t> last_use_;
  uint64_t ram_used_ = 0;
  uint64_t disk_used_ = 0;
  uint64_t tick_ = 0;
};

class RemotePayloads final : public RemotePayloadSource, private BlockFetcher {
 public:
  // A length of 0 gives the empty text without the lock or the cache.
  std::optional<std::string> read(uint64_t offset, uint32_t length) override;
  uint64_t object_size() const { return object_size_; }

 private:
  friend std::unique_ptr<RemotePayloads> open_remote_payloads(
      std::shared_ptr<const S3Client> store, std::string_view prefix, uint64_t object_size,
      uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir);
  RemotePayloads(std::unique_ptr<Runtime> runtime, ObjectPath path, std::shared_ptr<const S3Client> store,
                 uint64_t object_size, BlockCache cache)
      : runtime_(std::move(runtime)),
        path_(std::move(path)),
        store_(std::move(store)),
        object_size_(object_size),
        cache_(std::move(cache)) {}
  std::optional<std::string> fetch(uint64_t start, uint64_t end) override;

  std::mutex mutex_;
  bool poisoned_ = false;  // a read threw while holding the lock
  std::unique_ptr<Runtime> runtime_;
  ObjectPath path_;
  std::shared_ptr<const S3Client> store_;
  uint64_t object_size_;
  BlockCache cache_;
};

// The payload source of a remote open. With `cache_dir`: RAM budget 256 MiB,
// disk budget `cache_budget_bytes`, spill directory `cache_dir`/payloads
// created (with its parents) and its block files adopted. Without: RAM budget
// `cache_budget_bytes`, no disk tier. Throws IoError with the runtime-creation
// text or "creating cache dir: {}".
std::unique_ptr<RemotePayloads> open_remote_payloads(std::shared_ptr<const S3Client> store,
                                                     std::string_view prefix, uint64_t object_size,
                                                     uint64_t cache_budget_bytes,
                                                     const std::optional<std::string>& cache_dir);

}  // namespace quvelon
