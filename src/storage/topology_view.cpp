/*
 * Opens the topology images of a database directory and answers lookups on them by offset
 * arithmetic. open_topology_files checks headers, counts and table bounds and throws IoError on
 * damage; the topo_ functions then read from the images, and the record lookups give nothing for a
 * record that does not fit. Nodes are numbered in two ways, by record in nodes.bin and by place in
 * the engine's order, and topo_node_order ties the two together. PagedTopologyFiles owns the
 * images and adds small in-memory indexes. Image numbers follow kFileNames, so 5 is dict.bin.
 */
#include "storage/topology_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "util/io_error.h"
#include "util/durable_file.h"
#include "storage/topology_format.h"
#include "util/coding.h"
#include "util/seahash.h"
#include "util/utf8.h"
#include "util/worker_pool.h"

namespace quvelon {

namespace tf = topology_format;

namespace {

// A u64 at `at`, or nothing past the image.
std::optional<uint64_t> u64_at(std::string_view img, uint64_t at) {
  // Subtracting after the first test keeps this right for offsets near 2^64, where at + 8 would
  // wrap to a small number.
  if (at > img.size() || img.size() - at < 8) return std::nullopt;
  return load_le<uint64_t>(img.data() + at);
}

// [start, end) of entry i of an offset table that begins at `table`.
std::optional<std::string_view> table_slice(std::string_view img, uint64_t table, uint64_t i) {
  // Keeps table + 8 * i + 8 within 64 bits. A wrapped offset could land on valid bytes and give
  // another entry's record.
  if (i > (UINT64_MAX - table) / 8 - 1) return std::nullopt;
  const auto start = u64_at(img, table + 8 * i);
  const auto end = u64_at(img, table + 8 * i + 8);
  if (!start || !end || *start > *end || *end > img.size()) return std::nullopt;
  return img.substr(static_cast<size_t>(*start), static_cast<size_t>(*end - *start));
}

// k:leb128, tags, deltas -> the running sums; `rest` is what follows.
std::optional<std::vector<uint64_t>> read_index_list(ByteReader& r) {
  uint64_t k;
  if (!r.varint(&k)) return std::nullopt;
  if (k == 0) return std::vector<uint64_t>{};
  // Every value takes at least one byte: a count beyond the record is damage.
  if (k > r.remaining()) return std::nullopt;
  std::string_view tags;
  // Two bits per value, rounded up to whole bytes: 5 values take 2 tag bytes. k is at most the
  // bytes that remain, so k + 3 does not wrap.
  if (!r.bytes(static_cast<size_t>((k + 3) / 4), &tags)) return std::nullopt;
  const std::string_view rest(r.position(), r.remaining());
  auto dec = decode_group_varint(tags, rest, k);
  if (!dec) return std::nullopt;
  r.skip(dec->second);
  uint64_t sum = 0;
  // Deltas of 5, 2 and 2^64 - 3 give 5, 7 and 4, which is how a list steps back.
  for (uint64_t& v : dec->first) v = sum += v;  // wraps on overflow, as stored
  return std::move(dec->first);
}

void throw_invalid(const std::string& message) { throw IoError(IoErrorKind::InvalidData, message); }

[[noreturn]] void throw_damaged_image(std::string_view file, std::string_view what) {
  throw IoError(IoErrorKind::InvalidData, "topology: " + std::string(file) + " is damaged: " + std::string(what));
}

// The count at offset 16 of an image whose header passed.
uint64_t image_count(std::string_view img, std::string_view file) {
  const auto n = u64_at(img, 16);
  if (!n) throw_damaged_image(file, "no count");
  return *n;
}

// An offset table of `count` + 1 entries at `table` must fit the image, start
// right after itself and end at the image's end: the records between are
// then inside the image, whatever the entries in between say.
void check_offset_table(std::string_view img, uint64_t table, uint64_t count, std::string_view file) {
  // The first test protects the subtraction; the >= leaves room for the extra entry and keeps the
  // product below from wrapping. With a table at 24 and a count of 2, the three entries end at 48,
  // which the first offset must then be.
  if (table > img.size() || count >= (img.size() - table) / 8)
    throw_damaged_image(file, "count past the end of the file");
  const uint64_t first = table + 8 * (count + 1);
  if (*u64_at(img, table) != first || *u64_at(img, table + 8 * count) != img.size())
    throw_damaged_image(file, "offset table does not span the file");
}

// A table of fixed-size entries after the count must fill the rest exactly.
void check_fixed_table(std::string_view img, uint64_t at, uint64_t count, uint64_t width, std::string_view file) {
  const uint64_t room = img.size() < at ? 0 : img.size() - at;
  // Dividing first keeps count * width from overflowing, and the product then refuses leftover
  // bytes: three 32-byte records need exactly 96 bytes.
  if (count > room / width || count * width != room)
    throw_damaged_image(file, std::to_string(count) + " entries do not fill the file");
}


}  // namespace

std::optional<std::string> check_topology_header(std::string_view image, std::string_view magic) {
  if (image.size() < tf::kHeaderSize || image.substr(0, 8) != magic.substr(0, 8))
    return std::string("topology: bad or missing magic");
  const uint32_t version = load_le<uint32_t>(image.data() + 8);
  if (version > tf::kVersion)
    return "topology: version " + std::to_string(version) + " newer than supported " +
           std::to_string(tf::kVersion);
  return std::nullopt;
}

// Returns the list with the offset just past it, so that the second list of dict.bin is read from
// where the first ended. A name with bad UTF-8 is converted, not dropped, which keeps the numbers
// of the names after it.
std::optional<std::pair<std::vector<std::string>, size_t>> read_dict_strings(std::string_view dict,
                                                                             size_t offset) {
  if (offset > dict.size()) return std::nullopt;
  ByteReader r(dict.substr(offset));
  uint32_t count;
  if (!r.u32(&count)) return std::nullopt;
  if (count > r.remaining() / 2) return std::nullopt;  // each name needs its length
  std::vector<std::string> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len;
    std::string_view bytes;
    if (!r.u16(&len) || !r.bytes(len, &bytes)) return std::nullopt;
    out.push_back(utf8_lossy(bytes));
  }
  return std::make_pair(std::move(out), dict.size() - r.remaining());
}

