// Reading and appending `wal.log` frames (wal_file.h), and the engine's file
// sink.
#include "storage/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/crc32.h"
#include "util/durable_file.h"
#include "util/io_error.h"
#include "util/io_fault.h"
#include "util/pool_hand_over.h"

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace quvelon {

namespace {

// One read of the log, retried when interrupted; the test hook can fail it.
ssize_t read_log(int fd, char* buf, size_t n) {
  if (const int err = io_fault_should_fail(IoOp::LogRead)) {
    errno = err;
    return -1;
  }
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Cuts the log to `length`: 0, or the error number; the test hook can fail it.
int cut_log(int fd, uint64_t length) {
  if (const int err = io_fault_should_fail(IoOp::LogCut)) return err;
  return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

// The first four bytes of a file, or fewer at its end.
std::string read_magic_bytes(int fd) {
  std::string m(kWalMagicSize, '\0');
  m.resize(read_full(fd, m.data(), kWalMagicSize));
  return m;
}

bool is_magic(std::string_view m) { return m == kWalMagicBinary || m == kWalMagicJson; }

}  // namespace

bool read_wal_magic(const std::filesystem::path& path) {
  const UniqueFd fd = open_fd(path, O_RDONLY);
  return read_magic_bytes(fd.get()) == kWalMagicBinary;
}

// ---- reader --------------------------------------------------------------------

WalReader WalReader::open(const std::filesystem::path& path) {
  WalReader r;
  r.binary_ = read_wal_magic(path);
  r.fd_ = open_fd(path, O_RDONLY);
  const std::string m = read_magic_bytes(r.fd_.get());
  const off_t start = is_magic(m) ? static_cast<off_t>(kWalHeaderSize) : 0;
  if (::lseek(r.fd_.get(), start, SEEK_SET) < 0) throw_os_error(errno);
  r.offset_ = r.frame_start_ = r.frame_end_ = static_cast<uint64_t>(start);
  // A magic with fewer than 8 bytes behind it: the seek went past the end,
  // and the first read finds nothing, so the log holds no frames.
  r.buf_.reserve(kWalReadSize);
  return r;
}

WalReader::Fill WalReader::read_exact(size_t n, std::string* out) {
  while (n > 0) {
    if (buf_pos_ == buf_.size()) {
      // Large payloads bypass the buffer; the rest refills it.
      if (n >= kWalReadSize) {
        const size_t at = out->size();
        out->resize(at + n);
        size_t got = 0;
        try {
          got = read_full(fd_.get(), out->data() + at, n);
        } catch (const IoError&) {
          read_failed_ = true;
          return Fill::Error;
        }
        offset_ += got;
        return got == n ? Fill::Ok : Fill::Short;
      }
      const ssize_t r = refill();
      if (r < 0) return Fill::Error;
      if (r == 0) return Fill::Short;
    }
    const size_t take = std::min(n, buf_.size() - buf_pos_);
    out->append(buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    offset_ += take;
    n -= take;
  }
  return Fill::Ok;
}

namespace {

// The checksum a frame's header must carry: over its length bytes and payload,
// which lie side by side from `length_at`.
uint32_t frame_crc(const char* length_at, uint32_t length) {
  return crc32(std::string_view(length_at, kWalFrameHeaderSize - 4 + size_t{length}));
}

}  // namespace

void WalReader::check_buffered_frames() {
  checked_.clear();
  checked_next_ = 0;
  // Less than half a buffer left: what is left moves to the front and the
  // file fills the rest, so that few frames straddle two reads.
  if (!at_eof_ && buf_.size() - buf_pos_ < kWalReadSize / 2) {
    buf_.erase(0, buf_pos_);
    buf_pos_ = 0;
    const size_t have = buf_.size();
    buf_.resize(kWalReadSize);
    const ssize_t r = read_log(fd_.get(), buf_.data() + have, kWalReadSize - have);
    // A failed read is left for the ordinary road to meet again.
    buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r == 0) at_eof_ = true;
  }
  for (size_t pos = buf_pos_; buf_.size() - pos >= kWalFrameHeaderSize;) {
    const uint32_t length = load_le<uint32_t>(buf_.data() + pos + 4);
    if (length == 0 || length > kWalMaxFrameLength || buf_.size() - pos - kWalFrameHeaderSize < length) break;
    checked_.push_back({pos, length, false});
    pos += kWalFrameHeaderSize + length;
  }
  auto check = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      CheckedFrame& f = checked_[i];
      f.ok = frame_crc(buf_.data() + f.pos + 4, f.length) == load_le<uint32_t>(buf_.data() + f.pos);
    }
  };
  if (checked_.size() >= 256) {
    const PoolHandOver hand_over;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, checked_.size(), 128),
                      hand_over.task([&](const tbb::blocked_range<size_t>& r) { check(r.begin(), r.end()); }));
    hand_over.joined();
  } else {
    check(0, checked_.size());
  }
}

