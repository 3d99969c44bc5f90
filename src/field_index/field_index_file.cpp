/*
 * Packs in-memory indexes into files and answers the same lookups from the packed bytes. Writing
 * goes from a `BtreeIndex` through encode_field_index_file to a file named after its collection
 * hash and field. Opening reverses this: the name is parsed, the bytes are read and the entry
 * table is checked, and then bound_search finds keys by binary search over the table. That search
 * needs entries in ascending key order, which the writer gets by walking the index's sorted map.
 */
#include "field_index/field_index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "util/chars.h"
#include "util/durable_file.h"
#include "field_index/field_index_file_format.h"
#include "util/coding.h"
#include "util/io_error.h"
#include "util/utf8.h"

namespace quvelon {

namespace ff = field_index_file_format;

BtreeKey field_key_from_typed(std::string_view b) {
  if (b.empty()) return BtreeKey::null();
  switch (static_cast<uint8_t>(b[0])) {
    case 1:
      return BtreeKey::boolean(b.size() >= 2 && b[1] != 0);
    case 2:
      // A number takes nine bytes: the tag and eight for the double.
      if (b.size() < 9) return BtreeKey::null();
      return BtreeKey::number(std::bit_cast<double>(load_le<uint64_t>(b.data() + 1)));
    case 3:
      return BtreeKey::str(utf8_lossy(b.substr(1)));
    default:
      return BtreeKey::null();
  }
}

// Writes the tag and the value but no length, so the reader must be given the exact span. The
// string "ab" becomes the bytes 3, 'a', 'b'; true becomes 1, 1.
std::string encode_field_key(const BtreeKey& key) {
  std::string out;
  switch (key.kind()) {
    case BtreeKey::Kind::Null:
      put_u8(out, 0);
      break;
    case BtreeKey::Kind::Bool:
      put_u8(out, 1);
      put_u8(out, std::get<bool>(key.v) ? 1 : 0);
      break;
    case BtreeKey::Kind::Number:
      put_u8(out, 2);
      put_f64(out, std::get<double>(key.v));
      break;
    case BtreeKey::Kind::Str:
      put_u8(out, 3);
      out += std::get<std::string>(key.v);
      break;
  }
  return out;
}

std::optional<FieldIndexFile> FieldIndexFile::from_bytes(std::string bytes) {
  // At least 16 bytes are needed before the count at offset 8 can be loaded and the header size
  // subtracted without wrapping.
  if (bytes.size() <= 15 || std::string_view(bytes).substr(0, 8) != ff::kMagic) return std::nullopt;
  const uint64_t count = load_le<uint64_t>(bytes.data() + 8);
  const uint64_t room = bytes.size() - ff::kHeaderSize;
  // Dividing the room avoids the overflow that multiplying an arbitrary count could cause. A
  // 100-byte file has 84 bytes after the header, so a count above 3 is refused.
  if (count > room / ff::kEntrySize) return std::nullopt;
  // Every key and id list must lie inside the file; checked once here so
  // that lookups can follow the table directly.
  for (uint64_t i = 0; i < count; ++i) {
    const char* e = bytes.data() + ff::kHeaderSize + ff::kEntrySize * i;
    const uint64_t key_off = load_le<uint64_t>(e);
    const uint32_t key_len = load_le<uint32_t>(e + 8);
    const uint64_t ids_off = load_le<uint64_t>(e + 12);
    const uint32_t ids = load_le<uint32_t>(e + 20);
    // The offset is tested first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow and pass. The id test below works the same way, in units of 8 bytes.
    if (key_off > bytes.size() || bytes.size() - key_off < key_len) return std::nullopt;
    if (ids_off > bytes.size() || (bytes.size() - ids_off) / 8 < ids) return std::nullopt;
  }
  return FieldIndexFile(std::move(bytes), count);
}

std::optional<FieldIndexFile> FieldIndexFile::open_bytes(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_size <= 15) return std::nullopt;
  return from_bytes(read_whole_file(path));
}