TopologyView open_topology_files(const TopologyImages& images) {
  const std::string_view magics[] = {tf::kNodesMagic, tf::kAdjFwdMagic, tf::kAdjRevMagic,
                                     tf::kIdxMagic,   tf::kSlugsMagic,  tf::kDictMagic};
  for (size_t i = 0; i < 6; ++i)
    if (auto err = check_topology_header(images.bytes(i), magics[i])) throw_invalid(*err);
  TopologyView v;
  const std::string_view dict = images.bytes(5);
  auto colls = read_dict_strings(dict, tf::kHeaderSize);
  if (!colls) throw_invalid("topology: dict.bin is truncated");
  auto types = read_dict_strings(dict, colls->second);
  if (!types) throw_invalid("topology: dict.bin is truncated");
  // A count that is too small would still parse; the bytes it leaves over are what shows it.
  if (types->second != dict.size()) throw_damaged_image("dict.bin", "bytes after the name lists");
  v.collections = std::move(colls->first);
  v.edge_types = std::move(types->first);
  v.nodes = images.bytes(0);
  v.adj_fwd = images.bytes(1);
  v.adj_rev = images.bytes(2);
  v.idx = images.bytes(3);
  v.slugs = images.bytes(4);
  const auto count = u64_at(v.nodes, 16);
  if (!count || !u64_at(v.idx, 16)) throw_invalid("topology: node or id table is truncated");
  v.node_count = *count;
  v.nodes_version = load_le<uint32_t>(v.nodes.data() + 8);
  // Every count against its file, so that no lookup meets a record that is
  // not there and no file silently holds fewer nodes than the others.
  const uint64_t n = v.node_count;
  check_fixed_table(v.nodes, 24, n, v.nodes_version >= 2 ? tf::kNodeRecordV2 : tf::kNodeRecordV1, "nodes.bin");
  if (image_count(v.idx, "idx.bin") != n) throw_damaged_image("idx.bin", "count differs from nodes.bin");
  check_fixed_table(v.idx, 24, n, tf::kIdxEntry, "idx.bin");
  if (image_count(v.slugs, "slugs.bin") != n) throw_damaged_image("slugs.bin", "count differs from nodes.bin");
  check_offset_table(v.slugs, 24, n, "slugs.bin");
  // Adjacency images hold one more word after the count, which puts their offset table at 32
  // instead of 24.
  for (const auto& [img, name] : {std::pair{v.adj_fwd, "adj_fwd.bin"}, std::pair{v.adj_rev, "adj_rev.bin"}}) {
    if (image_count(img, name) != n) throw_damaged_image(name, "count differs from nodes.bin");
    check_offset_table(img, 32, n, name);
  }
  return v;
}