WalFrameRead WalReader::next(std::string* payload) {
  const uint64_t start = offset_;
  if (parallel_checks_) {
    if (checked_next_ == checked_.size()) check_buffered_frames();
    if (checked_next_ < checked_.size()) {
      const CheckedFrame f = checked_[checked_next_++];
      // Invariant: frames are handed out in order, so the next checked one
      // begins where the buffer's unread part does.
      assert(f.pos == buf_pos_);
      payload->assign(buf_.data() + f.pos + kWalFrameHeaderSize, f.length);
      buf_pos_ += kWalFrameHeaderSize + f.length;
      offset_ += kWalFrameHeaderSize + f.length;
      if (!f.ok) return WalFrameRead::Damaged;
      frame_start_ = start;
      frame_end_ = offset_;
      return WalFrameRead::Frame;
    }
  }
  std::string header;
  switch (read_exact(kWalFrameHeaderSize, &header)) {
    case Fill::Ok:
      break;
    case Fill::Short:
      return WalFrameRead::End;
    case Fill::Error:
      return WalFrameRead::Damaged;
  }
  const uint32_t crc = load_le<uint32_t>(header.data());
  const uint32_t length = load_le<uint32_t>(header.data() + 4);
  // A header of zeros begins a spare: the end when nothing but zeros follows.
  if (crc == 0 && length == 0) return rest_is_zero() ? WalFrameRead::End : WalFrameRead::Damaged;
  // Checked before anything is reserved: a damaged length costs nothing.
  // No entry encodes to zero bytes, so an empty frame is damage too.
  if (length == 0 || length > kWalMaxFrameLength) return WalFrameRead::Damaged;
  payload->clear();
  if (read_exact(length, payload) != Fill::Ok) return WalFrameRead::Damaged;
  const uint32_t actual =
      crc32_extend(crc32(std::string_view(header).substr(4, 4)), *payload);
  if (actual != crc) return WalFrameRead::Damaged;
  frame_start_ = start;
  frame_end_ = offset_;
  return WalFrameRead::Frame;
}

ssize_t WalReader::refill() {
  buf_.resize(kWalReadSize);
  const ssize_t r = read_log(fd_.get(), buf_.data(), kWalReadSize);
  buf_.resize(r < 0 ? 0 : static_cast<size_t>(r));
  buf_pos_ = 0;
  if (r < 0) read_failed_ = true;
  return r;
}

bool WalReader::rest_is_zero() {
  for (;;) {
    const std::string_view left(buf_.data() + buf_pos_, buf_.size() - buf_pos_);
    if (left.find_first_not_of('\0') != std::string_view::npos) return false;
    offset_ += left.size();
    const ssize_t r = refill();
    if (r < 0) return false;
    if (r == 0) {
      at_eof_ = true;
      return true;
    }
  }
}

uint64_t WalReader::size_hint() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return 0;
  uint64_t end = static_cast<uint64_t>(st.st_size);
  // Only a spare's worth and a little more is looked at: past that the
  // zeros are not a spare, and the length answers.
  const uint64_t floor = end > 2 * kWalSpareStep ? end - 2 * kWalSpareStep : 0;
  std::string block(size_t{64} << 10, '\0');
  while (end > floor) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), end - floor));
    if (pread_full(fd_.get(), block.data(), n, end - n) != n) return static_cast<uint64_t>(st.st_size);
    const size_t last = std::string_view(block.data(), n).find_last_not_of('\0');
    if (last != std::string_view::npos) return end - n + last + 1;
    end -= n;
  }
  return end == 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

