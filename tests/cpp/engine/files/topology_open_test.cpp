// Topology files through compaction and the opens: a paged engine that takes
// its view into the maps keeps every answer, the staged-file names, and the
// conversion of an inline snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/files/manifest_file.h"
#include "engine/files/open.h"
#include "engine/files/snapshot_file.h"
#include "engine/files/staged_files.h"
#include "records/snapshot.h"
#include "engine/files/topology_build.h"
#include "storage/topology_writer.h"
#include "util/json/value.h"
#include "util/durable_file.h"
#include "util/io_error.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() /
           ("qv_topo_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void put(Engine& e, std::string_view coll, std::string_view key, std::string_view extra = "") {
  e.put(std::string(coll) + "/" + std::string(key),
        R"({"_collection":")" + std::string(coll) + R"(","_key":")" + std::string(key) + "\"" +
            std::string(extra) + "}");
}

// Every out-list in reader order, with type names and attributes.
std::vector<std::string> edges(const Engine& e, const std::vector<std::string>& slugs) {
  std::vector<std::string> out;
  for (const std::string& s : slugs) {
    for (const AdjEntry& a : e.out_edges(seahash(s))) {
      const std::string* name = e.edge_store().type_name(a.edge_type);
      const auto attrs = e.edge_attributes(a);
      const auto to = e.node_by_id(a.neighbour);
      out.push_back(s + "->" + (to ? std::string(to->slug) : "?") + ":" + (name ? *name : "") + ":" +
                    (attrs ? payload_value_to_json(*attrs) : ""));
    }
  }
  return out;
}

TEST(EdgeSlots, RemovedEdgesSlotsComeBackAfterCompactAndReopen) {
  TempDir dir;
  {
    auto e = open_existing(dir.path, EngineOptions::read_write());
    put(*e, "p", "a");
    put(*e, "p", "b");
    e->edge_store_for_testing().set_slot_limit_for_testing(2);
    e->link_meta("p/a", "p/b", "T", R"({"w":1})");
    e->unlink("p/a", "p/b", "T");
    e->link_meta("p/a", "p/b", "T", R"({"w":2})");
    // The refusal names the way out, and an engine keeps its slots through COMPACT.
    for (int round = 0; round < 2; ++round) {
      try {
        e->link_meta("p/b", "p/a", "T", R"({"w":3})");
        FAIL() << "no refusal";
      } catch (const IoError& err) {
        EXPECT_NE(std::string(err.what()).find("run COMPACT, then close and reopen"),
                  std::string::npos)
            << err.what();
      }
      e->compact();
    }
  }
  auto e = open_existing(dir.path, EngineOptions::read_write());
  EXPECT_EQ(e->edge_store().slot_count(), 1u);  // the listed edge's only
  e->edge_store_for_testing().set_slot_limit_for_testing(2);
  e->link_meta("p/b", "p/a", "T", R"({"w":3})");
  EXPECT_EQ(edges(*e, {"p/a", "p/b"}),
            (std::vector<std::string>{R"(p/a->p/b:T:{"w":2})", R"(p/b->p/a:T:{"w":3})"}));
}

