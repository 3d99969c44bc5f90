// Index files through compaction and reopen: the manifest lists the files as
// they are, search.bin is loaded when it matches the schemas and the data,
// and a missing, damaged or outdated file is rebuilt instead of believed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/engine.h"
#include "engine/files/manifest_file.h"
#include "engine/files/open.h"
#include "records/snapshot.h"
#include "engine/files/search_files.h"
#include "util/durable_file.h"
#include "field_index/field_index_file.h"
#include "util/crc32.h"
#include "util/seahash.h"
#include "../../util/temp_dir.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Engine> open_rw(const fs::path& dir) { return open_existing(dir, EngineOptions::read_write()); }

// The node ids the collection's search index finds for `q`, sorted.
std::vector<uint64_t> found(const Engine& e, std::string_view collection, std::string_view q) {
  const SearchIndex* ix = e.search_index_for(collection);
  if (ix == nullptr) return {};
  std::vector<uint64_t> ids = ix->matching_ids(q, std::nullopt);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> ids_of(std::initializer_list<std::string_view> slugs) {
  std::vector<uint64_t> out;
  for (std::string_view s : slugs) out.push_back(seahash(s));
  std::sort(out.begin(), out.end());
  return out;
}

// A directory with a search index on `a.t`, a btree index on `a.n` and a
// BM25 index on `body`, compacted once.
void fill_and_compact(const fs::path& dir) {
  auto e = open_rw(dir);
  e->put("a/1", R"({"_collection":"a","_key":"1","t":"apple pie","n":1,"body":"red fruit"})");
  e->put("a/2", R"({"_collection":"a","_key":"2","t":"cherry tart","n":2,"body":"dark fruit"})");
  e->execute("CREATE INDEX ON a USING search (t)", {});
  e->execute("CREATE INDEX ON a USING btree (n)", {});
  e->execute("CREATE INDEX ON a USING bm25 (body)", {});
  e->compact();
}

TEST(ManifestRecord, WrittenFormReadsBack) {
  Manifest m{1, 7, {{"payloads.bin", 4096, 0}, {"search.bin", 13, 4294967295u}}, 1700000000, true};
  std::string out;
  serialize_manifest(out, m);
  EXPECT_EQ(out,
            R"({"version":1,"generation":7,"segments":[{"name":"payloads.bin","size":4096,"crc32":0},)"
            R"({"name":"search.bin","size":13,"crc32":4294967295}],"created_unix":1700000000,)"
            R"("payloads_checked":true})");
  const Manifest back = parse_manifest(out);
  EXPECT_TRUE(back.payloads_checked);
  EXPECT_EQ(back.generation, 7u);
  ASSERT_EQ(back.segments.size(), 2u);
  EXPECT_EQ(back.segments[1].name, "search.bin");
  EXPECT_EQ(back.segments[1].crc32, 4294967295u);
}

TEST(Compaction, ManifestListsTheDirectoryFilesAsWritten) {
  TempDir d;
  fill_and_compact(d.path);
  const Manifest m = parse_manifest(read_whole_file(d.path / kManifestFileName));
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.generation, 1u);
  EXPECT_GT(m.created_unix, 1600000000u);
  std::vector<std::string> names;
  for (const Segment& g : m.segments) {
    names.push_back(g.name);
    const std::string bytes = read_whole_file(d.path / g.name);
    EXPECT_EQ(g.size, bytes.size()) << g.name;
    EXPECT_EQ(g.crc32, crc32(bytes)) << g.name;
  }
  const std::string field_file = field_index_file_name(seahash("a"), "n");
  for (const std::string want : {"snapshot.json", "payloads.bin", "bm25.bin", "search.bin"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_NE(std::find(names.begin(), names.end(), field_file), names.end());
  // Never the log, the lock, temporaries or the manifest itself.
  for (const std::string& n : names) {
    EXPECT_NE(n, "wal.log");
    EXPECT_NE(n, "db.lock");
    EXPECT_NE(n, "manifest.json");
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
  }

  // The field index file answers like the engine's index.
  auto file = FieldIndexFile::open_bytes(d.path / field_file);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->eq_ids(BtreeKey::number(2)), std::vector<uint64_t>{seahash("a/2")});
  EXPECT_EQ(read_whole_file(d.path / "bm25.bin").substr(0, 8), "QVBM2501");

  // Each compaction is the next generation; a later write leaves the
  // manifest's payloads.bin segment a true prefix of the growing file.
  {
    auto e = open_rw(d.path);
    e->compact();
    e->put("a/3", R"({"_collection":"a","_key":"3","t":"plum"})");
  }
  const Manifest m2 = parse_manifest(read_whole_file(d.path / kManifestFileName));
  EXPECT_EQ(m2.generation, 2u);
  const auto payloads = std::find_if(m2.segments.begin(), m2.segments.end(),
                                     [](const Segment& g) { return g.name == "payloads.bin"; });
  ASSERT_NE(payloads, m2.segments.end());
  const std::string grown = read_whole_file(d.path / "payloads.bin");
  ASSERT_GT(grown.size(), payloads->size);
  EXPECT_EQ(crc32(std::string_view(grown).substr(0, payloads->size)), payloads->crc32);
}

// A compact vector index is staged with the snapshot and listed like the
// other index files; without one, no vecidx.bin appears.
TEST(Compaction, VecidxFileOnlyForACompactVectorIndex) {
  TempDir d;
  fill_and_compact(d.path);
  EXPECT_FALSE(fs::exists(d.path / "vecidx.bin"));
  {
    auto e = open_rw(d.path);
    CompactVectorIndex ix;
    ix.dims = 1;
    ix.ids = {seahash("a/1")};
    ix.codes = {9};
    ix.level0_offsets = {0, 0};
    e->set_compact_vector_index("emb", ix);
    e->compact();
  }
  const std::string bytes = read_whole_file(d.path / "vecidx.bin");
  EXPECT_EQ(bytes.substr(0, 8), "QVVEC001");
  const Manifest m = parse_manifest(read_whole_file(d.path / kManifestFileName));
  const auto seg = std::find_if(m.segments.begin(), m.segments.end(),
                                [](const Segment& g) { return g.name == "vecidx.bin"; });
  ASSERT_NE(seg, m.segments.end());
  EXPECT_EQ(seg->crc32, crc32(bytes));
}

TEST(Compaction, TheManifestChangesOnlyWithTheFilesItLists) {
  TempDir d;
  fill_and_compact(d.path);
  const std::string listed = read_whole_file(d.path / kManifestFileName);
  auto e = open_rw(d.path);
  e->put("a/3", R"({"_collection":"a","_key":"3","t":"plum"})");
  // The snapshot's temporary name taken by a directory: the write fails
  // before the commit, and the old snapshot keeps its manifest.
  fs::create_directory(d.path / "snapshot.json.tmp");
  EXPECT_THROW(e->compact(), IoError);
  EXPECT_EQ(read_whole_file(d.path / kManifestFileName), listed);
  fs::remove(d.path / "snapshot.json.tmp");
  e.reset();
  {
    auto back = open_rw(d.path);
    EXPECT_TRUE(back->contains("a/3"));
    back->compact();
  }
  const Manifest m = parse_manifest(read_whole_file(d.path / kManifestFileName));
  EXPECT_EQ(m.generation, parse_manifest(listed).generation + 1);
  for (const Segment& g : m.segments) EXPECT_EQ(g.size, fs::file_size(d.path / g.name)) << g.name;
}

TEST(SearchFile, ReopenLoadsOnlyTheFileTheManifestLists) {
  TempDir d;
  fill_and_compact(d.path);
  // A file that answers differently from the payloads (same schema): only a
  // load can make the reopened engine answer from it.
  std::string planted;
  {
    auto other = Engine::new_empty();
    other->put("a/1", R"({"_collection":"a","_key":"1","t":"zebra"})");
    other->build_search_index("a", {"t"});
    planted = *encode_search_file(*other);
  }
  // Not the file the compaction wrote: rebuilt from the payloads.
  Manifest m = parse_manifest(read_whole_file(d.path / kManifestFileName));
  {
    spit(d.path / "search.bin", planted);
    auto e = open_rw(d.path);
    EXPECT_TRUE(found(*e, "a", "zebra").empty());
    EXPECT_EQ(found(*e, "a", "cherry"), ids_of({"a/2"}));
  }
  // Listed by the manifest: loaded as it is.
  spit(d.path / "search.bin", planted);
  for (Segment& g : m.segments)
    if (g.name == "search.bin") g = Segment{g.name, planted.size(), crc32(planted)};
  std::string text;
  serialize_manifest(text, m);
  spit(d.path / kManifestFileName, text);
  {
    auto e = open_rw(d.path);
    EXPECT_EQ(found(*e, "a", "zebra"), ids_of({"a/1"}));
    EXPECT_TRUE(found(*e, "a", "cherry").empty());
    EXPECT_TRUE(e->load_search_file(d.path / "search.bin"));
  }
}

TEST(SearchFile, UnusableFilesAreRebuiltAndWrittenAgain) {
  // Each case damages or replaces search.bin after a compaction; the reopen
  // must answer from the payloads and leave a file that loads.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"cut short", [](const fs::path& p) { spit(p, read_whole_file(p).substr(0, 40)); }},
      {"file magic", [](const fs::path& p) { spit(p, "QVSRCH02" + read_whole_file(p).substr(8)); }},
      {"other fields",
       [](const fs::path& p) {
         auto other = Engine::new_empty();
         other->put("a/1", R"({"_collection":"a","_key":"1","u":"zebra"})");
         other->build_search_index("a", {"u"});
         spit(p, *encode_search_file(*other));
       }},
      {"no index for a",
       [](const fs::path& p) {
         auto other = Engine::new_empty();
         other->put("b/1", R"({"_collection":"b","_key":"1","t":"zebra"})");
         other->build_search_index("b", {"t"});
         spit(p, *encode_search_file(*other));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fill_and_compact(d.path);
    c.spoil(d.path / "search.bin");
    auto e = open_rw(d.path);
    EXPECT_EQ(found(*e, "a", "cherry"), ids_of({"a/2"}));
    EXPECT_TRUE(found(*e, "a", "zebra").empty());
    EXPECT_EQ(e->search_index_for("b"), nullptr);
    auto fresh = Engine::new_empty();
    for (const auto& [name, schema] : e->table_schemas()) fresh->set_table_schema(name, schema);
    EXPECT_TRUE(fresh->load_search_file(d.path / "search.bin"));
  }
}

TEST(SearchFile, ALogThatChangedNodesOrSchemasIsNotCoveredByTheFile) {
  TempDir d;
  fill_and_compact(d.path);
  {
    auto e = open_rw(d.path);
    e->put("a/3", R"({"_collection":"a","_key":"3","t":"banana split"})");
  }
  {
    auto e = open_rw(d.path);
    EXPECT_EQ(found(*e, "a", "banana"), ids_of({"a/3"}));
  }
  // A schema change in the log with no node written: the index is now over
  // another field, and the file's index over `t` is not taken.
  TempDir d2;
  fill_and_compact(d2.path);
  {
    auto e = open_rw(d2.path);
    e->execute("DROP INDEX ON a USING search (t)", {});
    e->execute("CREATE INDEX ON a USING search (body)", {});
  }
  {
    auto e = open_rw(d2.path);
    EXPECT_EQ(found(*e, "a", "dark"), ids_of({"a/2"}));
    EXPECT_TRUE(found(*e, "a", "cherry").empty());
  }
}

TEST(Compaction, SearchFileOfAnEarlierStateNeverOutlivesTheSnapshot) {
  TempDir d;
  fill_and_compact(d.path);
  {
    auto e = open_rw(d.path);
    e->put("a/3", R"({"_collection":"a","_key":"3","t":"banana split"})");
    // search.bin cannot be written this time (a field name too long for the
    // format), as if the compaction had stopped just before it.
    e->put("b/1", R"({"_collection":"b","_key":"1"})");
    e->build_search_index("b", {std::string(70000, 'f')});
    e->compact();
    EXPECT_FALSE(fs::exists(d.path / "search.bin"));
    const Manifest m = parse_manifest(read_whole_file(d.path / kManifestFileName));
    for (const Segment& g : m.segments) EXPECT_NE(g.name, "search.bin");
  }
  auto e = open_rw(d.path);
  EXPECT_EQ(found(*e, "a", "banana"), ids_of({"a/3"}));
  EXPECT_TRUE(fs::exists(d.path / "search.bin"));

  // Without any search index compaction leaves no search.bin behind.
  e->execute("DROP INDEX ON a USING search (t)", {});
  e->compact();
  EXPECT_FALSE(fs::exists(d.path / "search.bin"));
}

TEST(Compaction, InMemoryAndReadOnlyEnginesWriteNoIndexFile) {
  auto mem = Engine::new_empty();
  mem->put("a/1", R"({"_collection":"a","_key":"1","t":"x"})");
  mem->compact();
  TempDir d;
  fill_and_compact(d.path);
  const Manifest before = parse_manifest(read_whole_file(d.path / kManifestFileName));
  {
    auto e = open_existing(d.path, EngineOptions::read_only_open());
    e->compact();
    EXPECT_EQ(found(*e, "a", "apple"), ids_of({"a/1"}));
  }
  const Manifest after = parse_manifest(read_whole_file(d.path / kManifestFileName));
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.created_unix, before.created_unix);
}

}  // namespace
}  // namespace quvelon