// ---- writer --------------------------------------------------------------------

namespace {

// The source of the zero bytes written ahead of the frames.
constexpr size_t kZeroBlockSize = size_t{64} << 10;
alignas(64) constexpr char kZeroBlock[kZeroBlockSize] = {};

// The error of a write that accepted no byte, among error numbers.
constexpr int kWroteZero = -1;

// Writes `bytes` followed by `zeros` zero bytes at `offset` (in one call when
// the system takes it all), retrying interrupted and partial writes: 0, or the
// error number of the failed write (kWroteZero when it accepted no byte). A
// failure may leave part of it written. Passes the fault hook once.
int try_write_at(int fd, uint64_t offset, std::string_view bytes, uint64_t zeros) {
  const int fault = io_fault_should_fail(IoOp::Write);
  if (fault > 0) return fault;
  const uint64_t total = bytes.size() + zeros;
  uint64_t done = 0;
  std::array<iovec, 32> iov{};
  while (done < total) {
    size_t count = 0;
    uint64_t at = done;
    if (at < bytes.size()) {
      iov[count++] = {const_cast<char*>(bytes.data() + at), bytes.size() - static_cast<size_t>(at)};
      at = bytes.size();
    }
    while (count < iov.size() && at < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeroBlockSize, total - at));
      iov[count++] = {const_cast<char*>(kZeroBlock), n};
      at += n;
    }
    const ssize_t n = fault == kIoFaultWriteZero
                          ? 0
                          : ::pwritev(fd, iov.data(), static_cast<int>(count), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWroteZero;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

[[noreturn]] void throw_write_error(int err) {
  if (err == kWroteZero) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
  throw_os_error(err);
}

// try_write_at, throwing IoError on failure.
void write_at(int fd, uint64_t offset, std::string_view bytes, uint64_t zeros) {
  if (const int err = try_write_at(fd, offset, bytes, zeros)) throw_write_error(err);
}

}  // namespace

void append_wal_frame(std::string& out, std::string_view payload) {
  if (payload.size() > kWalMaxFrameLength) {
    throw IoError(IoErrorKind::InvalidInput,
                  "log entry of " + std::to_string(payload.size()) +
                      " bytes exceeds the log's limit of " + std::to_string(kWalMaxFrameLength) +
                      " bytes per entry; split the write into smaller documents or batches");
  }
  std::string len;
  put_u32(len, static_cast<uint32_t>(payload.size()));
  put_u32(out, crc32_extend(crc32(len), payload));
  out.append(len);
  out.append(payload);
}

WalWriter WalWriter::open(const std::filesystem::path& path, bool request_binary,
                          std::optional<uint64_t> keep_bytes) {
  WalWriter w;
  struct stat st {};
  uint64_t size = 0;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) size = static_cast<uint64_t>(st.st_size);
  // Bytes that no reader can use: an unreadable tail behind the frames replay
  // applied, or a file too short to hold a header or a frame.
  std::optional<uint64_t> cut;
  if (exists && keep_bytes && *keep_bytes < size) cut = *keep_bytes;
  if (exists && size > 0 && size < kWalHeaderSize) cut = 0;
  if (cut && *cut < kWalHeaderSize) cut = 0;  // nothing usable before the first frame
  if (cut) {
    const UniqueFd fd = open_fd(path, O_WRONLY);
    if (const int err = cut_log(fd.get(), *cut)) throw_os_error(err);
    sync_file_data(fd.get());
    size = *cut;
  }

