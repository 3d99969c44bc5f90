// The snapshot file, and building and restoring the snapshot record.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "engine/files/snapshot_file.h"
#include "records/snapshot.h"
#include "util/durable_file.h"
#include "util/coding.h"
#include "util/json/value.h"
#include "util/seahash.h"
#include "../../util/temp_dir.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

// Builds the 16 bytes that open a snapshot file: 8 of magic, 4 of version with the low byte first,
// and 4 from `tail`. Version 3 gives 03 00 00 00 after the magic. The default `tail` passes its
// length because a string_view made from the bare literal would stop at the first NUL and be
// empty.
std::string header_with_version(uint32_t v, std::string_view tail = std::string_view("\0\0\0\0", 4)) {
  // The length keeps the two NULs that pad the magic; without it the string would end after six
  // characters.
  std::string h("QVSNAP\0\0", 8);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  h.append(tail);
  return h;
}

// Writes each case over the same file and reads it back, then checks what write_snapshot_file puts
// on disk. The version is checked in two places: a header of 4 is refused, and so is a body saying
// 12 behind a header of 3. A file without the magic is read as a body from its first byte.
TEST(SnapshotFile, HeaderVersionsAndHeaderlessBodies) {
  TempDir d;
  const fs::path p = d.path / "snapshot.json";
  const std::string body = R"({"version":3,"nodes":[],"edges":[]})";
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: reads
  };
  // The first case fills the last four header bytes with 0xff and must still read, so those bytes
  // are not held to zero. A header version of 0 is accepted too.
  const Case cases[] = {
      {header_with_version(3, "\xff\xff\xff\xff") + body, nullptr},
      {header_with_version(0) + body, nullptr},
      {body, nullptr},
      {header_with_version(4) + body, "snapshot format v4; this build supports up to v3"},
      {header_with_version(3) + R"({"version":12,"nodes":[],"edges":[]})",
       "snapshot format v12; this build supports up to v3"},
      // Magic with nonzero padding: the file is all body.
      {std::string("QVSNAP\1\0", 8) + std::string(8, '\0') + body, "expected value at line 1"},
      {header_with_version(3), "EOF while parsing a value"},
      {"{}", "missing field `version`"},
  };
  for (const Case& c : cases) {
    spit(p, c.bytes);
    // Stays empty unless the read throws, so an empty string below stands for success.
    std::string got;
    try {
      read_snapshot_file(p);
    } catch (const std::exception& e) {
      got = e.what();
    }
    if (!c.error) {
      EXPECT_EQ(got, "");
    } else {
      // Looks for a part of the message only, so the text around it may change without breaking
      // the case.
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
  EXPECT_EQ(newer_format_message(4),
            "this database was written by a newer quvelon (snapshot format v4; this build supports up to v3). "
            "Your data is intact \u2014 this is a version check, not corruption.\n"
            "  \u2192 Upgrade quvelon to the version that wrote it, then open normally.\n"
            "  \u2192 Or open it with that newer quvelon and run `quvelon migrate <db>` to rewrite it in a "
            "format this build can read.");

  Snapshot s;
  s.version = 3;
  // Engages the optional with an empty list, so the record has schemas but none in it.
  s.schemas.emplace();
  // Takes the directory and picks the file name itself, while read_snapshot_file above takes the
  // full path.
  write_snapshot_file(d.path, s);
  const std::string written = slurp(p);
  EXPECT_EQ(written.substr(0, 16), header_with_version(3));
  EXPECT_EQ(written.substr(16), serialize_snapshot(s));
  // The temporary name must be gone once the write returns.
  EXPECT_FALSE(fs::exists(d.path / "snapshot.json.tmp"));
}

// A populated engine: nodes, edges with attributes and keys, a schema,
// vectors with an HNSW index, and a field index.
std::unique_ptr<Engine> populated() {
  auto e = Engine::new_empty();
  e->put("people/ann", R"({"_collection":"people","_key":"ann","age":31,"name":"Ann"})");
  e->put("people/bob", R"({"_collection":"people","_key":"bob","age":27})");
  e->put("cities/oslo", R"({"_collection":"cities","_key":"oslo","pop":700000})");
  e->link("people/ann", "people/bob", "knows");
  e->link("people/ann", "cities/oslo", "lives_in");
  // Both writes carry the key v1, so the second replaces the attributes of the first instead of
  // adding an edge. With the two plain links the engine ends at three edges, a count the tests
  // below rely on.
  e->link_meta("people/bob", "cities/oslo", "visited", R"({"_key":"v1","times":3,"note":"summer","ok":true})");
  e->link_meta("people/bob", "cities/oslo", "visited", R"({"_key":"v1","times":4})");
  TableSchema schema;
  schema.collection = "people";
  schema.indexes = index_hint_with_key();
  schema.indexes.range = {"age"};
  schema.indexes.vector = {"emb"};
  e->set_table_schema("people", schema);
  // Both vectors go in before hnsw_build, so the graph is built over the two of them.
  e->put_vector("people/ann", "emb", std::vector<float>{1.0f, 0.0f});
  e->put_vector("people/bob", "emb", std::vector<float>{0.5f, 0.25f});
  (void)e->hnsw_build("emb", 8, 64, Metric::L2);
  e->create_btree_index("people", "age");
  return e;
}

// Renders the edges leaving `slug` as "to|type|attributes", with "?" for an unknown slug or type
// and "-" where there are no attributes.
std::vector<std::string> edge_texts(const Engine& e, std::string_view slug) {
  std::vector<std::string> out;
  for (const EdgeRow& r : e.edges_from(slug)) {
    out.push_back(r.to_slug.value_or("?") + "|" + r.edge_type.value_or("?") + "|" +
                  (r.meta ? r.meta->dump() : std::string("-")));
  }
  // Edges may come back in another order after a restore; sorting leaves only their content to
  // compare.
  std::sort(out.begin(), out.end());
  return out;
}

// Compares two engines filled by populated(): the slugs, the "emb" graph and the "age" index are
// fixed here. It returns void because the ASSERT macros need that, and a failed one leaves only
// this helper, not the test that called it.
void expect_same(const Engine& a, const Engine& b) {
  for (const char* slug : {"people/ann", "people/bob", "cities/oslo"}) {
    // The snapshot holds documents as values: keys come back in sorted order.
    ASSERT_TRUE(a.get(slug) && b.get(slug)) << slug;
    EXPECT_EQ(json::parse(*a.get(slug)), json::parse(*b.get(slug))) << slug;
    EXPECT_EQ(edge_texts(a, slug), edge_texts(b, slug)) << slug;
    EXPECT_EQ(a.get_vector(slug, "emb"), b.get_vector(slug, "emb")) << slug;
  }
  EXPECT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.edge_count(), b.edge_count());
  EXPECT_EQ(a.table_schemas(), b.table_schemas());
  // Checked first because the at() calls below would throw on a missing graph.
  ASSERT_TRUE(b.hnsw_graphs().contains("emb"));
  EXPECT_EQ(a.hnsw_graphs().at("emb").nodes(), b.hnsw_graphs().at("emb").nodes());
  EXPECT_EQ(a.hnsw_graphs().at("emb").entry_point, b.hnsw_graphs().at("emb").entry_point);
  // The restored graph measures with the restored vectors.
  const std::vector<float> q{0.9f, 0.1f};
  // Asks for two results from a graph of two vectors, so both must be found. By squared distance
  // from (0.9, 0.1), ann at (1, 0) is 0.02 away and bob at (0.5, 0.25) is 0.1825.
  const auto found_a = a.hnsw_graphs().at("emb").search(q, 2, 10, Metric::L2);
  const auto found_b = b.hnsw_graphs().at("emb").search(q, 2, 10, Metric::L2);
  ASSERT_EQ(found_a.size(), 2u);
  ASSERT_EQ(found_b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found_a[i].node, found_b[i].node);
    EXPECT_EQ(found_a[i].distance, found_b[i].distance);
  }
  EXPECT_EQ(b.hnsw_metrics().at("emb"), Metric::L2);
  EXPECT_EQ(b.hnsw_params().at("emb").m, 8u);
  const BtreeIndex* ia = a.field_index_for(node_id("people"), "age").memory();
  const BtreeIndex* ib = b.field_index_for(node_id("people"), "age").memory();
  ASSERT_TRUE(ia && ib);
  // The sizes must match before the loop, which tests only `x` against its end; a shorter `ib`
  // would let `y` run past its own.
  ASSERT_EQ(ia->entries.size(), ib->entries.size());
  for (auto x = ia->entries.begin(), y = ib->entries.begin(); x != ia->entries.end(); ++x, ++y) {
    EXPECT_TRUE(btree_key_equal(x->first, y->first));
    EXPECT_EQ(x->second, y->second);
  }
}

