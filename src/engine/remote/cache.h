// The payload source of the S3 mode: `payloads.bin` read in 64 KiB blocks
// through a block cache in RAM with an optional tier of block files on disk.
//
// Blocks: block `id` covers [id * 65536, min(object_size, id * 65536 + 65536))
// of `payloads.bin`. A read gathers its range block by block: RAM first, then
// the block file, then one ranged GET of the whole block; each block it had
// to fetch or read from disk goes into RAM. Only whole blocks are cached: a
// store answer of any other length is a failed fetch.
//
// Eviction (no ordered structure; each eviction walks its map): the RAM tier
// evicts its least recently used block while a new block would exceed
// `ram_budget` (the new block always goes in); with a spill directory the
// victim is written to "{id}.blk", after the disk tier has deleted its least
// recently used files (never one of a block held in RAM) until the victim
// fits `disk_budget` or no candidate is left. `last_use` ticks are shared by
// both tiers: every block a read visits and every file adopted at open takes
// the next tick. Disk use counts whole files, headers included.
//
// Block files outlive the engine, and the next open of the same database
// with the same cache directory adopts them by name (decimal id, optional
// "+", ".blk"). One cache directory may serve several databases, and a
// database changes with every compaction, so the files are kept apart and
// checked:
//   - each database generation has its own spill directory,
//     "{cache_dir}/payloads/{32 hex digits}", named after its identity: a
//     SHA-256 of the object's URL (endpoint, bucket, prefix; never a
//     credential) and of the manifest (`cache_identity`);
//   - each file carries that identity, its block id, its length and a CRC-32
//     of its bytes, and is served only when all of them match and the length
//     is the block's under the current object size; any other file is a miss
//     and the block is fetched again;
//   - files are created with mode 0600 (directories made here 0700) under a
//     temporary name and renamed, so a torn write never leaves a block file.
//
//   block file := magic[8] identity[32] id:u64 length:u32 crc32:u32 bytes[length]
//
// `RemotePayloads` owns the client share, its own runtime and the cache, and
// serialises reads with its mutex (held across the network request and the
// file I/O). A payload read either returns exactly the bytes asked for or
// throws IoError ("reading payloads.bin: ..."): a place outside the object,
// a store that fails after its retries, an answer for another object size
// than the manifest's. Nothing is ever cut short or served in part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "engine/remote/remote_client.h"
#include "records/snapshot.h"
#include "storage/payload_store.h"

namespace quvelon {

inline constexpr uint64_t kBlockBits = 16;
inline constexpr uint64_t kBlockSize = uint64_t{1} << kBlockBits;
// The RAM tier's budget when the disk tier takes the caller's budget.
inline constexpr uint64_t kRamBudgetWithDisk = 256ull << 20;
inline constexpr char kSpillDirName[] = "payloads";
inline constexpr std::string_view kBlockFileMagic{"QVBLK\0\0\1", 8};
inline constexpr size_t kIdentitySize = 32;
inline constexpr size_t kBlockFileHeader = kBlockFileMagic.size() + kIdentitySize + 8 + 4 + 4;

// Where the cache gets the blocks it lacks: the bytes [start, end), or
// nothing on failure. The result may be shorter than asked.
class BlockFetcher {
 public:
  virtual ~BlockFetcher() = default;
  virtual std::optional<std::string> fetch(uint64_t start, uint64_t end) = 0;
};

// The identity that a database's block files carry: kIdentitySize bytes.
std::string cache_identity(const S3Client& client, const ObjectPath& payloads, const Manifest& manifest);

class BlockCache {
 public:
  // `identity` (kIdentitySize bytes) is written into and checked in every
  // block file of `spill_dir`.
  BlockCache(uint64_t ram_budget, uint64_t disk_budget, std::optional<std::filesystem::path> spill_dir,
             std::string identity = std::string(kIdentitySize, '\0'))
      : ram_budget_(ram_budget),
        disk_budget_(disk_budget),
        spill_dir_(std::move(spill_dir)),
        identity_(std::move(identity)) {}

  // Registers the block files already in the spill directory (nothing when
  // it cannot be listed; unreadable entries and other names are skipped).
  void adopt_spill_files();

  // The bytes [offset, offset + k) of the object, k <= length, or nothing
  // (offset at or past `object_size`, or a fetch failed or gave another
  // length than the whole block).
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
  // The block's bytes when its file is one of this database's, for this
  // block, `expect` bytes long and intact; nothing otherwise.
  std::optional<std::string> read_block_file(uint64_t id, uint64_t expect) const;
  void spill(uint64_t id, const std::string& bytes);
  void record_disk(uint64_t id, uint32_t size);

  uint64_t ram_budget_;
  uint64_t disk_budget_;
  std::optional<std::filesystem::path> spill_dir_;
  std::string identity_;
  absl::flat_hash_map<uint64_t, std::string> ram_blocks_;
  absl::flat_hash_map<uint64_t, uint32_t> disk_blocks_;
  absl::flat_hash_map<uint64_t, uint64_t> last_use_;
  uint64_t ram_used_ = 0;
  uint64_t disk_used_ = 0;
  uint64_t tick_ = 0;
};

class RemotePayloads final : public RemotePayloadSource, private BlockFetcher {
 public:
  // Exactly `length` bytes, or IoError. A length of 0 gives the empty text
  // without the lock or the cache.
  std::optional<std::string> read(uint64_t offset, uint32_t length) override;
  uint64_t object_size() const { return object_size_; }
  // The text of the first read that failed, if any. Unlocked: for the open,
  // before the engine is shared.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend std::unique_ptr<RemotePayloads> open_remote_payloads(
      std::shared_ptr<const S3Client> store, std::string_view prefix, const Manifest& manifest,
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
  std::string last_error_;  // why the latest fetch failed
  std::optional<std::string> failure_;
  bool poisoned_ = false;  // a read threw while holding the lock
  std::unique_ptr<Runtime> runtime_;
  ObjectPath path_;
  std::shared_ptr<const S3Client> store_;
  uint64_t object_size_;
  BlockCache cache_;
};

// The size of "payloads.bin" that the manifest lists; 0 when it lists none.
uint64_t manifest_payload_size(const Manifest& manifest);

// The payload source of a remote open, over the object size the manifest
// lists. With `cache_dir`: RAM budget 256 MiB, disk budget
// `cache_budget_bytes`, spill directory `cache_dir`/payloads/{identity}
// created (with its parents) and its block files adopted. Without: RAM budget
// `cache_budget_bytes`, no disk tier. Throws IoError with the runtime-creation
// text or "creating cache dir: {}".
std::unique_ptr<RemotePayloads> open_remote_payloads(std::shared_ptr<const S3Client> store,
                                                     std::string_view prefix, const Manifest& manifest,
                                                     uint64_t cache_budget_bytes,
                                                     const std::optional<std::string>& cache_dir);

}  // namespace quvelon
