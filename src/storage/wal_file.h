// The `wal.log` file: recognising it (`read_wal_magic`), reading its frames
// for replay (`WalReader`), and appending to it (`WalWriter`, and `FileWalSink`,
// the engine's sink over a writer). Layout in wal_format.h.
//
// Contracts:
// - The writer keeps zero bytes, written and synced, ahead of its last frame
//   (the spare, wal_format.h) and writes each frame over them at its own end
//   offset, so that forcing a small append to disk does not also have to
//   record a new file length. It renews the spare in steps when a write
//   outgrows it; a write of a step or more grows the file by itself only.
//   The spare never refuses a write: when the disk or a limit on the file's
//   size has no room for a new one (ENOSPC, EFBIG, EDQUOT), the frames are
//   written alone, and only their own failure fails the append; the zeros
//   that did fit are cut off again, and no spare is tried for a step.
//   Closing cuts the spare off, so a closed log holds its frames exactly.
//   The log's length (`WalWriter::size`) is where its frames end.
// - Every frame reaches the operating system before an append returns (a
//   process crash loses nothing appended), unless writes are held: then it
//   reaches it by the matching release (one engine call writing a batch,
//   which returns only after it). Outside a batch a frame is also forced to
//   stable storage (an `append_batch` once for the whole batch). Appends
//   while the sink's policy defers syncs (a bulk scope of the engine) are
//   forced once by the `sync` that closes the scope, which writes out held
//   frames first.
// - After a failed write or sync the state of the file is unknown: the sink
//   cuts the file back to where the failed append (or batch) began, and the
//   sink is poisoned and its policy told (the engine poisons itself): every
//   later append or sync throws Panic, so nothing is ever acknowledged behind
//   a torn frame.
// - An entry whose payload exceeds kWalMaxFrameLength is refused with IoError
//   InvalidInput before a byte is written: readers stop at such a frame, which
//   would hide every later entry from the next replay.
// - OS failures are IoError with the system's text and " (os error N)".
//
// A writer owns its file descriptor; `FileWalSink` owns its writer and its
// `WalSyncPolicy`, which tells it when a sync is due and whether writes are
// allowed, and hears of a failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/wal_sink.h"
#include "storage/wal_entry.h"
#include "util/durable_file.h"

namespace quvelon {

// Whether the existing file at `path` holds binary entries ("QVWB"). A file
// shorter than four bytes, "QVWJ" and anything else answer false. Throws
// IoError when the file cannot be opened or read.
bool read_wal_magic(const std::filesystem::path& path);

// The outcome of reading one frame.
enum class WalFrameRead : uint8_t {
  Frame = 0,     // a whole frame, checksum good
  End = 1,       // the log ends before a whole frame header (clean end)
  Damaged = 2,   // too long, cut short, unreadable, or checksum mismatch
};

// An existing log opened for replay, positioned at its first frame.
class WalReader {
 public:
  // Throws IoError when the file cannot be opened, read or positioned.
  static WalReader open(const std::filesystem::path& path);
  WalReader(WalReader&& other) noexcept = default;
  WalReader& operator=(WalReader&& other) noexcept = default;

  bool binary() const { return binary_; }
  // Reads the next frame's payload into `payload` (checked against its CRC).
  WalFrameRead next(std::string* payload);
  // File offset just past the last frame `next` returned (the header's end,
  // or 0 for a headerless file, before the first).
  uint64_t frame_end() const { return frame_end_; }
  // File offset where the last frame `next` returned begins.
  uint64_t frame_start() const { return frame_start_; }
  // The file's length less the zero bytes at its end: where the frames end,
  // short by the zero bytes a last frame may end in. A hint for sizing only;
  // a file whose length cannot be read answers 0.
  uint64_t size_hint() const;
  // True once a read of the file itself failed (not its content): what
  // follows may be sound, so nothing behind it may be cut away.
  bool read_failed() const { return read_failed_; }
  // When on, the checksums of the frames that lie whole in the read buffer
  // are checked together on the worker pool before `next` hands them out;
  // `next` answers exactly as it does with this off (the default).
  void set_parallel_checks(bool on) { parallel_checks_ = on; }

