// Node store reads, delete, trimming and the paged overlay.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

// A paged view over a few records whose payloads sit in the engine's store.
struct FakeNodeTopology : PagedTopology {
  // A record's position in recs is its record number: lookup_id returns it, and node_record,
  // slug_at and id_at take it. The collection field is an index into collections, or kTopoNone for
  // a node without one. The location must come from the store of the engine that will own this
  // topology, since a read resolves it there.
  struct Rec {
    std::string slug;
    uint32_t collection;
    PayloadLocation where;
  };
  std::vector<Rec> recs;
  std::vector<std::string> collections{"p"};

  uint64_t node_count() const override { return recs.size(); }
  // A linear scan that hashes each slug on the spot, so no id is stored that could disagree with
  // its slug. If a slug were listed twice, the earlier record would win.
  std::optional<uint64_t> lookup_id(uint64_t id) const override {
    for (size_t i = 0; i < recs.size(); ++i)
      if (seahash(recs[i].slug) == id) return i;
    return std::nullopt;
  }
  std::optional<TopoNodeRecord> node_record(uint64_t r) const override {
    // An out-of-range record number gives no value instead of indexing past the vector; slug_at
    // and id_at keep the same rule.
    if (r >= recs.size()) return std::nullopt;
    return TopoNodeRecord{seahash(recs[r].slug), recs[r].where.offset, recs[r].where.length,
                          recs[r].collection, kTopoNone};
  }
  std::optional<std::string_view> slug_at(uint64_t r) const override {
    if (r >= recs.size()) return std::nullopt;
    return std::string_view(recs[r].slug);
  }
  std::optional<uint64_t> id_at(uint64_t r) const override {
    if (r >= recs.size()) return std::nullopt;
    return seahash(recs[r].slug);
  }
  std::optional<std::string_view> collection_name(uint32_t i) const override {
    if (i >= collections.size()) return std::nullopt;
    return std::string_view(collections[i]);
  }
  // The remaining reads answer with nothing whatever the input, so these records have no geometry
  // summary, edges or member list. The paged tests therefore list nodes through all_node_ids, not
  // by collection.
  std::optional<SpatialMeta> spatial_meta(uint64_t) const override { return std::nullopt; }
  std::optional<std::vector<TopoAdjEntry>> adjacency(uint64_t, bool) const override { return std::nullopt; }
  std::span<const uint64_t> edge_type_hashes() const override { return {}; }
  std::optional<std::string_view> edge_meta_text(uint64_t) const override { return std::nullopt; }
  std::optional<std::vector<uint64_t>> collection_ids(uint64_t) const override { return std::nullopt; }
};

std::unique_ptr<Engine> paged_engine() {
  auto e = Engine::new_empty();
  e->set_batch_time(1);
  auto topo = std::make_unique<FakeNodeTopology>();
  // The payloads go in first because the records need their locations. The text is stored as
  // given, without stamps, which is why a read of p/a can later be compared with this exact
  // literal.
  const auto a = e->store_payload(R"({"_collection":"p","v":"paged-a"})");
  const auto b = e->store_payload(R"({"v":"paged-b"})");
  // p/a points at collection 0, which is "p"; p/b has no collection index. The records must be
  // filled before the topology is moved into the engine on the next line.
  topo->recs = {{"p/a", 0, a}, {"p/b", kTopoNone, b}};
  e->set_paged_topology(std::move(topo));
  return e;
}

TEST(NodeStore, PayloadFormsReadAsTheFirstByteSays) {
  auto e = Engine::new_empty();
  const auto text = e->store_payload(" {\"b\":1,  \"a\":2} ");
  const auto empty = e->store_payload("");
  // The first byte is 0x01, so neither read gives a value, even though valid JSON follows it.
  const auto novalue = e->store_payload("\x01{}");
  const auto broken = e->store_payload("{\"a\":");
  EXPECT_EQ(e->node_json(text.offset, text.length), " {\"b\":1,  \"a\":2} ");  // byte for byte
  // Decoding loses the layout: b comes first in the stored text, but the dump lists a first and
  // drops the spacing.
  EXPECT_EQ(e->decode_payload(text.offset, text.length)->dump(), R"({"a":2,"b":1})");
  // The empty payload (where a compaction puts one it could not read) has no text, as it
  // has no document.
  EXPECT_EQ(e->node_json(empty.offset, empty.length), std::nullopt);
  EXPECT_EQ(e->decode_payload(empty.offset, empty.length), std::nullopt);
  EXPECT_EQ(e->node_json(novalue.offset, novalue.length), std::nullopt);
  EXPECT_EQ(e->decode_payload(novalue.offset, novalue.length), std::nullopt);
  EXPECT_EQ(e->decode_payload(broken.offset, broken.length), std::nullopt);
  // node_json hands back the text without parsing it, so a truncated object is still readable here
  // while decode_payload gives nothing.
  EXPECT_EQ(e->node_json(broken.offset, broken.length), "{\"a\":");
  // An offset of 1 GiB lies far beyond the few bytes stored; the read reports no text instead of
  // failing.
  EXPECT_EQ(e->node_json(1u << 30, 4), std::nullopt);
}

