// Field index files read by a paged open: the queries answer from the files
// exactly as a scan does, a file never answers for a collection that changed
// after the compaction that wrote it (writes, or the log replayed at open),
// and compaction leaves files, snapshot and engine in agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../util/temp_dir.h"
#include "engine/engine.h"
#include "engine/files/open.h"
#include "exec/read_query.h"
#include "select/select.h"
#include "field_index/field_index_file.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

// Values of x; "" leaves the field out.
const char* const kValues[] = {"",  "1",    "1.0",  "2",    "-0.0", "0",     "3.5",     "5",
                               "10", "-4",  "null", "true", "false", "\"a\"", "\"5\"",  "[1]",
                               "7",  "\"Z\""};

std::string doc(std::string_view coll, int i, std::string_view x) {
  std::string d = R"({"_collection":")" + std::string(coll) + R"(","_key":"k)" + std::to_string(i) +
                  R"(","n":)" + std::to_string(i);
  if (!x.empty()) d += std::string(R"(,"x":)") + std::string(x);
  return d + "}";
}

// The same documents into every engine given.
void fill(const std::vector<Engine*>& engines, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 150; ++i) {
    const char* coll = i % 4 == 3 ? "u" : "t";
    const std::string text = doc(coll, i, kValues[rng() % std::size(kValues)]);
    for (Engine* e : engines) e->put(std::string(coll) + "/k" + std::to_string(i), text);
  }
}

// Rows as "slug x" (the write stamps differ between the engines), sorted
// unless the query orders them.
std::vector<std::string> rows(const Engine& e, std::string_view sql, bool ordered = false) {
  std::vector<std::string> out;
  for (const Hit& h : execute_select(e, run_query_sql(e, sql))) {
    const JsonValue* x = h.payload ? h.payload->find("x") : nullptr;
    out.push_back(h.slug + " " + (x ? x->dump() : "-"));
  }
  if (!ordered) std::sort(out.begin(), out.end());
  return out;
}

const char* const kFilters[] = {
    "SELECT * FROM t WHERE x = 1",
    "SELECT * FROM t WHERE x = 'a'",
    "SELECT * FROM t WHERE x = 0",
    "SELECT * FROM t WHERE x = true",
    "SELECT * FROM t WHERE x != 1",
    "SELECT * FROM t WHERE x <> 'a'",
    "SELECT * FROM t WHERE x > 2",
    "SELECT * FROM t WHERE x >= 2 AND x < 10",
    "SELECT * FROM t WHERE x <= 0",
    "SELECT * FROM t WHERE x BETWEEN -4 AND 3.5",
    "SELECT * FROM t WHERE x IN (1, 5, 'a')",
    "SELECT * FROM t WHERE x IN (7)",
    "SELECT * FROM u WHERE x = 1",
};
const char* const kOrders[] = {
    "SELECT * FROM t ORDER BY x",
    "SELECT * FROM t ORDER BY x DESC",
    "SELECT * FROM t ORDER BY x LIMIT 7",
    "SELECT * FROM t ORDER BY x DESC LIMIT 5",
};

// Every query answers on `e` as it does with the engine's field indexes set
// aside (a scan, which also gives the order of ties), and every filter as on
// `plain`, an engine of the same nodes without indexes.
void expect_same_answers(Engine& e, const Engine& plain) {
  std::vector<std::vector<std::string>> indexed;
  for (const char* q : kFilters) indexed.push_back(rows(e, q));
  for (const char* q : kOrders) indexed.push_back(rows(e, q, true));
  auto files = std::exchange(e.field_index_files_for_testing(), {});
  auto memory = std::exchange(e.field_indexes_for_testing(), {});
  size_t i = 0;
  for (const char* q : kFilters) {
    EXPECT_EQ(indexed[i++], rows(e, q)) << q;
    EXPECT_EQ(rows(e, q), rows(plain, q)) << q;
  }
  for (const char* q : kOrders) EXPECT_EQ(indexed[i++], rows(e, q, true)) << q;
  e.field_index_files_for_testing() = std::move(files);
  e.field_indexes_for_testing() = std::move(memory);
}

// A compacted directory with btree indexes on t.x and u.x, and `plain`
// holding the same nodes without any index.
struct Compacted {
  TempDir dir;
  std::unique_ptr<Engine> plain = Engine::new_empty();
  Compacted() {
    auto e = open_existing(dir.path, EngineOptions::read_write());
    fill({e.get(), plain.get()}, 5);
    e->execute("CREATE INDEX ON t USING btree (x)", {});
    e->execute("CREATE INDEX ON u USING btree (x)", {});
    e->compact();
  }
  std::unique_ptr<Engine> paged() const { return open_existing(dir.path, EngineOptions::paged_open()); }
  // The same write on the directory's engine and on `plain`.
  void put(Engine& e, std::string_view slug, const std::string& text) const {
    e.put(slug, text);
    plain->put(slug, text);
  }
};