  if (exists && size > 0) {
    w.binary_ = read_wal_magic(path);
    w.fd_ = open_fd(path, O_WRONLY);
    w.size_ = w.file_size_ = size;
    return w;
  }
  w.fd_ = open_fd(path, O_WRONLY | O_CREAT, 0644);
  w.binary_ = request_binary;
  std::string header(request_binary ? kWalMagicBinary : kWalMagicJson);
  put_u32(header, kWalVersion);
  write_at(w.fd_.get(), 0, header, 0);  // on a throw the writer's destructor closes the file
  w.size_ = w.file_size_ = header.size();
  // The header on disk before the log's entry: a new log whose header is
  // lost would be unreadable, and every entry synced after it with it.
  sync_file_data(w.fd_.get(), IoOp::NewLogSync);
  // A newly created file's directory entry must reach the disk too, or the
  // log can vanish with the entries synced into it.
  if (!exists) sync_parent_directory(path);
  return w;
}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    pending_.clear();
    close_file();
    fd_ = std::move(other.fd_);
    binary_ = other.binary_;
    size_ = other.size_;
    file_size_ = other.file_size_;
    pending_ = std::move(other.pending_);
    hold_depth_ = other.hold_depth_;
    renew_from_ = other.renew_from_;
  }
  return *this;
}

WalWriter::~WalWriter() { close_file(); }

void WalWriter::close_file() noexcept {
  if (!fd_) return;
  try {
    write_pending();
  } catch (const IoError&) {
    // Nothing acknowledged waits here: every append wrote its frame out.
  }
  // The spare goes, and with it whatever a failed write left past the
  // frames. Not synced: a spare that outlives a crash reads as the end.
  if (file_size_ > size_) (void)cut_log(fd_.get(), size_);
  fd_ = UniqueFd();
}

void WalWriter::write_at_end(std::string_view bytes) {
  const uint64_t end = size_ + bytes.size();
  uint64_t zeros = 0;
  if (end > file_size_ && bytes.size() < kWalSpareStep && end >= renew_from_) {
    // A new spare, written with the bytes so that the sync that makes them
    // durable makes it durable too: the writes after it overwrite synced
    // zeros up to its end.
    constexpr uint64_t kPage = 4096;
    zeros = (end + kPage - 1) / kPage * kPage + kWalSpareStep - end;
  }
  int err = try_write_at(fd_.get(), size_, bytes, zeros);
  if (err != 0) {
    // Part of the zeros may have reached the file.
    file_size_ = std::max(file_size_, end + zeros);
    // The spare only spares later syncs a change of the file's length: when
    // the disk, or a limit on the file's size, has no room for it, the bytes
    // go alone, and only their own failure is one.
    if (zeros > 0 && (err == ENOSPC || err == EFBIG || err == EDQUOT)) {
      zeros = 0;
      renew_from_ = end + kWalSpareStep;
      err = try_write_at(fd_.get(), size_, bytes, 0);
      // The zeros that fit would hold the room the next writes need.
      if (err == 0 && cut_log(fd_.get(), end) == 0) file_size_ = end;
    }
    if (err != 0) throw_write_error(err);
  }
  size_ = end;
  file_size_ = std::max(file_size_, end + zeros);
}

void WalWriter::write_pending() {
  if (pending_.empty()) return;
  try {
    write_at_end(pending_);
  } catch (...) {
    // Part of it may be in the file: the sink is poisoned, nothing retries.
    pending_.clear();
    throw;
  }
  pending_.clear();  // keeps the capacity for the next frame
}

bool WalWriter::truncate_to(uint64_t length) noexcept {
  pending_.clear();
  if (!fd_ || length > size_) return false;
  if (cut_log(fd_.get(), length) != 0) return false;
  size_ = file_size_ = length;
  return true;
}

void WalWriter::append_payload(std::string_view payload) {
  append_wal_frame(pending_, payload);
  if (hold_depth_ == 0 || pending_.size() >= kWalHeldWriteBytes) write_pending();
}

void WalWriter::append_batch(std::span<const WalEntry> entries) {
  std::string frames;
  std::string payload;
  for (const WalEntry& e : entries) {
    payload.clear();
    encode_wal_entry(payload, e, binary_);
    append_wal_frame(frames, payload);
  }
  pending_.append(frames);
  if (hold_depth_ == 0 || pending_.size() >= kWalHeldWriteBytes) write_pending();
}