// Returns the values with the number of bytes they took. For k = 2, a tag byte of 0x04 gives
// widths 1 and 2, so the bytes 05 00 01 read as 5 and 256, with 3 bytes used.
std::optional<std::pair<std::vector<uint64_t>, size_t>> decode_group_varint(std::string_view tags,
                                                                            std::string_view values,
                                                                            uint64_t k) {
  // A value takes at least one byte, so the second test bounds the reserve; it also refuses a k so
  // large that k + 3 wrapped in the first.
  if (tags.size() < (k + 3) / 4 || k > values.size()) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(k));
  size_t at = 0;
  for (uint64_t j = 0; j < k; ++j) {
    const unsigned tag = (static_cast<uint8_t>(tags[j / 4]) >> (2 * (j % 4))) & 3;
    const size_t width = size_t{1} << tag;
    if (values.size() - at < width) return std::nullopt;
    uint64_t v = 0;
    for (size_t b = 0; b < width; ++b) v |= uint64_t{static_cast<uint8_t>(values[at + b])} << (8 * b);
    out.push_back(v);
    at += width;
  }
  return std::make_pair(std::move(out), at);
}

// Slugs are validated on each read unless the caller passes ascii_slugs, which is sound after
// topo_slugs_ascii returned true, as ASCII is valid UTF-8.
std::optional<std::string_view> topo_string_at(std::string_view slugs, uint64_t node_count,
                                               uint64_t i, bool ascii_slugs) {
  if (i >= node_count) return std::nullopt;
  const auto s = table_slice(slugs, 24, i);
  if (!s || (!ascii_slugs && !utf8_valid(*s))) return std::nullopt;
  return s;
}

// Scans the text behind the offset table once. False can also mean that the table did not fit, not
// just that a byte above 127 was found.
bool topo_slugs_ascii(std::string_view slugs, uint64_t node_count, unsigned threads) {
  // The offset table's end; a table that does not fit leaves the check to
  // each slug.
  if (node_count >= slugs.size() / 8) return false;
  const uint64_t begin = 24 + 8 * (node_count + 1);
  if (begin > slugs.size()) return false;
  const std::string_view region = slugs.substr(static_cast<size_t>(begin));
  auto ascii = [](std::string_view part) {
    // ORs the bytes together and tests the high bits once at the end. Byte order does not matter,
    // because the mask is the same in each byte.
    uint64_t any = 0;
    size_t at = 0;
    for (; part.size() - at >= 8; at += 8) {
      uint64_t w;
      std::memcpy(&w, part.data() + at, 8);
      any |= w;
    }
    for (; at < part.size(); ++at) any |= static_cast<uint8_t>(part[at]);
    return (any & 0x8080808080808080ULL) == 0;
  };
  // A large table is looked at in pieces on up to `threads` pool threads.
  constexpr size_t kPiece = size_t{1} << 20;
  if (region.size() < 4 * kPiece || pool_threads(threads) == 1) return ascii(region);
  std::atomic<bool> all{true};
  // The division rounds up, so 4 MiB and one byte make 5 pieces. Cutting inside a character is
  // harmless, since the test looks at single bytes. The flag only goes from true to false, so a
  // stale read costs at most a needless scan.
  run_chunks((region.size() + kPiece - 1) / kPiece, threads, [&](size_t i) {
    if (all.load(std::memory_order_relaxed) && !ascii(region.substr(i * kPiece, kPiece))) all = false;
  });
  return all;
}

