/*
 * Serves byte ranges of a remote object through a block cache held in RAM, with an optional second
 * level of files on disk. RemotePayloads::read takes the lock, checks the range and asks
 * BlockCache::read, which walks the range block by block: RAM first, then the block's file, then a
 * call back into RemotePayloads::fetch. Blocks pushed out of RAM are spilled to the disk level
 * when there is one, and both levels pick victims by the same use counter. BlockCache does no
 * locking itself, so it relies on its caller's mutex. A bad or missing block file is just a miss,
 * while a failed fetch reaches the caller as an IoError.
 */
#include "engine/remote/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <system_error>

#include "util/chars.h"
#include "util/io_error.h"
#include "engine/remote/remote.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/durable_file.h"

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
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and the name is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string hex(std::string_view bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

// The directory of `identity`'s block files, made with mode 0700 when new.
fs::path make_spill_dir(const std::string& cache_dir, std::string_view identity) {
  const fs::path parent = fs::path(cache_dir) / kSpillDirName;
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The last !ec keeps an error that is_directory itself reports; only a clean "no" becomes
  // not_a_directory.
  if (!ec && !fs::is_directory(parent, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  // Half the digest names the directory; the whole of it is checked in each file.
  const fs::path dir = parent / hex(identity.substr(0, kIdentitySize / 2));
  // EEXIST is fine, as an earlier run with the same identity leaves its directory behind; the
  // check below refuses a plain file of that name.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw IoError("creating cache dir: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace

// Hashes the object's URL together with the serialized manifest, so a change in either gives
// another directory and other file headers, and blocks of one generation are not served for
// another. Changing this input makes existing block files unusable.
std::string cache_identity(const S3Client& client, const ObjectPath& payloads, const Manifest& manifest) {
  std::string input = "quvelon payload block cache\n";
  input += client.url_of(payloads);
  input.push_back('\n');
  serialize_manifest(input, manifest);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != kIdentitySize)
    throw IoError("creating cache dir: cannot compute the cache identity");
  return std::string(reinterpret_cast<const char*>(digest), kIdentitySize);
}

// Answers 0 when the manifest lists no such segment; RemotePayloads::read then refuses every read
// of nonzero length as out of range.
uint64_t manifest_payload_size(const Manifest& manifest) {
  for (const Segment& s : manifest.segments)
    if (s.name == "payloads.bin") return s.size;
  return 0;
}

// Needs spill_dir_ to be set, which the callers check first. The name must stay one that
// block_id_of parses back to the same id, or files would not be adopted on the next open.
fs::path BlockCache::block_file(uint64_t id) const { return *spill_dir_ / (std::to_string(id) + ".blk"); }

// An id without a record counts as 0, older than any stamped one, so it is the first to be
// evicted.
uint64_t BlockCache::last_use_of(uint64_t id) const {
  auto it = last_use_.find(id);
  return it == last_use_.end() ? 0 : it->second;
}

// Replaces the old size when the id is already known, so disk_used_ counts a block once: a second
// spill rewrites the same file, and names such as "7.blk" and "+7.blk" give the same id.
void BlockCache::record_disk(uint64_t id, uint32_t size) {
  auto [it, inserted] = disk_blocks_.try_emplace(id, size);
  if (!inserted) {
    disk_used_ -= it->second;
    it->second = size;
  }
  disk_used_ += size;
}

// Takes over files left by earlier runs by name and size only; their contents are checked when
// read_block_file opens them. Errors end or skip the scan without failing the open. Leftover
// temporary files end in ".tmp" and so are passed over.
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
    // No block file is longer than a whole block and its header.
    if (size_ec || size > kBlockSize + kBlockFileHeader) continue;
    record_disk(*id, static_cast<uint32_t>(size));
    // Files get ticks in directory order, which says nothing of their real age; it only ranks them
    // below blocks read from now on.
    last_use_[*id] = ++tick_;
  }
}

// Returns the block's bytes without the header, or nothing if any check fails, so that the caller
// fetches the block instead. `expect` is the block's length by the object's size, shorter than
// kBlockSize for a last partial block.
std::optional<std::string> BlockCache::read_block_file(uint64_t id, uint64_t expect) const {
  const fs::path p = block_file(id);
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  const uint64_t file_size = kBlockFileHeader + expect;
  struct stat st {};
  // The exact size is required before the buffer is filled, which also keeps the header cuts below
  // within the file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != file_size) {
    return std::nullopt;
  }
  std::string file(static_cast<size_t>(file_size), '\0');
  size_t done = 0;
  try {
    done = read_full(fd.get(), file.data(), file.size());
  } catch (const IoError&) {
    return std::nullopt;
  }
  if (done != file.size()) return std::nullopt;
  const std::string_view v(file);
  size_t at = 0;
  // Cuts the header's fields in turn, so the calls must follow the order in which spill writes
  // them: magic, identity, id, length, checksum. What remains after them is the block itself.
  auto take = [&](size_t n) {
    const std::string_view part = v.substr(at, n);
    at += n;
    return part;
  };
  if (take(kBlockFileMagic.size()) != kBlockFileMagic || take(kIdentitySize) != identity_) return std::nullopt;
  const uint64_t file_id = load_le<uint64_t>(take(8).data());
  const uint32_t length = load_le<uint32_t>(take(4).data());
  const uint32_t crc = load_le<uint32_t>(take(4).data());
  if (file_id != id || length != expect || crc != crc32(v.substr(at))) return std::nullopt;
  return file.substr(at);
}

