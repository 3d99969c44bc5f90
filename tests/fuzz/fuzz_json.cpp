// The JSON reader and the typed record readers on arbitrary bytes. The first
// byte picks the reader, the rest is the text. Whatever a reader accepts, its
// writer writes back to a text that reads again to the same written text; a
// value reads the same from memory and through the file reader's buffer, and
// its written text reads back to an equal value.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "plan/plan_json.h"
#include "records/schema.h"
#include "records/snapshot.h"
#include "util/json/reader.h"
#include "util/json/value.h"

using namespace quvelon;

namespace {

// A descriptor holding `bytes` at offset 0, for the reader's file mode.
int memory_file(std::string_view bytes) {
  int fd = memfd_create("fuzz-json", 0);
  if (fd < 0) fuzz::fail("memfd_create");
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    fuzz::fail("write memfd");
  if (lseek(fd, 0, SEEK_SET) != 0) fuzz::fail("lseek memfd");
  return fd;
}

void check_value(std::string_view text) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    return;
  }
  std::string written = json::to_string(v);
  json::Value again;
  try {
    again = json::parse(written);
  } catch (const std::exception& e) {
    fuzz::fail("written value does not read back", written + "\n" + e.what());
  }
  // NaN cannot be read, so structural equality is exact here.
  if (!(again == v)) fuzz::fail("value round trip differs", written);

  int fd = memory_file(text);
  try {
    json::Reader r(fd);
    json::Value from_file = r.read_value();
    r.finish();
    if (!(from_file == v)) fuzz::fail("file reader reads another value", written);
  } catch (const std::exception& e) {
    fuzz::fail("file reader refuses what the text reader accepts", e.what());
  }
  close(fd);
}

// Reads `text` with `read`, writes it with `write`, then checks that the
// written text reads and writes back to itself.
template <class Read, class Write>
void check_record(std::string_view text, Read read, Write write) {
  std::string first;
  try {
    write(first, read(text));
  } catch (const std::exception&) {
    return;
  }
  std::string second;
  try {
    write(second, read(first));
  } catch (const std::exception& e) {
    fuzz::fail("written record does not read back", first + "\n" + e.what());
  }
  if (first != second) fuzz::fail("record round trip differs", first + "\n" + second);
}

// The float form writes a non-finite number as `null`, which no reader takes,
// so a snapshot holding one cannot round-trip; the engine never writes one (its
// snapshot builder leaves out such vectors and btree indexes), but the reader
// takes a number beyond the float range as an infinity.
bool holds_non_finite(const Snapshot& s) {
  auto bad = [](double d) { return !std::isfinite(d); };
  for (const SnapNode& n : s.nodes) {
    if (!n.spatial_meta) continue;
    const SpatialMeta& m = *n.spatial_meta;
    for (double d : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon,
                     m.bbox_max_lat, m.bbox_max_lon})
      if (bad(d)) return true;
  }
  for (const SnapVector& v : s.vectors.value_or(std::vector<SnapVector>{}))
    for (float f : v.data)
      if (bad(f)) return true;
  for (const SnapHnsw& h : s.hnsw_indexes.value_or(std::vector<SnapHnsw>{}))
    if (bad(h.graph.level_mult)) return true;
  for (const SnapBtree& b : s.btree_indexes.value_or(std::vector<SnapBtree>{}))
    for (const auto& [key, ids] : b.entries)
      if (key.kind() == BtreeKey::Kind::Number && bad(std::get<double>(key.v))) return true;
  return false;
}

Snapshot parse_writable_snapshot(std::string_view text) {
  Snapshot s = parse_snapshot(text);
  if (holds_non_finite(s)) throw std::runtime_error("a non-finite number");
  return s;
}

template <class T>
auto writer(void (*serialize)(std::string&, const T&)) {
  return [serialize](std::string& out, const T& value) { serialize(out, value); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      check_value(text);
      break;
    case 1: {
      auto write_snapshot = [](std::string& out, const Snapshot& s) { serialize_snapshot(out, s); };
      check_record(text, parse_writable_snapshot, write_snapshot);
      // The snapshot file is read through the buffered file reader.
      int fd = memory_file(text);
      std::string from_text, from_file;
      bool text_ok = true, file_ok = true;
      try { serialize_snapshot(from_text, parse_snapshot(text)); } catch (const std::exception&) { text_ok = false; }
      try { serialize_snapshot(from_file, deserialize_snapshot(fd)); } catch (const std::exception&) { file_ok = false; }
      close(fd);
      if (text_ok != file_ok || from_text != from_file) fuzz::fail("snapshot reads differ between text and file");
      break;
    }
    case 2:
      check_record(text, parse_manifest, writer<Manifest>(serialize_manifest));
      break;
    case 3:
      check_record(text, parse_table_schema, writer<TableSchema>(serialize_table_schema));
      break;
    case 4:
      check_record(text, parse_alter_table_op,
                   [](std::string& out, const AlterTableOp& op) { out += alter_table_op_json(op); });
      break;
    case 5:
      check_record(text, parse_pipeline,
                   [](std::string& out, const Pipeline& p) { serialize_pipeline(out, p); });
      break;
    case 6:
      check_record(text, parse_score_expr, writer<ScoreExpr>(serialize_score_expr));
      break;
    case 7:
      check_record(text, parse_case_cond, writer<CaseCond>(serialize_case_cond));
      break;
  }
  return 0;
}