// An index past the nodes gives an empty list, while a damaged record gives nothing. The node
// indexes in the entries are not compared with node_count here; load_topology does that itself.
std::optional<std::vector<TopoAdjEntry>> topo_decode_adjacency(std::string_view image, uint64_t i,
                                                               uint64_t node_count) {
  std::vector<TopoAdjEntry> out;
  if (i >= node_count) return out;
  const auto rec = table_slice(image, 32, i);
  if (!rec) return std::nullopt;
  if (!rec->empty() && (*rec)[0] == 0) return out;  // a count of 0: most nodes of most graphs
  ByteReader r(*rec);
  auto idx = read_index_list(r);
  if (!idx) return std::nullopt;
  const size_t k = idx->size();
  if (k == 0) return out;
  // An entry has four bytes of type and four of metadata index, stored as two columns. Once this
  // holds, the two reads below cannot run short, so their results are not tested.
  if (r.remaining() / 8 < k) return std::nullopt;
  std::string_view types, metas;
  r.bytes(4 * k, &types);
  r.bytes(4 * k, &metas);
  out.reserve(k);
  for (size_t j = 0; j < k; ++j)
    out.push_back({(*idx)[j], load_le<uint32_t>(types.data() + 4 * j),
                   load_le<uint32_t>(metas.data() + 4 * j)});
  return out;
}

std::optional<std::string_view> topo_edge_meta(std::string_view edgemeta, uint64_t k) {
  const auto count = u64_at(edgemeta, 16);
  if (!count || k >= *count) return std::nullopt;
  return table_slice(edgemeta, 24, k);
}

std::optional<std::vector<uint64_t>> topo_collection_members(std::string_view collections, uint64_t c) {
  const auto count = u64_at(collections, 16);
  if (!count || c >= *count) return std::nullopt;
  const auto rec = table_slice(collections, 24, c);
  if (!rec) return std::nullopt;
  ByteReader r(*rec);
  return read_index_list(r);
}

// Builds the list from place to record. An empty result stands for the records' own order.
std::vector<uint64_t> topo_node_order(const TopologyView& v) {
  std::vector<uint64_t> order;
  if (v.nodes_version < 2 || v.node_count < 2) return order;
  // Records that the image holds (a short image is damage its record reads report).
  const uint64_t n = std::min<uint64_t>(v.node_count, (v.nodes.size() - 24) / tf::kNodeRecordV2);
  auto place_of = [&](uint64_t i) { return load_le<uint32_t>(v.nodes.data() + 24 + tf::kNodeRecordV2 * i + 28); };
  bool all_zero = true;
  // With two or more records, a real order cannot have place zero for all of them, so this pattern
  // is free to mean that no places were written.
  for (uint64_t i = 0; i < n && all_zero; ++i) all_zero = place_of(i) == 0;
  if (all_zero) return order;
  if (n != v.node_count) throw_damaged_image("nodes.bin", "is shorter than its count");
  constexpr uint64_t kUnplaced = UINT64_MAX;
  order.assign(static_cast<size_t>(n), kUnplaced);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t place = place_of(i);
    // With n records, places below n and none taken twice, no slot stays unfilled and the result
    // is a permutation. Records with places 2, 0, 1 give the order 1, 2, 0.
    if (place >= n || order[place] != kUnplaced) {
      throw IoError(IoErrorKind::InvalidData, "topology: nodes.bin is damaged: record " + std::to_string(i) +
                                                  " has no place of its own in the node order");
    }
    order[place] = i;
  }
  return order;
}