 private:
  WalReader() = default;
  enum class Fill : uint8_t { Ok, Short, Error };
  // Reads exactly n bytes through the buffer into `out` (appending).
  Fill read_exact(size_t n, std::string* out);
  // Tops the buffer up and checks the whole frames in it (parallel checks).
  void check_buffered_frames();
  // Replaces the buffer with the file's next bytes: their count, 0 at the
  // end, or -1 when the read failed (marked, the buffer left empty).
  ssize_t refill();
  // Reads on to the end of the file: true when every byte left is zero (the
  // spare of a log whose writer did not close).
  bool rest_is_zero();

  // A frame lying whole in buf_ from `pos`, and whether its checksum held.
  struct CheckedFrame {
    size_t pos;
    uint32_t length;
    bool ok;
  };

  UniqueFd fd_;
  bool binary_ = false;
  std::string buf_;       // read buffer
  size_t buf_pos_ = 0;    // consumed part of buf_
  uint64_t offset_ = 0;   // file offset of buf_[buf_pos_]
  uint64_t frame_start_ = 0;
  uint64_t frame_end_ = 0;
  bool read_failed_ = false;
  bool parallel_checks_ = false;
  bool at_eof_ = false;  // a read found the end of the file
  std::vector<CheckedFrame> checked_;
  size_t checked_next_ = 0;  // the next of checked_ that `next` hands out
};

// Opens an existing log for replay (`open_wal_reader`).
inline WalReader open_wal_reader(const std::filesystem::path& path) { return WalReader::open(path); }

// `wal.log` opened for appending.
class WalWriter {
 public:
  // Opens the log at `path` for appending. An existing log of 8 bytes or more
  // keeps its own encoding (`request_binary` is ignored) and nothing is
  // written; a missing or empty file gets the header of the requested
  // encoding. A file of 1 to 7 bytes holds nothing a reader can use and is
  // started afresh like an empty one. `keep_bytes`, when given, first cuts the
  // file back to that length (the readable prefix replay found), so that new
  // frames do not land behind a damaged one. Throws IoError.
  static WalWriter open(const std::filesystem::path& path, bool request_binary,
                        std::optional<uint64_t> keep_bytes = std::nullopt);
  WalWriter(WalWriter&& other) noexcept = default;
  // Drops what is pending in the writer assigned over, cuts its spare and
  // closes it.
  WalWriter& operator=(WalWriter&& other) noexcept;
  // Writes out what is pending, cuts the spare off and closes; errors are
  // dropped.
  ~WalWriter();

  bool binary() const { return binary_; }
  // Frames one encoded payload and writes it to the file (or keeps it while
  // writes are held). Throws IoError.
  void append_payload(std::string_view payload);
  // Frames the entries in order and writes them in one go (or keeps them
  // while writes are held); nothing forced. Refuses (IoError InvalidInput)
  // an oversize entry before writing any.
  void append_batch(std::span<const WalEntry> entries);
  // Between `hold_writes` and the matching `release_writes` (scopes nest),
  // appended frames gather in memory and are written in large pieces of at
  // least kWalHeldWriteBytes; the outermost release writes the rest. Throws
  // IoError.
  void hold_writes() noexcept { ++hold_depth_; }
  void release_writes();
  // Ends one hold and drops every pending frame unwritten (after a failure).
  void drop_held() noexcept;
  // Frames appended but not yet written.
  uint64_t pending_bytes() const { return pending_.size(); }
  // Writes out the buffer, then forces the file to stable storage.
  void sync();
  // The log's length as far as this writer knows it: the end of everything
  // written whole so far (the spare behind it not counted).
  uint64_t size() const { return size_; }
  // The file's length: `size()` and the spare.
  uint64_t file_size() const { return file_size_; }
  // Cuts the file back to `length` (at most `size()`), spare included, and
  // drops what is pending: takes back frames whose write or sync failed.
  // False when the cut itself failed.
  bool truncate_to(uint64_t length) noexcept;

 private:
  WalWriter() = default;
  void write_pending();
  // Writes `bytes` at the log's end, over the spare or, renewing it, past it.
  void write_at_end(std::string_view bytes);
  // Writes out what is pending (errors dropped), cuts the spare, closes.
  void close_file() noexcept;