// Writes a block that is leaving RAM to its file, first dropping older files to make room. Failure
// is not reported, since the block can be fetched again.
void BlockCache::spill(uint64_t id, const std::string& bytes) {
  const uint64_t len = bytes.size();
  while (disk_used_ + len > disk_budget_ && !disk_blocks_.empty()) {
    // The least recently used file whose block is not held in RAM; the first
    // one met wins a tie.
    std::optional<uint64_t> candidate;
    uint64_t best = 0;
    for (const auto& [cid, size] : disk_blocks_) {
      if (ram_blocks_.contains(cid)) continue;
      const uint64_t t = last_use_of(cid);
      if (!candidate || t < best) {
        candidate = cid;
        best = t;
      }
    }
    // Every file left belongs to a block also held in RAM, so there is nothing to drop and the
    // loop must stop here.
    if (!candidate) break;
    (void)::unlink(block_file(*candidate).c_str());
    auto it = disk_blocks_.find(*candidate);
    disk_used_ -= it->second;
    disk_blocks_.erase(it);
    last_use_.erase(*candidate);
  }
  std::string header(kBlockFileMagic);
  header += identity_;
  put_u64(header, id);
  put_u32(header, static_cast<uint32_t>(len));
  put_u32(header, crc32(bytes));
  const fs::path final_path = block_file(id);
  // Another process with the same cache may spill the same block at once:
  // each writes its own temporary file, and the renames are atomic.
  const fs::path tmp = final_path.string() + "." + std::to_string(::getpid()) + ".tmp";
  (void)::unlink(tmp.c_str());
  bool ok = true;
  try {
    // O_EXCL demands a new file, which is why a leftover of the same name is unlinked first.
    UniqueFd fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    write_all_unhooked(fd.get(), header);
    write_all_unhooked(fd.get(), bytes);
    fd.close();
  } catch (const IoError&) {
    ok = false;
  }
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    (void)::unlink(tmp.c_str());
    return;  // the block simply leaves the cache
  }
  // Recorded only after the rename, with the header counted in, the same measure adopt_spill_files
  // takes from the file size.
  record_disk(id, static_cast<uint32_t>(header.size() + len));
}

// Evicts least recently used blocks until the new one fits, then adds it. A block larger than the
// whole budget still goes in once RAM is empty, because read looks it up right afterwards. The id
// must not be in RAM already, or ram_used_ would count it twice.
void BlockCache::insert(uint64_t id, std::string bytes) {
  const uint64_t n = bytes.size();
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
    ram_blocks_.erase(victim);
    ram_used_ -= vbytes.size();
    if (spill_dir_) spill(vid, vbytes);
  }
  ram_used_ += n;
  ram_blocks_.insert_or_assign(id, std::move(bytes));
}

