// PayloadStore: where node payload bytes live.
//
// A node record keeps only (offset, length); the bytes are fetched from here.
// The store is append-only: bytes are never changed or freed in place, so a
// re-stored node leaves its old bytes behind until compaction rewrites the
// store. Three kinds, one per way of opening a database:
//
//   memory  one logical byte buffer in RAM, kept in fixed 1 MiB chunks so that
//           growing it never copies what is stored (offsets are positions in
//           the logical buffer; a payload may straddle two chunks). Chunks
//           of a large reserve (a big batch) past the first kHeapChunks come
//           in pairs from 2 MiB blocks the kernel may back with one huge
//           page each (util/huge_memory.h), so that reads at random do not
//           miss the TLB on every payload. Other chunks stay heap blocks: a
//           fresh huge page costs the thread that faults it in more than the
//           small pages it replaces, and only a long batch gives the
//           prefaulting threads the lead to take those faults for the writer
//   file    `payloads.bin`, read with positioned reads, appended at `end`
//   remote  a read-only source (the object-store mode installs it)
//
// Reads of the memory and file kinds never fail loudly: a place outside the
// stored bytes or a failed file read gives nothing. A remote read that cannot
// give every byte asked for throws IoError (the object store can fail for
// reasons of its own, which the caller must see). The remote kind refuses every non-empty append with
// `IoError` "quvelon: cannot write to remote payload store (read-only)"
// before anything changes. Appends abort (`Panic`) when the disk refuses them; the
// write-ahead log, which carries every payload, is what makes a write
// durable, so appends are never synced.
//
// Held appends (file kind): between `hold_appends` and the matching
// `release_appends` (one engine call writing a batch), appended bytes gather
// in memory and reach the file in large writes, each of at least
// kHeldWriteBytes except the last. Held bytes read back like written ones.
// Nothing points at them from a file until they are written: only the log
// makes a write durable, and the engine's batch releases them before its log
// sync. A payload longer than the 32-bit length of its
// place is refused with `IoError` before anything is written.
//
// Not thread-safe: the engine's borrow rules give appends exclusive access.
// The remote source serialises its own reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/durable_file.h"
#include "util/huge_memory.h"
#include "util/node_data.h"
#include "util/prefetch.h"

namespace quvelon {

// The refusal of every write to a database served from a remote store: an
// append to the remote kind, and each write method or statement of an S3 open.
inline constexpr char kReadOnlyRefusal[] = "quvelon: cannot write to remote payload store (read-only)";
// The refusal of each write method or statement of a directory opened read-only.
inline constexpr char kReadOnlyOpenRefusal[] = "quvelon: cannot write to a database opened read-only";

// The largest payload a place can describe.
inline constexpr uint64_t kMaxPayloadLen = 0xFFFFFFFFull;
// The refusal text for a payload of `length` bytes, past kMaxPayloadLen:
// every writer that refuses one before it stores anything (the put and batch
// paths, UPDATE, the store's own check) gives this text, each with its own
// error kind.
std::string payload_too_large_message(uint64_t length);

// The object-store mode's payload reader; it takes its own lock per read.
class RemotePayloadSource {
 public:
  virtual ~RemotePayloadSource() = default;
  // Exactly the bytes of [offset, offset + length). A place outside the
  // object or a read that fails throws IoError: a remote read is never
  // answered in part or with nothing.
  virtual std::optional<std::string> read(uint64_t offset, uint32_t length) = 0;
};

class PayloadStore {
 public:
  // Pinned: the opening code may record which kind a directory uses.
  enum class Kind : uint8_t { Memory = 0, File = 1, Remote = 2 };

  // An empty memory store.
  PayloadStore();
  ~PayloadStore();
  PayloadStore(PayloadStore&&) noexcept;
  PayloadStore& operator=(PayloadStore&&) noexcept;
  PayloadStore(const PayloadStore&) = delete;
  PayloadStore& operator=(const PayloadStore&) = delete;

  // Opens (creating it when missing) `path` for reading and appending; appends
  // go to its current end. Throws IoError with the system's message.
  static PayloadStore open_file(const std::filesystem::path& path);
  // `size`: the source's object size, which `end` reports.
  static PayloadStore remote(std::unique_ptr<RemotePayloadSource> source, uint64_t size);

  Kind kind() const { return kind_; }

