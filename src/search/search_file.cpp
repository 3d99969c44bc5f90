/*
 * Turns a set of search indexes into one byte string and back. The encoder has an index with a
 * write layer rebuilt first, then writes its parts in the order in which read_record takes them,
 * so the two must change together. Decoding is all or nothing: a record that fails a check
 * discards the records read before it as well. Document, token and table counts are compared with
 * the bytes left before they are used.
 */
#include "search/search_file.h"

#include <algorithm>
#include <map>

#include "util/io_error.h"
#include "util/durable_file.h"
#include "util/coding.h"
#include "util/utf8.h"

namespace quvelon {
namespace {

constexpr std::string_view kFileMagic = "QVSRCH01";
constexpr std::string_view kRecordMagic = "QVSRCH02";
// read_record refuses any other number, so raising this makes existing files unreadable and their
// indexes have to be built again.
constexpr uint32_t kRecordVersion = 4;

void put_name(std::string& out, std::string_view s) {
  // Checked before the cast, which would otherwise keep the low 16 bits: a name of 65537 bytes
  // would be written with length 1.
  if (s.size() > 0xFFFF)
    throw IoError(IoErrorKind::InvalidInput, "search.bin: a search index names a field longer than 65535 bytes, which the file cannot store; index a shorter name");
  put_u16(out, static_cast<uint16_t>(s.size()));
  out += s;
}

void put_blob(std::string& out, std::string_view b) {
  put_u64(out, b.size());
  out += b;
}

bool read_name(ByteReader& r, std::string* out) {
  uint16_t len;
  std::string_view b;
  if (!r.u16(&len) || !r.bytes(len, &b) || !utf8_valid(b)) return false;
  out->assign(b);
  return true;
}

bool read_blob(ByteReader& r, std::string* out) {
  uint64_t len;
  std::string_view b;
  // The length is compared while still 64 bits wide, so the cast to size_t cannot shrink a huge
  // value into one that passes.
  if (!r.u64(&len) || len > r.remaining() || !r.bytes(static_cast<size_t>(len), &b)) return false;
  out->assign(b);
  return true;
}

// Fills `ix` as it reads, so after false it is half filled and must be dropped, as
// decode_search_file does.
bool read_record(ByteReader& r, std::string* name, SearchIndex* ix) {
  if (!read_name(r, name)) return false;
  std::string_view magic;
  if (!r.bytes(8, &magic) || magic != kRecordMagic) return false;
  uint32_t version;
  if (!r.u32(&version) || version != kRecordVersion) return false;
  uint16_t nfields;
  if (!r.u16(&nfields)) return false;
  ix->fields.resize(nfields);
  for (std::string& f : ix->fields)
    if (!read_name(r, &f)) return false;
  uint32_t docs;
  // An id takes 8 bytes, so with 80 bytes left at most 10 documents pass. This bounds the resize
  // and lets the loop read ids without checking each result.
  if (!r.u32(&docs) || docs > r.remaining() / 8) return false;
  ix->node_ids.resize(docs);
  for (uint32_t d = 0; d < docs; ++d) {
    r.u64(&ix->node_ids[d]);
    // A node listed twice would be found twice: a damaged list, refused.
    if (!ix->doc_of.emplace(ix->node_ids[d], d).second) return false;
  }
  // Widened first because the product can pass 32 bits: 100000 documents of 65535 fields make
  // 6553500000 counts.
  const uint64_t counts = uint64_t{docs} * nfields;
  if (counts > r.remaining() / 2) return false;
  ix->token_counts.resize(static_cast<size_t>(counts));
  for (uint16_t& c : ix->token_counts) r.u16(&c);
  ix->doc_count = docs;
  for (std::string* blob : {&ix->term_map, &ix->term_postings, &ix->field_map, &ix->field_postings,
                            &ix->bucket_map, &ix->bucket_postings})
    if (!read_blob(r, blob)) return false;
  uint32_t table;
  if (!r.u32(&table) || table > r.remaining() / 12) return false;
  // The next record starts right after this table, so its 12-byte entries must be stepped over.
  r.skip(size_t{table} * 12);
  return true;
}

}  // namespace

std::optional<std::string> encode_search_file(const SearchIndexMap& indexes,
                                              const SearchRebuildFn& rebuild) {
  if (indexes.empty()) return std::nullopt;
  std::string out(kFileMagic);
  put_u32(out, static_cast<uint32_t>(indexes.size()));
  for (const auto& [name, stored] : indexes) {
    // The file holds maps only: an index with a write layer is written as
    // a build of the same members would be.
    std::optional<SearchIndex> fresh;
    if (stored.layer) fresh = rebuild(name, stored);
    // `ix` may refer to `fresh`, so it must not outlive this iteration.
    const SearchIndex& ix = fresh ? *fresh : stored;
    put_name(out, name);
    out += kRecordMagic;
    put_u32(out, kRecordVersion);
    if (ix.fields.size() > 0xFFFF)
      throw IoError(IoErrorKind::InvalidInput, "search.bin: a search index over more than 65535 fields cannot be stored; index fewer fields");
    put_u16(out, static_cast<uint16_t>(ix.fields.size()));
    for (const std::string& f : ix.fields) put_name(out, f);
    put_u32(out, static_cast<uint32_t>(ix.node_ids.size()));
    for (const uint64_t id : ix.node_ids) put_u64(out, id);
    for (const uint16_t c : ix.token_counts) put_u16(out, c);
    for (const std::string* blob : {&ix.term_map, &ix.term_postings, &ix.field_map, &ix.field_postings,
                                    &ix.bucket_map, &ix.bucket_postings})
      put_blob(out, *blob);
    std::vector<std::pair<uint64_t, uint32_t>> table;
    table.reserve(ix.node_ids.size());
    for (size_t d = 0; d < ix.node_ids.size(); ++d) table.emplace_back(ix.node_ids[d], static_cast<uint32_t>(d));
    // Ids 30, 10, 20 numbered 0, 1, 2 become (10, 1), (20, 2), (30, 0).
    std::sort(table.begin(), table.end());
    put_u32(out, static_cast<uint32_t>(table.size()));
    for (const auto& [id, d] : table) put_u64(out, id), put_u32(out, d);
  }
  return out;
}

std::optional<SearchIndexMap> decode_search_file(std::string_view bytes) {
  ByteReader r(bytes);
  std::string_view magic;
  uint32_t count;
  if (!r.bytes(8, &magic) || magic != kFileMagic || !r.u32(&count)) return std::nullopt;
  SearchIndexMap loaded;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    SearchIndex ix;
    if (!read_record(r, &name, &ix)) return std::nullopt;
    // If a name occurs twice, the later record wins.
    loaded.insert_or_assign(std::move(name), std::move(ix));
  }
  return loaded;
}

}  // namespace quvelon