// Cuts the range at the object's end and gathers it block by block. Returns nothing when the
// offset is at or past the end or a fetch fails; blocks loaded before the failure stay cached.
std::optional<std::string> BlockCache::read(uint64_t offset, uint64_t length, uint64_t object_size,
                                            BlockFetcher& fetcher) {
  if (offset >= object_size) return std::nullopt;
  uint64_t remaining = std::min(length, object_size - offset);
  std::string out;
  out.reserve(static_cast<size_t>(std::min(remaining, kReserveCap)));
  uint64_t pos = offset;
  while (remaining > 0) {
    const uint64_t id = pos >> kBlockBits;
    const uint64_t in_off = pos & (kBlockSize - 1);
    // A read of 30 bytes starting 10 before a block's end takes 10 here, then starts the next
    // block at in_off 0 for the other 20, if that block holds them.
    const uint64_t chunk = std::min(remaining, kBlockSize - in_off);
    // Stamped before the lookup, so if insert has to spill a victim, this block's own file ranks
    // as the most recently used.
    last_use_[id] = ++tick_;

    const std::string* block = nullptr;
    if (auto it = ram_blocks_.find(id); it != ram_blocks_.end()) {
      if (it->second.empty()) return out;
      block = &it->second;
    } else {
      const uint64_t start = id << kBlockBits;
      const uint64_t end = std::min(object_size, start + kBlockSize);
      std::optional<std::string> bytes;
      if (spill_dir_ && disk_blocks_.contains(id)) bytes = read_block_file(id, end - start);
      if (!bytes) {
        bytes = fetcher.fetch(start, end);
        // Only whole blocks are kept: a shorter answer would make every
        // later read of the block come back cut.
        if (!bytes || bytes->size() != end - start) return std::nullopt;
      }
      insert(id, std::move(*bytes));
      block = &ram_blocks_.find(id)->second;  // the new block is never its own victim
    }
    // Without this, the unsigned subtraction below could wrap, or give 0 and loop forever.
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
  // Held through the fetch as well, so reads run one at a time, and fetch must not lock this mutex
  // again. It guards the cache, last_error_, failure_ and poisoned_.
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [&](IoErrorKind kind, const std::string& why) {
    const std::string text = "reading payloads.bin: bytes " + std::to_string(offset) + " to " +
                             std::to_string(offset + length) + ": " + why;
    // Only the first failure is kept; later ones are still thrown with their own text.
    if (!failure_) failure_ = text;
    return IoError(kind, text);
  };
  if (poisoned_) throw fail(IoErrorKind::Other, "an earlier read failed midway through the cache");
  // Comparing by subtraction avoids overflow in offset + length, and the first test keeps the
  // subtraction from wrapping. With an object of 100 bytes, offset 90 allows length 10 but not 11.
  if (offset > object_size_ || object_size_ - offset < length)
    throw fail(IoErrorKind::InvalidData, "outside the object's " + std::to_string(object_size_) + " bytes (manifest)");
  std::optional<std::string> bytes;
  // Cleared so that the reason reported below comes from this read and not an earlier one.
  last_error_.clear();
  try {
    bytes = cache_.read(offset, length, object_size_, *this);
  } catch (...) {
    // The cache may be half-changed: no later read trusts it.
    poisoned_ = true;
    throw;
  }
  if (!bytes || bytes->size() != length)
    throw fail(IoErrorKind::Other, last_error_.empty() ? std::string("the store's answer was cut short") : last_error_);
  return bytes;
}

// Gets the bytes from `start` up to but not including `end`. On failure it leaves the reason in
// last_error_ and returns nothing, which read turns into the exception.
std::optional<std::string> RemotePayloads::fetch(uint64_t start, uint64_t end) {
  GetResult r = runtime_->get(*store_, path_, std::make_pair(start, end));
  if (r.status != GetResult::Status::Ok) {
    last_error_ = std::move(r.error);
    return std::nullopt;
  }
  // The manifest and the object must describe the same bytes: an answer
  // from an object of another size is another generation of the database.
  if (r.object_size && *r.object_size != object_size_) {
    last_error_ = "the object holds " + std::to_string(*r.object_size) + " bytes where the manifest lists " +
                  std::to_string(object_size_);
    return std::nullopt;
  }
  if (r.first_byte != start || r.body.size() != end - start) {
    last_error_ = "the store answered the range " + std::to_string(start) + "-" + std::to_string(end - 1) +
                  " with " + std::to_string(r.body.size()) + " bytes from byte " + std::to_string(r.first_byte);
    return std::nullopt;
  }
  return std::move(r.body);
}

std::unique_ptr<RemotePayloads> open_remote_payloads(std::shared_ptr<const S3Client> store,
                                                     std::string_view prefix, const Manifest& manifest,
                                                     uint64_t cache_budget_bytes,
                                                     const std::optional<std::string>& cache_dir) {
  ObjectPath path = remote_object_path(prefix, "payloads.bin");
  const uint64_t object_size = manifest_payload_size(manifest);
  std::unique_ptr<Runtime> runtime = Runtime::create();
  // Without a directory the whole budget goes to RAM. With one, RAM gets the fixed
  // kRamBudgetWithDisk and the caller's budget applies to the disk level.
  if (!cache_dir) {
    BlockCache cache(cache_budget_bytes, 0, std::nullopt);
    return std::unique_ptr<RemotePayloads>(new RemotePayloads(
        std::move(runtime), std::move(path), std::move(store), object_size, std::move(cache)));
  }
  // Computed while `store` and `path` are still intact; both are moved away below.
  std::string identity = cache_identity(*store, path, manifest);
  const fs::path spill = make_spill_dir(*cache_dir, identity);
  BlockCache cache(kRamBudgetWithDisk, cache_budget_bytes, spill, std::move(identity));
  cache.adopt_spill_files();
  return std::unique_ptr<RemotePayloads>(new RemotePayloads(
      std::move(runtime), std::move(path), std::move(store), object_size, std::move(cache)));
}

}  // namespace quvelon