  // An owned copy of the bytes, or nothing. Length 0 gives the empty text
  // whatever the offset.
  std::optional<std::string> read(uint64_t offset, uint32_t length) const;
  // As `read`, into `out` (its capacity is reused). False leaves `out` unspecified.
  bool read_into(uint64_t offset, uint32_t length, std::string& out) const;
  // The bytes without a copy when the store can lend them (memory kind, the
  // place inside one chunk); otherwise they are read into `scratch` and the
  // view borrows it. Valid until the next append or the next use of `scratch`.
  std::optional<std::string_view> view(uint64_t offset, uint32_t length,
                                       std::string& scratch) const;

  // Asks the processor for the first bytes at `offset` (memory kind; a place
  // outside the store is ignored). Never reads or fails.
  void prefetch(uint64_t offset) const {
    if (kind_ != Kind::Memory || (offset >> kChunkBits) >= chunks_.size()) return;
    const uint64_t in_chunk = offset & (kChunkSize - 1);
    const char* p = chunks_[offset >> kChunkBits] + in_chunk;
    prefetch_line(p);
    if (in_chunk + 64 < kChunkSize) prefetch_line(p + 64);
  }
  // Asks for every cache line of the `length` bytes at `offset`, up to kPrefetchLines of
  // them (memory kind; a place outside the store is ignored). Never reads or fails.
  static constexpr uint64_t kPrefetchLines = 4;
  void prefetch(uint64_t offset, uint32_t length) const {
    if (kind_ != Kind::Memory || (offset >> kChunkBits) >= chunks_.size()) return;
    const uint64_t in_chunk = offset & (kChunkSize - 1);
    const uint64_t end = std::min<uint64_t>({in_chunk + std::max<uint32_t>(length, 1), kChunkSize,
                                             (in_chunk & ~uint64_t{63}) + 64 * kPrefetchLines});
    const char* chunk = chunks_[offset >> kChunkBits];
    for (uint64_t at = in_chunk & ~uint64_t{63}; at < end; at += 64) prefetch_line(chunk + at);
  }

  // Throws IoError (InvalidInput) when bytes.size() exceeds kMaxPayloadLen or
  // the store is the remote kind, Panic when the file refuses the write.
  PayloadLocation append(std::string_view bytes);
  // Appends `size` bytes that `fill(char* at)` writes (exactly `size` of
  // them; it must not throw), in place where the store can lend the room
  // (the memory kind's current chunk, the file kind's held bytes), else into
  // `scratch` first. Checks and failures as `append`. The bytes at `at` stay
  // readable there until the next append (or release).
  template <typename Fill>
  PayloadLocation append_with(size_t size, std::string& scratch, Fill&& fill) {
    static_assert(noexcept(fill(static_cast<char*>(nullptr))), "a fill must not throw");
    if (char* room = room_for(size)) {
      fill(room);
      return commit_room(size);
    }
    scratch.resize(size);
    fill(scratch.data());
    return append(scratch);
  }
  // One place per item, in order, written with one call for the file kind.
  // The length check covers every item before anything is written.
  std::vector<PayloadLocation> write_batch(std::span<const std::string> items);

  // Gathers file appends in memory until the matching `release_appends`
  // (scopes nest). Other kinds ignore it.
  void hold_appends() noexcept {
    if (kind_ == Kind::File) ++hold_depth_;
  }
  // Ends one `hold_appends` scope; the outermost writes the held bytes in one
  // call. Throws Panic when the file refuses them; the bytes then stay held
  // (still readable) and the scope is closed all the same.
  void release_appends();
  // Held bytes not yet in the file.
  uint64_t held_bytes() const { return held_.size(); }

  // File kind: cuts the file back to `length` (less than `end()`), so that
  // the next append goes there. The bytes behind it must be referenced by no
  // record. Throws IoError; other kinds are left as they are.
  void truncate_to(uint64_t length);

  // File kind, nothing held: `end()` becomes `length`, and the file's bytes
  // behind it, which no record may reference, are kept as candidates for the
  // appends that follow. An append whose bytes equal the file's bytes at its
  // place is not written again (the log's replay appends what an earlier
  // session of the same log appended already); the first one that differs,
  // or reaches past the file's end, cuts the file back to its place (Panic
  // when the cut fails) and is written. Other kinds, or held bytes: as
  // `truncate_to`.
  void reuse_tail_from(uint64_t length);
  // Ends `reuse_tail_from`: the candidates no append matched are cut off.
  // Throws IoError when the cut fails (the file keeps an unreferenced tail).
  void end_reuse();