TEST(NodeStore, DeleteRemovesTheNodeFromEveryStructure) {
  auto e = Engine::new_empty();
  e->put("c/1", R"({"_collection":"c"})");
  e->put("c/2", R"({"_collection":"c"})");
  e->put("loose", R"({"x":1})");
  const uint64_t cid = seahash("c");

  e->delete_node("c/1");
  EXPECT_FALSE(e->contains("c/1"));
  EXPECT_EQ(e->get("c/1"), std::nullopt);
  EXPECT_EQ(e->node_by_id(seahash("c/1")), std::nullopt);
  EXPECT_EQ(e->slug_index_find("c/1"), std::nullopt);
  EXPECT_EQ(e->collection_members(cid)->ids(), std::vector<uint64_t>{seahash("c/2")});
  EXPECT_EQ(e->collection_name(cid), "c");

  e->delete_node("c/2");  // the last member: the name goes, the empty list stays
  EXPECT_EQ(e->collection_name(cid), std::nullopt);
  ASSERT_NE(e->collection_members(cid), nullptr);
  EXPECT_TRUE(e->collection_members(cid)->empty());
  EXPECT_TRUE(e->collection_names().empty());

  // Deleting an unknown slug does nothing, and "loose" has no collection, so its removal has no
  // member list to update.
  e->delete_node("never/stored");
  e->delete_node("loose");
  EXPECT_EQ(e->node_count(), 0u);
  EXPECT_TRUE(e->all_node_ids().empty());

  e->put("c/1", R"({"_collection":"c"})");  // a fresh node with the same id
  EXPECT_EQ(e->slug_index_find("c/1"), seahash("c/1"));
  EXPECT_EQ(e->collection_name(cid), "c");
}

TEST(NodeStore, ManyRemovalsKeepCollectionOrderAndTrimChangesNoAnswer) {
  auto e = Engine::new_empty();
  for (int i = 0; i < 5000; ++i)
    e->put("c/" + std::to_string(i), R"({"_collection":"c"})");
  // Of each five slugs, one stays, one is put again and three are deleted, leaving 2000 of 5000.
  // The kept ids come first (0, 5, 10, ...), then the re-put ones (1, 6, 11, ...), so the latter
  // are appended in a separate loop after this one.
  std::vector<uint64_t> expect;
  for (int i = 0; i < 5000; ++i) {
    const std::string slug = "c/" + std::to_string(i);
    if (i % 5 == 0) {
      expect.push_back(seahash(slug));
    } else if (i % 5 == 1) {
      e->put(slug, R"({"_collection":"c"})");  // re-put: moves to the end
    } else {
      e->delete_node(slug);
    }
  }
  for (int i = 1; i < 5000; i += 5) expect.push_back(seahash("c/" + std::to_string(i)));
  const uint64_t cid = seahash("c");
  EXPECT_EQ(e->collection_members(cid)->ids(), expect);

  const auto all_before = e->all_node_ids();
  e->trim_memory();
  // The second call trims what is already trimmed and must change nothing either.
  e->trim_memory();
  EXPECT_EQ(e->collection_members(cid)->ids(), expect);
  EXPECT_EQ(e->collection_members(cid)->capacity(), expect.size());
  auto all_after = e->all_node_ids();
  // A trim may reorder all_node_ids, so both lists are sorted and only their contents compared.
  // The collection's own order is compared unsorted above.
  std::vector<uint64_t> sorted_before = all_before;
  std::sort(sorted_before.begin(), sorted_before.end());
  std::sort(all_after.begin(), all_after.end());
  EXPECT_EQ(all_after, sorted_before);
  for (int i = 0; i < 5000; i += 5) {
    const std::string slug = "c/" + std::to_string(i);
    EXPECT_EQ(e->node_by_id(seahash(slug))->slug, slug);
    EXPECT_EQ(e->slug_index_find(slug), seahash(slug));
  }
  // Removing after a trim still finds each node's position.
  e->delete_node("c/0");
  expect.erase(expect.begin());
  EXPECT_EQ(e->collection_members(cid)->ids(), expect);
}

TEST(NodeStore, TrimmingAnEmptyEngineReleasesStorageAndWritesStillWork) {
  auto e = Engine::new_empty();
  e->put("a/b", "{}");
  e->delete_node("a/b");
  e->trim_memory();
  e->put("a/b", R"({"k":1})");
  EXPECT_TRUE(e->contains("a/b"));
}