void WalWriter::drop_held() noexcept {
  pending_.clear();
  if (hold_depth_ > 0) --hold_depth_;
}

void WalWriter::release_writes() {
  if (hold_depth_ == 0 || --hold_depth_ > 0) return;
  write_pending();
  // The buffer of a long batch is not kept for the single appends that follow.
  if (pending_.capacity() > kWalBufferSize) std::string().swap(pending_);
}

void WalWriter::sync() {
  write_pending();
  sync_file_data(fd_.get());
}

// ---- the engine's sink ---------------------------------------------------------

FileWalSink::FileWalSink(WalWriter writer, std::unique_ptr<WalSyncPolicy> policy)
    : writer_(std::move(writer)), policy_(std::move(policy)) {}

namespace {

// A sync that failed may have written any part of what it was given.
constexpr char kSyncOutcomeUnknown[] =
    "; whether the disk kept the write is unknown (the next open keeps what it kept)";

}  // namespace

void FileWalSink::check_usable() const {
  if (poisoned_) {
    throw Panic("quvelon: WAL write failed — disk error: an earlier write or sync of the log "
                "failed, so its state is unknown");
  }
  policy_->check_writable();
}

void FileWalSink::fail_from(uint64_t start) noexcept {
  // A failed cut leaves the frame behind; the poison still keeps anything
  // from being acknowledged after it.
  (void)writer_.truncate_to(start);
  poisoned_ = true;
  policy_->on_failure();
}

void FileWalSink::commit_scratch() {
  const uint64_t start = writer_.size();
  try {
    writer_.append_payload(scratch_);
  } catch (const IoError& e) {
    if (e.kind() == IoErrorKind::InvalidInput) throw;  // refused before any byte was written
    fail_from(start);
    throw Panic(std::string("quvelon: WAL write failed — disk error: ") + e.what());
  }
  sync_unless_bulk(start);
}

void FileWalSink::sync_unless_bulk(uint64_t start) {
  if (policy_->defer_sync()) return;
  try {
    writer_.sync();
  } catch (const IoError& e) {
    fail_from(start);
    throw Panic(std::string("quvelon: WAL fsync failed — disk error: ") + e.what() + kSyncOutcomeUnknown);
  }
}

void FileWalSink::append_put(std::string_view slug, std::string_view payload) {
  check_usable();
  scratch_.clear();
  encode_wal_put(scratch_, writer_.binary(), slug, payload);
  commit_scratch();
}

void FileWalSink::append_remove(std::string_view slug) {
  check_usable();
  scratch_.clear();
  encode_wal_remove(scratch_, writer_.binary(), slug);
  commit_scratch();
}

void FileWalSink::append_link(std::string_view from, std::string_view to,
                              std::string_view edge_type) {
  check_usable();
  scratch_.clear();
  encode_wal_edge(scratch_, writer_.binary(), WalEntryKind::Link, from, to, edge_type);
  commit_scratch();
}

void FileWalSink::append_link_meta(std::string_view from, std::string_view to,
                                   std::string_view edge_type, std::string_view meta) {
  check_usable();
  scratch_.clear();
  encode_wal_link_meta(scratch_, writer_.binary(), from, to, edge_type, meta);
  commit_scratch();
}

void FileWalSink::append_unlink(std::string_view from, std::string_view to,
                                std::string_view edge_type) {
  check_usable();
  scratch_.clear();
  encode_wal_edge(scratch_, writer_.binary(), WalEntryKind::Unlink, from, to, edge_type);
  commit_scratch();
}

void FileWalSink::append_unlink_where(std::string_view from, std::string_view to,
                                      std::string_view edge_type, std::string_view props) {
  check_usable();
  scratch_.clear();
  encode_wal_unlink_where(scratch_, writer_.binary(), from, to, edge_type, props);
  commit_scratch();
}