// The inline record holds nodes and edges but no field indexes. expect_same still demands the
// "age" index in the restored engine, so the restore has to build it again.
TEST(SnapshotBuild, InlineSnapshotRestoresAnEqualEngine) {
  auto a = populated();
  const Snapshot s = a->build_snapshot(false);
  EXPECT_FALSE(s.is_disk_backed);
  EXPECT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(s.edges.size(), 3u);
  EXPECT_FALSE(s.btree_indexes.has_value());
  // Through the JSON form, as an open reads it.
  Snapshot back = parse_snapshot(serialize_snapshot(s));
  auto b = Engine::new_empty();
  b->restore_snapshot(std::move(back), true);
  expect_same(*a, *b);
  // The keyed edge keeps its key: a later keyed write updates it in place.
  b->link_meta("people/bob", "cities/oslo", "visited", R"({"_key":"v1","times":5})");
  // Had the key been lost on the way, this write would add a fourth edge instead of updating the
  // third.
  EXPECT_EQ(b->edge_count(), a->edge_count());
}

// Every edge of populated() joins two stored nodes, so the record lists none of them. The one
// field index does travel in it, with an entry for each of the ages 27 and 31.
TEST(SnapshotBuild, DiskBackedRecordCarriesBtreesAndNoTopology) {
  auto a = populated();
  const Snapshot s = a->build_snapshot(true);
  EXPECT_TRUE(s.is_disk_backed && s.topology_in_files);
  EXPECT_TRUE(s.nodes.empty() && s.edges.empty());
  ASSERT_TRUE(s.btree_indexes.has_value());
  ASSERT_EQ(s.btree_indexes->size(), 1u);
  EXPECT_EQ(s.btree_indexes->at(0).entries.size(), 2u);
}