FieldIndexRef::Kind kind_of(const Engine& e, std::string_view coll, std::string_view field) {
  return e.field_index_for(seahash(coll), field).kind();
}

TEST(FieldIndexFiles, PagedOpenAnswersFromTheFilesAsAScanDoes) {
  Compacted c;
  EXPECT_TRUE(fs::exists(c.dir.path / field_index_file_name(seahash("t"), "x")));
  auto e = c.paged();
  ASSERT_TRUE(e->paged_topology());
  // The restored indexes give way to their files; one without a file stays.
  EXPECT_FALSE(e->field_indexes().contains(std::make_pair(seahash("t"), std::string("x"))));
  EXPECT_FALSE(e->field_indexes().contains(std::make_pair(seahash("u"), std::string("x"))));
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::File);
  EXPECT_EQ(kind_of(*e, "u", "x"), FieldIndexRef::Kind::File);
  expect_same_answers(*e, *c.plain);

  // The answers really come from the file: a doctored one shows.
  BtreeIndex doctored;
  doctored.add_id(BtreeKey::number(1), seahash("t/k0"));
  e->field_index_files_for_testing().insert_or_assign(std::make_pair(seahash("t"), std::string("x")),
                                        *FieldIndexFile::from_bytes(encode_field_index_file(doctored)));
  EXPECT_EQ(rows(*e, "SELECT * FROM t WHERE x = 1"), rows(*c.plain, "SELECT * FROM t WHERE n = 0"));
}

TEST(FieldIndexFiles, OtherOpensKeepTheirInMemoryIndexes) {
  Compacted c;
  for (const EngineOptions& o : {EngineOptions::read_write(), EngineOptions::read_only_open()}) {
    auto e = open_existing(c.dir.path, o);
    EXPECT_TRUE(e->field_index_files().empty());
    EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::Memory);
  }
}

TEST(FieldIndexFiles, WritesAfterTheOpenRetireTheFilesOfTheirCollection) {
  Compacted c;
  auto e = c.paged();
  c.put(*e, "t/k0", doc("t", 0, "5"));   // a paged node changes its key
  c.put(*e, "t/new", doc("t", 900, "1"));  // a new node under a listed key
  e->remove("t/k1");
  c.plain->remove("t/k1");
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::None);
  EXPECT_EQ(kind_of(*e, "u", "x"), FieldIndexRef::Kind::File);  // u did not change
  expect_same_answers(*e, *c.plain);

  // Compaction builds the retired index again, takes u's file into memory,
  // and the next paged open reads both from fresh files.
  e->compact();
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::Memory);
  EXPECT_EQ(kind_of(*e, "u", "x"), FieldIndexRef::Kind::Memory);
  e.reset();
  e = c.paged();
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::File);
  EXPECT_EQ(kind_of(*e, "u", "x"), FieldIndexRef::Kind::File);
  expect_same_answers(*e, *c.plain);
}

TEST(FieldIndexFiles, TheReplayedLogRetiresTheFilesOfWhatItChanged) {
  Compacted c;
  {
    // Logged after the compaction that wrote the files, never compacted.
    auto e = open_existing(c.dir.path, EngineOptions::read_write());
    c.put(*e, "t/k2", doc("t", 2, "\"a\""));
    e->remove("t/k3");
    c.plain->remove("t/k3");
  }
  auto e = c.paged();
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::None);
  EXPECT_EQ(kind_of(*e, "u", "x"), FieldIndexRef::Kind::File);
  expect_same_answers(*e, *c.plain);
}

TEST(FieldIndexFiles, CompactionDeletesTheFileOfADroppedIndex) {
  Compacted c;
  const fs::path t_file = c.dir.path / field_index_file_name(seahash("t"), "x");
  {
    auto e = open_existing(c.dir.path, EngineOptions::read_write());
    e->execute("DROP INDEX ON t USING btree (x)", {});
    c.put(*e, "t/k4", doc("t", 4, "1"));
    e->compact();
  }
  EXPECT_FALSE(fs::exists(t_file));
  EXPECT_TRUE(fs::exists(c.dir.path / field_index_file_name(seahash("u"), "x")));
  auto e = c.paged();
  EXPECT_EQ(kind_of(*e, "t", "x"), FieldIndexRef::Kind::None);
  expect_same_answers(*e, *c.plain);
}

TEST(FieldIndexFiles, AnUnreadableListedFileFailsThePagedOpen) {
  Compacted c;
  // A directory under a listed field index file's name: its metadata reads, its content
  // does not. (A file the manifest does not list is passed over unread.)
  const fs::path file = c.dir.path / field_index_file_name(seahash("t"), "x");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THROW(c.paged(), IoError);
}

}  // namespace
}  // namespace quvelon