BtreeKey FieldIndexFile::key_at(uint64_t i) const {
  // Entry 2 starts at byte 16 + 24 * 2 = 64. The index is not checked, so the caller must keep it
  // below the entry count.
  const char* e = bytes_.data() + ff::kHeaderSize + ff::kEntrySize * i;
  return field_key_from_typed(std::string_view(bytes_).substr(load_le<uint64_t>(e), load_le<uint32_t>(e + 8)));
}

std::vector<uint64_t> FieldIndexFile::read_ids(uint64_t offset, uint32_t count) const {
  std::vector<uint64_t> out;
  // Callers may pass an offset and count that do not come from the table, so the range is tested
  // again; one that does not fit gives an empty list.
  if (offset > bytes_.size() || (bytes_.size() - offset) / 8 < count) return out;
  out.reserve(count);
  for (uint32_t j = 0; j < count; ++j) out.push_back(load_le<uint64_t>(bytes_.data() + offset + 8 * j));
  return out;
}

std::vector<uint64_t> FieldIndexFile::ids_at(uint64_t i) const {
  const char* e = bytes_.data() + ff::kHeaderSize + ff::kEntrySize * i;
  return read_ids(load_le<uint64_t>(e + 12), load_le<uint32_t>(e + 20));
}

// Keeps entries before `lo` less than the key and entries from `hi` on greater. With keys 10, 20,
// 30 and a search for 25, the probe at 1 moves `lo` to 2, the probe at 2 moves `hi` to 2, and the
// result is (false, 2). Each probe decodes a key.
std::pair<bool, uint64_t> FieldIndexFile::bound_search(const BtreeKey& key) const {
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const BtreeKey k = key_at(mid);
    if (btree_key_less(k, key)) lo = mid + 1;
    else if (btree_key_less(key, k)) hi = mid;
    else return {true, mid};
  }
  return {false, lo};
}

std::optional<std::vector<uint64_t>> FieldIndexFile::eq_ids(const BtreeKey& key) const {
  const auto [found, i] = bound_search(key);
  if (!found) return std::nullopt;
  return ids_at(i);
}