  // Memory kind: allocates now the chunks that the next `bytes` of appends
  // will fill, so that other threads can fault their pages in
  // (`prefault_ahead`) while the owner appends. Ends an earlier reserve
  // first. Other kinds ignore it.
  void reserve_ahead(uint64_t bytes);
  // Faults in the pages of one reserved chunk that no thread (the appending
  // one included) has taken yet, the earliest first; false when none is
  // left. Any thread may call it while the owner appends, never alongside
  // `reserve_ahead` or `end_ahead`.
  bool prefault_ahead() noexcept;
  // Makes every later `prefault_ahead` answer false at once (a call under
  // way finishes its chunk). Any thread may call it.
  void stop_prefault() noexcept;
  // Frees the reserved chunks that no append reached, so that the store holds
  // what the appends alone would have left. Every `prefault_ahead` call must
  // have returned.
  void end_ahead() noexcept;

  // The logical size: where the next append goes.
  uint64_t end() const { return end_; }
  // Bytes held by the memory kind (the capacity of its chunks' blocks, a
  // huge block counted whole), 0 otherwise.
  uint64_t memory_bytes() const;

  // Whether compaction writes `field_table.bin` and its copies (set by the
  // directory opens, off for in-memory and object-store engines).
  bool persist_field_table = false;

 private:
  static constexpr uint64_t kChunkBits = 20;
  static constexpr uint64_t kChunkSize = uint64_t{1} << kChunkBits;
  // Chunks below this index are single heap blocks: a small store holds no
  // more than it fills (a huge block may hold one chunk unused).
  static constexpr size_t kHeapChunks = 16;
  // The fewest chunks a reserve takes from huge blocks.
  static constexpr size_t kHugeReserveChunks = 32;
  static_assert(kHugePageSize == 2 * kChunkSize, "a huge block holds two chunks");

 public:
  // Held bytes are written out once they reach this many.
  static constexpr size_t kHeldWriteBytes = size_t{8} << 20;

 private:

  void check_length(uint64_t length) const;
  // Room for an append of `size` bytes at `end_` that a caller may write in
  // place, or null (then the caller appends a copy). Checks the length.
  char* room_for(size_t size);
  // Ends an append that `room_for` lent room for.
  PayloadLocation commit_room(size_t size);
  // The memory kind's chunk `index`, allocated when it is the next one, its
  // pages faulted in unless a prefaulting thread took them.
  char* enter_chunk(size_t index);
  // Adds the next chunk (the spare half of the last huge block, a new huge
  // block when `huge` allows and the store is past its first chunks, or a
  // heap block) without faulting it in. Throws std::bad_alloc with nothing
  // changed.
  char* add_chunk(bool huge);
  // Gives back the chunks from `count` on, and the blocks left without one.
  void trim_chunks(size_t count) noexcept;
  void memory_append(std::string_view bytes);
  void file_write_at(uint64_t offset, std::string_view bytes, const char* what);
  // File kind: appends at `end_`, held or written at once.
  void file_append(std::string_view bytes, const char* what);
  // Writes the held bytes out; they stay held when the write fails (Panic).
  void write_held(const char* what);
  // While reusing: true (and `end_` moved past them) when `bytes` equal the
  // file's bytes at `end_`; otherwise the reuse ends with the file cut at
  // `end_` (Panic when the cut fails) and false.
  bool reuse_match(std::string_view bytes, const char* what);
  bool reusing() const { return reuse_end_ > end_; }
  [[noreturn]] void remote_write_refused() const;

  Kind kind_ = Kind::Memory;
  uint64_t end_ = 0;
  // Memory kind: where each chunk starts, and the blocks they lie in, in the
  // same order (the last chunk lies in the last block). `spare_` is the
  // second chunk of the last block when that block is huge and only its
  // first chunk is in use, else null.
  std::vector<char*> chunks_;
  std::vector<HugeMemory> blocks_;
  char* spare_ = nullptr;
  UniqueFd fd_;                                  // file kind
  // Held appends of the file kind: the bytes of [end_ - held_.size(), end_).
  std::string held_;
  uint32_t hold_depth_ = 0;
  // Reuse (file kind): the file's bytes of [end_, reuse_end_) are candidates;
  // reuse_window_ holds those of [reuse_window_at_, + its size).
  uint64_t reuse_end_ = 0;
  uint64_t reuse_window_at_ = 0;
  std::string reuse_window_;
  std::unique_ptr<RemotePayloadSource> remote_;  // remote kind
  // Chunks reserved ahead (memory kind), while a reserve is open.
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
};

}  // namespace quvelon