// An edge is kept in the record when one of its ends is not a node: people/later is missing as a
// target and nobody/1 as a source. The three edges of populated() have both ends and stay out,
// which leaves two.
TEST(SnapshotBuild, DiskBackedRecordCarriesWhatTheTopologyFilesCannot) {
  auto a = populated();
  a->link("people/ann", "people/later", "knows");
  a->link_meta("nobody/1", "people/bob", "likes", R"({"w":1})");
  a->put_vector("nobody/2", "emb", std::vector<float>{2.0f, 1.0f});
  const Snapshot s = a->build_snapshot(true);
  ASSERT_EQ(s.edges.size(), 2u);
  std::vector<std::string> edges;
  for (const SnapEdge& e : s.edges) edges.push_back(e.from + ">" + e.to + ":" + e.edge_type);
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{"nobody/1>people/bob:likes", "people/ann>people/later:knows"}));
  ASSERT_TRUE(s.vectors.has_value());
  // Three are ann, bob and nobody/2: the record carries the vectors of stored nodes as well, not
  // just the one without a node.
  EXPECT_EQ(s.vectors->size(), 3u);
  // Once the end is a node, the files hold its edge: the slug is forgotten.
  a->put("people/later", R"({"_collection":"people","_key":"later"})");
  // The slug is looked up only after this call, which is where it gets dropped. nobody/1 still has
  // no node, so its slug and its one edge remain.
  a->trim_memory();
  EXPECT_FALSE(a->unstored_slugs().contains(node_id("people/later")));
  EXPECT_TRUE(a->unstored_slugs().contains(node_id("nobody/1")));
  EXPECT_EQ(a->build_snapshot(true).edges.size(), 1u);
}

// Pins the exact text of an empty record: schemas appear as an empty list, while vectors and field
// indexes have no key at all.
TEST(SnapshotBuild, EmptyEngineAndUnnamedTypes) {
  auto e = Engine::new_empty();
  EXPECT_EQ(serialize_snapshot(e->build_snapshot(false)),
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[],"edges":[],"schemas":[]})");
  e->put("a/x", R"({"_collection":"a","_key":"x"})");
  // Goes past link() to store an edge under a type hash of 255 that was not computed from a name.
  // The edge runs from a/x to itself, so both ends are nodes. In hex 255 is ff, padded to 16
  // digits in the form accepted below.
  e->edge_store_for_testing().add_edge(node_id("a/x"), node_id("a/x"), 255, "");
  const Snapshot s = e->build_snapshot(false);
  ASSERT_EQ(s.edges.size(), 1u);
  // The empty name is a recorded name; an unrecorded hash has the hex form.
  EXPECT_TRUE(s.edges[0].edge_type.empty() || s.edges[0].edge_type == "00000000000000ff");
}