std::vector<uint64_t> FieldIndexFile::range_ids(const KeyBound& lower, const KeyBound& upper) const {
  uint64_t start = 0, end = count_;
  if (lower.kind != KeyBound::Kind::Unbounded) {
    const auto [found, i] = bound_search(lower.key);
    // With keys 10, 20, 30, excluding 20 starts at 2. Excluding 15 finds no equal entry, and index
    // 1 is already the first greater one, so nothing is skipped.
    start = (lower.kind == KeyBound::Kind::Excluded && found) ? i + 1 : i;
  }
  if (upper.kind != KeyBound::Kind::Unbounded) {
    const auto [found, i] = bound_search(upper.key);
    end = (upper.kind == KeyBound::Kind::Included && found) ? i + 1 : i;
  }
  std::vector<uint64_t> out;
  // An inverted range runs no step: from 30 to 10, both included, `start` is 2 and `end` is 1.
  for (uint64_t i = start; i < end; ++i) {
    const std::vector<uint64_t> ids = ids_at(i);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> FieldIndexFile::all_ids_ordered(
    bool descending) const {
  std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> out;
  out.reserve(count_);
  for (uint64_t j = 0; j < count_; ++j) {
    const uint64_t i = descending ? count_ - 1 - j : j;
    out.emplace_back(key_at(i), ids_at(i));
  }
  return out;
}

std::string encode_field_index_file(const BtreeIndex& index) {
  const uint64_t n = index.entries.size();
  // Offsets are absolute and the table comes before the keys, so the table's size must be known
  // before any key's place can be recorded.
  const uint64_t table_end = ff::kHeaderSize + ff::kEntrySize * n;
  std::string keys;
  std::vector<std::pair<uint64_t, uint32_t>> key_spans;
  for (const auto& [key, ids] : index.entries) {
    const std::string k = encode_field_key(key);
    if (k.size() > UINT32_MAX || ids.size() > UINT32_MAX)
      throw IoError(IoErrorKind::InvalidInput, "a field index value longer than 4 GiB, or held by more than 4294967295 nodes, cannot be stored in its index file");
    // The span is taken before the key is appended, while the length of `keys` is still this key's
    // start.
    key_spans.emplace_back(table_end + keys.size(), static_cast<uint32_t>(k.size()));
    keys += k;
  }
  // Rounds up to a multiple of 8: one entry ends the table at 40, a 9-byte key ends at 49, and the
  // ids start at 56.
  const uint64_t ids_start = (table_end + keys.size() + 7) / 8 * 8;
  std::string out;
  out.append(ff::kMagic);
  put_u64(out, n);
  uint64_t at = ids_start;
  size_t i = 0;
  // The same map order as the first pass, so `key_spans[i]` belongs to this key. The id lists
  // below must be written in this order too, since `at` adds up their sizes.
  for (const auto& [key, ids] : index.entries) {
    put_u64(out, key_spans[i].first);
    put_u32(out, key_spans[i].second);
    put_u64(out, at);
    put_u32(out, static_cast<uint32_t>(ids.size()));
    at += 8 * ids.size();
    ++i;
  }
  out += keys;
  out.append(ids_start - out.size(), '\0');
  for (const auto& [key, ids] : index.entries)
    for (const uint64_t id : ids) put_u64(out, id);
  return out;
}

std::string field_index_file_name(uint64_t collection_hash, std::string_view field) {
  std::string name(ff::kPrefix);
  name += std::to_string(collection_hash);
  name += '_';
  // Hex digits contain no underscore or path separator, so any field name fits in a file name.
  // Hash 7 and field "ab" give fieldidx_7_6162.bin.
  append_hex(name, field);
  name += ff::kSuffix;
  return name;
}

std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name) {
  // Prefix and suffix take 13 characters together, so the length computed for `mid` cannot wrap.
  if (name.size() <= 12 || !utf8_valid(name) || !name.starts_with(ff::kPrefix) || !name.ends_with(ff::kSuffix))
    return std::nullopt;
  std::string_view mid = name.substr(ff::kPrefix.size(), name.size() - ff::kPrefix.size() - ff::kSuffix.size());
  const size_t us = mid.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view num = mid.substr(0, us);
  std::string_view hex = mid.substr(us + 1);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  uint64_t hash = 0;
  for (const char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a final digit 5 gives the
    // largest uint64 and passes, while 6 is refused.
    if (hash > (UINT64_MAX - d) / 10) return std::nullopt;
    hash = hash * 10 + d;
  }
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string field;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    field.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!utf8_valid(field)) return std::nullopt;
  return std::make_pair(hash, std::move(field));
}

std::vector<std::pair<std::string, std::string>> field_index_file_images(
    const FieldIndexMap& indexes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [pair, index] : indexes) {
    // Each list as the index holds it, in its collection's order: the topology
    // files written beside it keep that order too, so ties of an ORDER BY
    // answered from the file come as the sort of the documents gives them
    // (pipeline/index_order.h).
    out.emplace_back(field_index_file_name(pair.first, pair.second), encode_field_index_file(index));
  }
  return out;
}

void write_field_index_files(const FieldIndexMap& indexes, const std::filesystem::path& dir) {
  for (const auto& [name, bytes] : field_index_file_images(indexes)) {
    const std::filesystem::path target = dir / name;
    std::filesystem::path tmp = target;
    // The temporary name ends in .bin.tmp, which parse_field_index_file_name rejects, so a
    // leftover one is not opened as an index.
    tmp.replace_extension("bin.tmp");
    replace_file_durably(target, tmp, {bytes});
  }
}

std::vector<OpenedFieldIndexFile> open_field_index_files(const std::filesystem::path& dir) {
  std::vector<OpenedFieldIndexFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return out;
  // The error-code form of increment does not throw; if the listing fails midway, the files
  // gathered so far are returned.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto parsed = parse_field_index_file_name(name);
    if (!parsed) continue;
    auto file = FieldIndexFile::open_bytes(it->path());
    if (!file) continue;
    out.push_back({parsed->first, std::move(parsed->second), std::move(*file)});
  }
  return out;
}

}  // namespace quvelon