// Version 2 records begin with the id, which moves the other fields 8 bytes on. For older ones the
// id is the hash of the slug, or 0 when the slug cannot be read.
std::optional<TopoNodeRecord> topo_node_record(const TopologyView& v, uint64_t i) {
  if (i >= v.node_count) return std::nullopt;
  TopoNodeRecord rec;
  if (v.nodes_version >= 2) {
    // Keeps the multiplications below from overflowing; the exact test follows. With 96 bytes of
    // records, index 3 passes here and is refused there, as it would need 128.
    if (i > (v.nodes.size() - 24) / tf::kNodeRecordV2) return std::nullopt;
    const uint64_t at = 24 + tf::kNodeRecordV2 * i;
    if (v.nodes.size() - 24 < tf::kNodeRecordV2 * (i + 1)) return std::nullopt;
    const char* p = v.nodes.data() + at;
    rec.node_id = load_le<uint64_t>(p);
    rec.payload_offset = load_le<uint64_t>(p + 8);
    rec.payload_len = load_le<uint32_t>(p + 16);
    rec.collection_index = load_le<uint32_t>(p + 20);
    rec.spatial_index = load_le<uint32_t>(p + 24);
    return rec;
  }
  if (i > (v.nodes.size() - 24) / tf::kNodeRecordV1) return std::nullopt;
  if (v.nodes.size() - 24 < tf::kNodeRecordV1 * (i + 1)) return std::nullopt;
  const char* p = v.nodes.data() + 24 + tf::kNodeRecordV1 * i;
  const auto slug = topo_string_at(v.slugs, v.node_count, i);
  rec.node_id = slug ? seahash(*slug) : 0;
  rec.payload_offset = load_le<uint64_t>(p);
  rec.payload_len = load_le<uint32_t>(p + 8);
  rec.collection_index = load_le<uint32_t>(p + 12);
  rec.spatial_index = load_le<uint32_t>(p + 16);
  return rec;
}

// Gives nothing for kNone, an index past the count or an image too short, so callers can pass a
// node record's field as it is.
std::optional<SpatialMeta> topo_spatial_record(std::string_view spatial, uint32_t index) {
  if (index == tf::kNone) return std::nullopt;
  const auto count = u64_at(spatial, 16);
  if (!count || index >= *count) return std::nullopt;
  const uint64_t at = 24 + uint64_t{tf::kSpatialRecord} * index;
  if (at > spatial.size() || spatial.size() - at < tf::kSpatialRecord) return std::nullopt;
  double v[6];
  for (int j = 0; j < 6; ++j) v[j] = std::bit_cast<double>(load_le<uint64_t>(spatial.data() + at + 8 * j));
  return SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]};
}

namespace {

// Decodes records from the images each time they are asked for. The indexes it keeps besides are
// built in the constructor and stay unchanged afterwards.
class PagedTopologyFiles final : public PagedTopology {
 public:
  explicit PagedTopologyFiles(TopologyImages images) : img_(std::move(images)) {
    // Opened on img_ after the move, because the view points into the images; views of the
    // parameter could be left pointing at moved-from strings.
    view_ = open_topology_files(img_);
    // A collection's number is its position in dict.bin and is used to index collections.bin, so
    // the two must agree in length.
    if (image_count(img_.bytes(8), "collections.bin") != view_.collections.size())
      throw_damaged_image("collections.bin", "count differs from dict.bin");
    order_ = topo_node_order(view_);
    places_.resize(order_.size());
    for (uint64_t k = 0; k < order_.size(); ++k) places_[order_[k]] = k;
    for (const std::string& name : view_.edge_types) type_hashes_.push_back(seahash(name));
    for (uint32_t i = 0; i < view_.collections.size(); ++i) collection_map_[seahash(view_.collections[i])] = i;
    const uint64_t n = *u64_at(view_.idx, 16);
    for (uint64_t k = 0; k * tf::kSparseStep < n; ++k) {
      // 4096 is 256 entries of 16 bytes, so this samples the id of each 256th entry.
      const auto key = u64_at(view_.idx, 24 + 4096 * k);
      if (!key) break;  // a short idx.bin: lookups past it find nothing
      sparse_.push_back(*key);
    }
  }