// a/x is dropped because its payload is an array, yet the edge from nobody/1 is kept although that
// end has no node. Of the two schemas for "a" the second wins, seen by its hash list holding _key.
TEST(SnapshotRestore, SkipsRefusedElementsAndKeepsTheLaterDuplicates) {
  Snapshot s = parse_snapshot(
      R"({"version":3,"nodes":[{"slug":"a/x","payload":[1]},{"slug":"a/y","payload":{"_collection":"a","_key":"y"}}],)"
      R"("edges":[{"from":"nobody/1","to":"a/y","edge_type":"t"}],)"
      R"("schemas":[{"collection":"a","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}},)"
      R"({"collection":"a","fields":[],"indexes":{"hash":["_key"],"range":["n"],"fulltext":[],"bm25":[],"spatial":[],)"
      R"("build_versions":{"btree:n":1}}}],)"
      R"("btree_indexes":[{"collection_hash":7,"field":"f","entries":[[{"Str":"b"},[1]],[{"Number":-0.0},[2]],)"
      R"([{"Number":0.0},[3]],[{"Str":"b"},[4]]]}]})");
  auto e = Engine::new_empty();
  e->restore_snapshot(std::move(s), true);
  EXPECT_FALSE(e->contains("a/x"));
  EXPECT_TRUE(e->contains("a/y"));
  EXPECT_EQ(e->edge_count(), 1u);
  EXPECT_EQ(e->table_schemas().at("a").indexes.hash, std::vector<std::string>{"_key"});
  const BtreeIndex* f = e->field_index_for(7, "f").memory();
  ASSERT_TRUE(f);
  // Four pairs become three entries: "b" occurs twice and keeps the later id 4, while -0.0 and 0.0
  // count as different keys, with ids 2 and 3.
  ASSERT_EQ(f->entries.size(), 3u);
  EXPECT_EQ(f->query_eq(BtreeKey::str("b"))->at(0), 4u);
  EXPECT_EQ(f->query_eq(BtreeKey::number(-0.0))->at(0), 2u);
  // Declared with build version 1 but not carried by the snapshot: built.
  EXPECT_TRUE(e->field_index_for(node_id("a"), "n"));
}

// a/x has an offset but no length, so it is skipped. a/y is listed twice and must still count as
// one node.
TEST(SnapshotRestore, DiskBackedNodesNeedOffsetAndLength) {
  Snapshot s = parse_snapshot(
      R"({"version":3,"is_disk_backed":true,"nodes":[{"slug":"a/x","payload_offset":0},)"
      R"({"slug":"a/y","payload_offset":0,"payload_len":2,"collection":"a"},)"
      R"({"slug":"a/y","payload_offset":0,"payload_len":2,"collection":"a"}],"edges":[]})");
  auto e = Engine::new_empty();
  // Supplies the two bytes that offset 0 and length 2 in the record refer to.
  e->store_payload("{}");
  e->restore_snapshot(std::move(s), true);
  EXPECT_FALSE(e->contains("a/x"));
  EXPECT_TRUE(e->contains("a/y"));
  EXPECT_EQ(e->node_count(), 1u);
}

// JSON has no way to write NaN or infinity, so the record must leave such values out to be parsed
// again. The only vector holds a NaN, and the record then has no vector list at all.
TEST(SnapshotBuild, NonFiniteVectorsAndKeysStayReadable) {
  auto e = Engine::new_empty();
  e->put("a/x", R"({"_collection":"a","_key":"x","n":1})");
  // As a log written before such vectors were refused leaves it.
  e->ensure_vector_field("emb").insert_or_assign(node_id("a/x"), std::vector<float>{NAN, 1.0f});
  e->create_btree_index("a", "n");
  // Adds the infinite key straight to the index just created, beside the key 1 taken from the
  // document.
  e->field_indexes_for_testing().begin()->second.add_id(BtreeKey::number(INFINITY), node_id("a/x"));
  const Snapshot s = e->build_snapshot(true);
  EXPECT_FALSE(s.vectors.has_value());
  ASSERT_TRUE(s.btree_indexes.has_value());
  // The list is there but empty: one infinite key keeps the whole index out of the record, its
  // finite key included.
  EXPECT_TRUE(s.btree_indexes->empty());
  EXPECT_NO_THROW(parse_snapshot(serialize_snapshot(s)));
}

}  // namespace
}  // namespace quvelon