TEST(NodeStore, CompactingAnInMemoryEngineGivesBackDeadPayloadBytes) {
  auto e = Engine::new_empty();
  const std::string pad(1000, 'p');
  auto doc = [&](int key, int round) {
    return R"({"_collection":"c","k":)" + std::to_string(key) + R"(,"round":)" + std::to_string(round) +
           R"(,"pad":")" + pad + R"("})";
  };
  // This writes 6000 documents of a little over 1000 bytes each. Every round replaces the one
  // before, so 5900 of them are dead at the end, and deleting c/gone adds one more.
  for (int round = 0; round < 60; ++round)
    for (int key = 0; key < 100; ++key) e->put("c/" + std::to_string(key), doc(key, round));
  e->put("c/gone", doc(0, 0));
  e->delete_node("c/gone");
  std::vector<std::optional<std::string>> want;
  for (int key = 0; key < 100; ++key) {
    want.push_back(e->get("c/" + std::to_string(key)));
    // Checks that the saved text is from the last round, 59, so the comparison after compaction
    // cannot pass on an older version.
    ASSERT_NE(want.back().value_or("").find("\"round\":59"), std::string::npos);
  }
  const uint64_t before = e->payload_store().memory_bytes();
  e->compact();
  // Six megabytes written; the 100 live documents fit in the first chunk.
  EXPECT_LT(e->payload_store().memory_bytes() * 4, before);
  for (int key = 0; key < 100; ++key) EXPECT_EQ(e->get("c/" + std::to_string(key)), want[key]) << key;
  EXPECT_FALSE(e->contains("c/gone"));
  // A write after compaction must land clear of the moved payloads: c/7 is read again below to
  // show it was not overwritten.
  e->put("c/new", doc(7, 7));
  EXPECT_NE(e->get("c/new").value_or("").find("\"round\":7"), std::string::npos);
  EXPECT_EQ(e->get("c/7"), want[7]);
}

TEST(NodeStore, PagedReadsLookInTheOverlayFirst) {
  auto e = paged_engine();
  EXPECT_TRUE(e->contains("p/a"));
  EXPECT_EQ(e->node_by_id(seahash("p/a"))->collection, "p");
  EXPECT_EQ(e->node_by_id(seahash("p/b"))->collection, "");  // collection index none
  EXPECT_EQ(e->get("p/a"), R"({"_collection":"p","v":"paged-a"})");

  e->put("p/a", R"({"v":"overlay"})");
  EXPECT_EQ(json::parse(*e->get("p/a")).get("v"), json::Value("overlay"));
  // re-put of a paged node keeps its _created_unix lookup path and lists it once
  auto ids = e->all_node_ids();
  // p/a now exists both as a paged record and in the overlay, yet must be listed once, which keeps
  // the total at two.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), seahash("p/a")), 1);
  EXPECT_EQ(ids.size(), 2u);
}

TEST(NodeStore, DeletingPagedNodesLeavesTombstones) {
  auto e = paged_engine();
  // A node only in the paged files is removed.
  e->delete_node("p/b");
  EXPECT_FALSE(e->contains("p/b"));
  EXPECT_EQ(e->get("p/b"), std::nullopt);
  EXPECT_EQ(e->payload_location(seahash("p/b")), std::nullopt);
  // An overlay node over a paged one does not resurrect the paged version.
  e->put("p/a", R"({"v":"overlay"})");
  // The delete has to drop the overlay node and also hide the paged record beneath it; dropping
  // only the first would bring "paged-a" back.
  e->delete_node("p/a");
  EXPECT_FALSE(e->contains("p/a"));
  EXPECT_EQ(e->node_by_id(seahash("p/a")), std::nullopt);
  EXPECT_TRUE(e->all_node_ids().empty());
  // Storing the slug again brings the node back from the overlay, which answers
  // first; it has lost its place among the paged records and is listed last.
  e->put("p/z", R"({"v":"new"})");
  e->put("p/b", R"({"v":"again"})");
  EXPECT_TRUE(e->contains("p/b"));
  EXPECT_EQ(json::parse(*e->get("p/b")).get("v"), json::Value("again"));
  // The two are p/z and p/b; p/a stays deleted although its paged record is still in the topology.
  EXPECT_EQ(e->stored_node_count(), 2u);
  EXPECT_EQ(e->all_node_ids(), (std::vector<uint64_t>{seahash("p/z"), seahash("p/b")}));
  // The ids start in the reverse of the expected order, so the sort has to move them. The result
  // must match the order all_node_ids gives.
  std::vector<uint64_t> ids{seahash("p/b"), seahash("p/z")};
  e->sort_in_node_order(ids);
  EXPECT_EQ(ids, (std::vector<uint64_t>{seahash("p/z"), seahash("p/b")}));
}

TEST(NodeStore, RemoveLogsEvenForUnknownSlugs) {
  struct Wal : WalSink {
    std::vector<std::string> removed;
    void append_put(std::string_view, std::string_view) override {}
    void append_remove(std::string_view slug) override { removed.emplace_back(slug); }
  };
  auto e = Engine::new_empty();
  // The engine takes ownership of the sink below, so this raw pointer is valid only while the
  // engine keeps it.
  auto* wal = new Wal;
  e->set_wal(std::unique_ptr<WalSink>(wal));
  e->remove("nobody/here");
  EXPECT_EQ(wal->removed, std::vector<std::string>{"nobody/here"});
}

}  // namespace
}  // namespace quvelon