  uint64_t node_count() const override { return view_.node_count; }
  // A place past the end of order_ is returned unchanged, which covers the empty list that stands
  // for record order.
  uint64_t record_at_place(uint64_t place) const override {
    return place < order_.size() ? order_[place] : place;
  }
  uint64_t place_of_record(uint64_t record) const override {
    return record < places_.size() ? places_[record] : record;
  }

  // Searches in two stages: the sample picks a stretch of at most 256 entries, then a binary
  // search reads within it. Both need the ids in ascending order.
  std::optional<uint64_t> lookup_id(uint64_t id) const override {
    const uint64_t n = *u64_at(view_.idx, 16);
    uint64_t lo = 0, hi = n;
    if (!sparse_.empty()) {
      // p counts the sampled ids not above id. For p = 3 the search covers entries 512 to 767, cut
      // off at n; for p = 0 the id lies below the first entry and the range is empty.
      const uint64_t p = static_cast<uint64_t>(std::upper_bound(sparse_.begin(), sparse_.end(), id) - sparse_.begin());
      lo = tf::kSparseStep * (p > 0 ? p - 1 : 0);
      hi = std::min(n, tf::kSparseStep * p);
    }
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const auto key = u64_at(view_.idx, 24 + tf::kIdxEntry * mid);
      if (!key) return std::nullopt;
      if (*key < id) lo = mid + 1;
      else if (*key > id) hi = mid;
      else return u64_at(view_.idx, 32 + tf::kIdxEntry * mid);
    }
    return std::nullopt;
  }

  std::optional<TopoNodeRecord> node_record(uint64_t record) const override {
    return topo_node_record(view_, record);
  }
  std::optional<std::string_view> slug_at(uint64_t record) const override {
    return topo_string_at(view_.slugs, view_.node_count, record);
  }
  // For older files this hashes the slug itself, because the 0 that topo_node_record gives for an
  // unreadable slug would look like an id.
  std::optional<uint64_t> id_at(uint64_t record) const override {
    if (view_.nodes_version >= 2) {
      const auto rec = topo_node_record(view_, record);
      if (!rec) return std::nullopt;
      return rec->node_id;
    }
    const auto slug = slug_at(record);
    if (!slug) return std::nullopt;
    return seahash(*slug);
  }
  std::optional<std::string_view> collection_name(uint32_t index) const override {
    if (index >= view_.collections.size()) return std::nullopt;
    return view_.collections[index];
  }
  std::optional<SpatialMeta> spatial_meta(uint64_t record) const override {
    const auto rec = topo_node_record(view_, record);
    if (!rec) return std::nullopt;
    return topo_spatial_record(img_.bytes(6), rec->spatial_index);
  }
  bool has_spatial() const override { return image_count(img_.bytes(6), "spatial.bin") != 0; }
  std::optional<std::vector<TopoAdjEntry>> adjacency(uint64_t record, bool forward) const override {
    if (record >= view_.node_count) return std::nullopt;
    return topo_decode_adjacency(forward ? view_.adj_fwd : view_.adj_rev, record, view_.node_count);
  }
  std::span<const uint64_t> edge_type_hashes() const override { return type_hashes_; }
  std::optional<std::string_view> edge_type_name(uint32_t number) const override {
    if (number >= view_.edge_types.size()) return std::nullopt;
    return view_.edge_types[number];
  }
  std::optional<std::string_view> edge_meta_text(uint64_t record) const override {
    return topo_edge_meta(img_.bytes(7), record);
  }
  // Turns member records into node ids in stored order. Members out of range or without an id are
  // dropped, so the result can be shorter than the stored list.
  std::optional<std::vector<uint64_t>> collection_ids(uint64_t collection_hash) const override {
    const auto it = collection_map_.find(collection_hash);
    if (it == collection_map_.end()) return std::nullopt;
    const auto idx = topo_collection_members(img_.bytes(8), it->second);
    if (!idx) return std::nullopt;
    std::vector<uint64_t> ids;
    ids.reserve(idx->size());
    for (const uint64_t i : *idx) {
      if (i >= view_.node_count) continue;
      if (const auto id = id_at(i)) ids.push_back(*id);
    }
    return ids;
  }

