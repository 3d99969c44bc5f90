// Field index files: one btree field index packed into a read-only file that
// lookups search in place (layout: field_index/field_index_file_format.h).
//
// Writer entry points for compaction:
//   field_index_file_images(indexes) -> (file name, bytes) per in-memory btree
//     index, in the map's order; write_field_index_files(indexes, dir) writes
//     them through the durable replacement (temporary "….bin.tmp").
// Reader entry points for a paged or read-only open:
//   open_field_index_files(dir) -> the (collection hash, field) and reader of
//     every well-named, well-formed file; the caller registers them.
//
// A `FieldIndexFile` owns the file's bytes. Opening checks the whole entry
// table against the file (every key and id list inside it); a file that
// fails is treated as no index file at all. Lookups copy what they return.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "field_index/btree_key.h"

namespace quvelon {

// The in-memory btree indexes by (collection hash, field).
using FieldIndexMap = absl::flat_hash_map<std::pair<uint64_t, std::string>, BtreeIndex>;

// Key bytes to a key: empty, unknown tag or a short Number give Null; a Bool
// is true when its second byte is present and non-zero; Str bytes are read as
// UTF-8 with invalid sequences replaced.
BtreeKey field_key_from_typed(std::string_view bytes);
std::string encode_field_key(const BtreeKey& key);

class FieldIndexFile {
 public:
  // Nothing when the metadata cannot be read (missing file), the file has 15
  // bytes or fewer, the magic differs, or the entry table does not fit; an
  // IoError when reading the content fails.
  static std::optional<FieldIndexFile> open_bytes(const std::filesystem::path& path);
  // The same checks over bytes already read.
  static std::optional<FieldIndexFile> from_bytes(std::string bytes);

  uint64_t entry_count() const { return count_; }
  std::vector<uint64_t> read_ids(uint64_t offset, uint32_t count) const;
  // (found, index): the equal entry, or the first greater one (count if none).
  std::pair<bool, uint64_t> bound_search(const BtreeKey& key) const;
  std::optional<std::vector<uint64_t>> eq_ids(const BtreeKey& key) const;
  std::vector<uint64_t> range_ids(const KeyBound& lower, const KeyBound& upper) const;
  std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> all_ids_ordered(bool descending) const;
  // The decoded key and the ids of entry `i` (i < entry_count()).
  BtreeKey key_at(uint64_t i) const;
  std::vector<uint64_t> ids_at(uint64_t i) const;

 private:
  FieldIndexFile(std::string bytes, uint64_t count) : bytes_(std::move(bytes)), count_(count) {}

  std::string bytes_;
  uint64_t count_ = 0;
};

std::string encode_field_index_file(const BtreeIndex& index);
// "fieldidx_{hash}_{hex of field bytes}.bin"
std::string field_index_file_name(uint64_t collection_hash, std::string_view field);
// The (collection hash, field) a file name stands for, or nothing.
std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name);

std::vector<std::pair<std::string, std::string>> field_index_file_images(
    const FieldIndexMap& indexes);
void write_field_index_files(const FieldIndexMap& indexes, const std::filesystem::path& dir);

struct OpenedFieldIndexFile {
  uint64_t collection_hash;
  std::string field;
  FieldIndexFile file;
};
// Every accepted file of `dir`, in listing order; a listing that cannot start
// gives none; a file that cannot be read throws its IoError.
std::vector<OpenedFieldIndexFile> open_field_index_files(const std::filesystem::path& dir);

}  // namespace quvelon