TEST(PagedCompaction, TakingTheViewIntoTheMapsKeepsEveryAnswer) {
  TempDir dir;
  {
    auto e = open_existing(dir.path, EngineOptions::read_write());
    put(*e, "p", "ann");
    put(*e, "p", "bob");
    put(*e, "p", "gone");
    put(*e, "g", "pt", R"(,"geometry":{"type":"Point","coordinates":[12.5,41.9]})");
    e->link("p/ann", "p/bob", "knows");
    e->link_meta("p/ann", "g/pt", "at", R"({"w":2,"tag":"x"})");
    e->link("p/gone", "p/ann", "knows");
    e->compact();
  }
  auto e = open_existing(dir.path, EngineOptions::paged_open());
  ASSERT_TRUE(e->paged_topology());
  EXPECT_EQ(e->node_count(), 0u);  // everything is served from the files
  // Writes on top: a new edge after the paged ones, a re-put paged node, a
  // deleted one (its paged edges go with it).
  e->link("p/ann", "p/new", "knows");
  put(*e, "p", "new");
  put(*e, "p", "bob", R"(,"v":2)");
  e->remove("p/gone");
  const std::vector<std::string> slugs = {"p/ann", "p/bob", "p/gone", "p/new", "g/pt"};
  const std::vector<std::string> before = edges(*e, slugs);
  ASSERT_EQ(before, (std::vector<std::string>{"p/ann->p/bob:knows:", "p/ann->g/pt:at:{\"tag\":\"x\",\"w\":2}",
                                              "p/ann->p/new:knows:"}));
  const auto spatial_before = e->spatial_entries();

  e->materialize_paged_view();
  EXPECT_FALSE(e->paged_topology());
  EXPECT_EQ(e->node_count(), 4u);
  EXPECT_EQ(edges(*e, slugs), before);
  EXPECT_FALSE(e->contains("p/gone"));
  EXPECT_NE(e->get("p/bob")->find("\"v\":2"), std::string::npos);
  EXPECT_EQ(e->spatial_entries().size(), spatial_before.size());
  EXPECT_EQ(e->collection_node_ids(seahash("p")).size(), 3u);

  // Compacting it keeps the same answers through the files (whose lists are
  // ordered by neighbour).
  e->compact();
  e.reset();
  auto again = open_existing(dir.path, EngineOptions::read_write());
  std::vector<std::string> after = edges(*again, slugs), want = before;
  std::sort(after.begin(), after.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  EXPECT_EQ(again->node_count(), 4u);
}

TEST(StagedFiles, OnlyTheDirectorysOwnNamesAreStaged) {
  for (std::string_view name : {"payloads.bin", "snapshot.json", "nodes.bin", "collections.bin",
                                "spatialgrid.bin", "gin.bin", "field_table.bin.2",
                                "fieldidx_12_6e616d65.bin"})
    EXPECT_TRUE(is_stageable_file_name(name)) << name;
  for (std::string_view name : {"wal.log", "db.lock", "notes", "nodes.bin.tmp", "fieldidx_.bin", "x.bin"})
    EXPECT_FALSE(is_stageable_file_name(name)) << name;

  TempDir dir;
  fs::create_directories(dir.path);
  stage_db_file(dir.path, "snapshot.json", "s");
  stage_db_file(dir.path, "nodes.bin", "n");
  stage_db_file(dir.path, "adj_fwd.bin", "a");
  EXPECT_EQ(staged_file_names(dir.path),
            (std::vector<std::string>{"adj_fwd.bin", "nodes.bin", "snapshot.json"}));
  install_staged_files(dir.path);
  EXPECT_TRUE(staged_file_names(dir.path).empty());
  EXPECT_TRUE(fs::exists(dir.path / "snapshot.json") && fs::exists(dir.path / "nodes.bin"));
}

TEST(LargeSnapshot, AnInlineSnapshotIsConvertedToTopologyFiles) {
  TempDir dir;
  fs::create_directories(dir.path);
  // An inline snapshot, as older builds wrote it.
  {
    auto e = Engine::new_empty();
    put(*e, "p", "ann", R"(,"n":1)");
    put(*e, "p", "bob");
    e->link_meta("p/ann", "p/bob", "knows", R"({"since":1999})");
    write_snapshot_file(dir.path, e->build_snapshot(false));
  }
  // Topology files left beside it by a conversion that stopped before its
  // snapshot was replaced (here: of other data) are not the topology.
  {
    auto other = Engine::new_empty();
    put(*other, "q", "stale");
    write_topology_files(*other, dir.path);
  }
  for (const EngineOptions& options : {EngineOptions::paged_open(), EngineOptions::read_write()}) {
    auto e = open_existing(dir.path, options);
    EXPECT_FALSE(e->paged_topology());
    EXPECT_TRUE(e->contains("p/ann"));
    EXPECT_FALSE(e->contains("q/stale"));
    if (!options.paged) convert_large_snapshot(*e, dir.path);
  }
  EXPECT_TRUE(read_snapshot_file(dir.path / kSnapshotFileName).topology_in_files);
  EXPECT_TRUE(fs::exists(dir.path / "nodes.bin"));
  // The converted directory has the manifest a compaction would have left.
  const Manifest listed = parse_manifest(read_whole_file(dir.path / kManifestFileName));
  EXPECT_TRUE(std::any_of(listed.segments.begin(), listed.segments.end(),
                          [](const Segment& g) { return g.name == kSnapshotFileName; }));
  auto e = open_existing(dir.path, EngineOptions::read_write());
  EXPECT_EQ(e->node_count(), 2u);
  EXPECT_NE(e->get("p/ann")->find("\"n\":1"), std::string::npos);
  EXPECT_EQ(edges(*e, {"p/ann"}), (std::vector<std::string>{"p/ann->p/bob:knows:{\"since\":1999}"}));
  e.reset();
  auto paged = open_existing(dir.path, EngineOptions::paged_open());
  EXPECT_TRUE(paged->paged_topology());
  EXPECT_EQ(edges(*paged, {"p/ann"}), (std::vector<std::string>{"p/ann->p/bob:knows:{\"since\":1999}"}));
}

// A compaction reads every payload and writes each back as text, and its manifest says
// so: neither the engine that compacted nor any open of what it wrote reads a payload
// again to find the undecodable ones. A manifest that does not say so (an older one, or
// one written beside payloads no compaction read) has every payload read.
TEST(TopologyOpen, OpensOfACompactedDirectoryReadNoPayloadToFindUndecodableOnes) {
  TempDir dir;
  constexpr uint64_t kNodes = 40;
  {
    auto e = open_existing(dir.path, EngineOptions::read_write());
    for (uint64_t i = 0; i < kNodes; ++i) put(*e, "c", "k" + std::to_string(i));
    e->compact();
    EXPECT_TRUE(e->undecodable_nodes().empty());
    EXPECT_EQ(e->undecodable_pass_reads_for_testing(), 0u);
  }
  const auto opens = {EngineOptions::read_write(), EngineOptions::paged_open(), EngineOptions::read_only_open()};
  for (const EngineOptions& options : opens) {
    auto e = open_existing(dir.path, options);
    EXPECT_TRUE(e->undecodable_nodes().empty());
    EXPECT_EQ(e->undecodable_pass_reads_for_testing(), 0u) << int(options.paged) << int(options.read_only);
    EXPECT_EQ(e->stored_node_count(), kNodes);
  }
  Manifest m = parse_manifest(read_whole_file(dir.path / kManifestFileName));
  ASSERT_TRUE(m.payloads_checked);
  m.payloads_checked = false;
  std::string unchecked;
  serialize_manifest(unchecked, m);
  write_db_file(dir.path, kManifestFileName, unchecked);
  for (const EngineOptions& options : opens) {
    auto e = open_existing(dir.path, options);
    EXPECT_TRUE(e->undecodable_nodes().empty());
    EXPECT_EQ(e->undecodable_pass_reads_for_testing(), kNodes) << int(options.paged) << int(options.read_only);
  }
}

}  // namespace
}  // namespace quvelon