void FileWalSink::append_update_edge(std::string_view from, std::string_view to,
                                     std::string_view edge_type, std::string_view props,
                                     std::string_view sets) {
  check_usable();
  scratch_.clear();
  encode_wal_update_edge(scratch_, writer_.binary(), from, to, edge_type, props, sets);
  commit_scratch();
}

void FileWalSink::append_put_vector(std::string_view slug, std::string_view field,
                                    std::span<const float> data) {
  check_usable();
  scratch_.clear();
  encode_wal_put_vector(scratch_, writer_.binary(), slug, field, data);
  commit_scratch();
}

// The statement entries are rare and small: they go through the record.
void FileWalSink::append_txn_begin() { append(wal::TxnBegin{}); }
void FileWalSink::append_txn_end() { append(wal::TxnEnd{}); }

void FileWalSink::append_create_table(std::string_view collection, std::string_view schema_json) {
  append(wal::CreateTable{std::string(collection), std::string(schema_json)});
}

void FileWalSink::append_drop_table(std::string_view collection) {
  append(wal::DropTable{std::string(collection)});
}

void FileWalSink::append_create_index(std::string_view collection, std::string_view method,
                                      std::span<const std::string> fields) {
  append(wal::CreateIndex{std::string(collection), std::string(method),
                          std::vector<std::string>(fields.begin(), fields.end())});
}

void FileWalSink::append_drop_index(std::string_view collection, std::string_view method,
                                    std::string_view field) {
  append(wal::DropIndex{std::string(collection), std::string(method), std::string(field)});
}

void FileWalSink::append_alter_table(std::string_view collection, std::string_view op_json) {
  append(wal::AlterTable{std::string(collection), std::string(op_json)});
}

void FileWalSink::append_update(std::string_view steps_json, std::string_view updates_json,
                                int64_t now_ms) {
  append(wal::Update{std::string(steps_json), std::string(updates_json), now_ms});
}

void FileWalSink::append(const WalEntry& entry) {
  check_usable();
  scratch_.clear();
  encode_wal_entry(scratch_, entry, writer_.binary());
  commit_scratch();
}

void FileWalSink::append_batch(std::span<const WalEntry> entries, std::string_view failure_text) {
  check_usable();
  const uint64_t start = writer_.size();
  try {
    writer_.append_batch(entries);
  } catch (const IoError& e) {
    if (e.kind() == IoErrorKind::InvalidInput) throw;  // refused before any byte was written
    fail_from(start);
    throw Panic(std::string(failure_text) + ": " + e.what());
  }
  sync_unless_bulk(start);
}

void FileWalSink::hold_writes() noexcept { writer_.hold_writes(); }

void FileWalSink::release_writes() {
  bool refused = poisoned_;
  if (!refused) {
    try {
      policy_->check_writable();
    } catch (...) {
      refused = true;
    }
  }
  if (refused) {
    // Nothing gathered was acknowledged, and nothing may follow a failure.
    writer_.drop_held();
    return;
  }
  const uint64_t start = writer_.size();
  try {
    writer_.release_writes();
  } catch (const IoError& e) {
    fail_from(start);
    throw Panic(std::string("quvelon: WAL write failed — disk error: ") + e.what());
  }
}

void FileWalSink::sync() {
  check_usable();
  try {
    writer_.sync();
  } catch (const IoError& e) {
    // The frames stay: the engine's batch call that this sync closes takes
    // them back itself, while a bulk scope or a COMMIT keeps them as
    // applied. The poison keeps anything more from being written behind them.
    fail_from(writer_.size());
    throw Panic(std::string("quvelon: WAL fsync failed — disk error: ") + e.what() + kSyncOutcomeUnknown);
  }
}

void FileWalSink::take_back(uint64_t mark) noexcept {
  // Frames gathered at the mark that a failure dropped unwritten end the
  // file before it.
  (void)writer_.truncate_to(std::min(mark, writer_.size()));
}

std::optional<uint64_t> wal_log_size(const WalSink* sink, const std::filesystem::path& path) {
  // The file's own length counts the spare, which holds nothing.
  if (const auto* file = dynamic_cast<const FileWalSink*>(sink)) return file->log_size();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace quvelon