  UniqueFd fd_;
  bool binary_ = false;
  uint64_t size_ = 0;
  // Invariant: file_size_ >= size_, and the bytes between are zeros (after
  // a failed write: the furthest the file may reach, cut back at close).
  uint64_t file_size_ = 0;
  std::string pending_;  // framed bytes not yet written
  uint32_t hold_depth_ = 0;
  // No spare is renewed before the log reaches this length: one that found
  // no room is tried again only a step later.
  uint64_t renew_from_ = 0;
};

// Held log frames are written out once they reach this many bytes.
inline constexpr size_t kWalHeldWriteBytes = size_t{8} << 20;

// Appends one frame holding `payload` to `out`: crc, length, payload. Throws
// IoError InvalidInput for a payload longer than kWalMaxFrameLength.
void append_wal_frame(std::string& out, std::string_view payload);

// What a `FileWalSink` asks of the one who owns it.
class WalSyncPolicy {
 public:
  virtual ~WalSyncPolicy() = default;
  // True while appends are left for a later `sync` to force to disk (a bulk
  // scope is open, or the owner syncs a batch itself).
  virtual bool defer_sync() const = 0;
  // Throws when the owner refuses every write (read-only, poisoned).
  virtual void check_writable() const = 0;
  // Called once, after a failed write or sync of the log.
  virtual void on_failure() noexcept = 0;
};

// The engine's sink over a writer (see the contracts above).
class FileWalSink final : public WalSink {
 public:
  FileWalSink(WalWriter writer, std::unique_ptr<WalSyncPolicy> policy);

  bool binary() const { return writer_.binary(); }
  // The log's length: where its frames end.
  uint64_t log_size() const { return writer_.size(); }

  void append_put(std::string_view slug, std::string_view payload) override;
  void append_remove(std::string_view slug) override;
  void append_link(std::string_view from, std::string_view to,
                   std::string_view edge_type) override;
  void append_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                        std::string_view meta) override;
  void append_unlink(std::string_view from, std::string_view to,
                     std::string_view edge_type) override;
  void append_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view props) override;
  void append_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                          std::string_view props, std::string_view sets) override;
  void append_put_vector(std::string_view slug, std::string_view field,
                         std::span<const float> data) override;
  void append_txn_begin() override;
  void append_txn_end() override;
  void append_create_table(std::string_view collection, std::string_view schema_json) override;
  void append_drop_table(std::string_view collection) override;
  void append_create_index(std::string_view collection, std::string_view method,
                           std::span<const std::string> fields) override;
  void append_drop_index(std::string_view collection, std::string_view method,
                         std::string_view field) override;
  void append_alter_table(std::string_view collection, std::string_view op_json) override;
  void append_update(std::string_view steps_json, std::string_view updates_json,
                     int64_t now_ms) override;
  void append(const WalEntry& entry) override;
  void append_batch(std::span<const WalEntry> entries, std::string_view failure_text) override;
  void sync() override;
  void hold_writes() noexcept override;
  void release_writes() override;
  uint64_t mark() const override { return writer_.size() + writer_.pending_bytes(); }
  void take_back(uint64_t mark) noexcept override;

 private:
  // Frames and writes the payload in `scratch_`, then syncs outside a batch.
  void commit_scratch();
  void check_usable() const;
  // After a failed write or sync: the frames from `start` on are cut off
  // (they were never acknowledged), and the sink is poisoned and its policy told.
  void fail_from(uint64_t start) noexcept;
  // Forces the file to disk unless a bulk scope is open; a failure takes
  // back everything from `start` on.
  void sync_unless_bulk(uint64_t start);

  WalWriter writer_;
  std::unique_ptr<WalSyncPolicy> policy_;
  std::string scratch_;
  bool poisoned_ = false;
};

// The length of the log at `path`: where its frames end when `sink` is the
// `FileWalSink` writing it, else the file's length on disk; none when that
// cannot be read.
std::optional<uint64_t> wal_log_size(const WalSink* sink, const std::filesystem::path& path);

}  // namespace quvelon