 private:
  TopologyImages img_;
  TopologyView view_;  // borrows img_
  std::vector<uint64_t> type_hashes_;
  absl::flat_hash_map<uint64_t, uint32_t> collection_map_;
  std::vector<uint64_t> sparse_;
  // The node order, as topo_node_order gives it, and its inverse (both empty
  // when it is the records' own order).
  std::vector<uint64_t> order_, places_;
};

// Builds an image with no entries. An offset table for no records still has its closing entry,
// here 32: 16 bytes of header, 8 of count and 8 of the entry itself.
std::string default_image(std::string_view magic, bool with_offset) {
  std::string out;
  write_topology_header(out, magic);
  put_u64(out, 0);
  if (with_offset) put_u64(out, 32);
  return out;
}

}  // namespace

// An empty image passes as an absent file; one with bytes must have the right header and size.
void check_optional_images(const TopologyImages& images) {
  const std::string_view spatial = images.bytes(6), edgemeta = images.bytes(7), colls = images.bytes(8);
  if (!spatial.empty()) {
    if (auto err = check_topology_header(spatial, tf::kSpatialMagic)) throw_invalid(*err);
    check_fixed_table(spatial, 24, image_count(spatial, "spatial.bin"), tf::kSpatialRecord, "spatial.bin");
  }
  if (!edgemeta.empty()) {
    if (auto err = check_topology_header(edgemeta, tf::kEdgeMetaMagic)) throw_invalid(*err);
    check_offset_table(edgemeta, 24, image_count(edgemeta, "edgemeta.bin"), "edgemeta.bin");
  }
  if (!colls.empty()) {
    if (auto err = check_topology_header(colls, tf::kCollectionsMagic)) throw_invalid(*err);
    check_offset_table(colls, 24, image_count(colls, "collections.bin"), "collections.bin");
  }
}

// An empty collections.bin fails the header test and is refused. The other two get an image with
// no entries when empty, before the constructor runs, so the class need not ask whether they
// exist.
std::unique_ptr<PagedTopology> open_paged_topology(TopologyImages images) {
  if (auto err = check_topology_header(images.bytes(8), tf::kCollectionsMagic)) throw_invalid(*err);
  check_optional_images(images);
  for (const auto& [i, magic, with_offset] :
       {std::tuple{size_t{7}, tf::kEdgeMetaMagic, true}, std::tuple{size_t{6}, tf::kSpatialMagic, false}}) {
    if (!images.bytes(i).empty()) continue;
    images.mapped[i].reset();
    images.files[i] = default_image(magic, with_offset);
  }
  return std::make_unique<PagedTopologyFiles>(std::move(images));
}

TopologyImages read_topology_images(const std::filesystem::path& dir) {
  return read_topology_images([&](std::string_view name) { return dir / name; });
}

// The first six files are required, so an error there reaches the caller. For the last three an
// IoError leaves the image empty: load_topology then does without it, while open_paged_topology
// fills in two of them and refuses the third.
TopologyImages read_topology_images(
    const std::function<std::filesystem::path(std::string_view)>& path_of) {
  TopologyImages img;
  for (size_t i = 0; i < 6; ++i) img.files[i] = read_whole_file(path_of(tf::kFileNames[i]));
  for (size_t i = 6; i < 9; ++i) {
    try {
      img.files[i] = read_whole_file(path_of(tf::kFileNames[i]));
    } catch (const IoError&) {
      img.files[i].clear();
    }
  }
  return img;
}

}  // namespace quvelon
