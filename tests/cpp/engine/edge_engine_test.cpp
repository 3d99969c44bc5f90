// The engine's edge writes and reads: logging order and refusals, the
// listings, and the merge with a paged topology.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

// Records every edge entry as one line of text.
class RecordingSink : public WalSink {
 public:
  // Keeps only a pointer: the vector stays with the test, which reads and clears it while the
  // engine owns the sink.
  explicit RecordingSink(std::vector<std::string>* log) : log_(log) {}
  // The payload is dropped, so a put line shows just its slug.
  void append_put(std::string_view slug, std::string_view) override { add("put", slug); }
  void append_remove(std::string_view slug) override { add("remove", slug); }
  void append_link(std::string_view f, std::string_view t, std::string_view e) override {
    add("link", f, t, e);
  }
  void append_link_meta(std::string_view f, std::string_view t, std::string_view e,
                        std::string_view m) override {
    add("link_meta", f, t, e, m);
  }
  void append_unlink(std::string_view f, std::string_view t, std::string_view e) override {
    add("unlink", f, t, e);
  }
  void append_unlink_where(std::string_view f, std::string_view t, std::string_view e,
                           std::string_view p) override {
    add("unlink_where", f, t, e, p);
  }
  void append_update_edge(std::string_view f, std::string_view t, std::string_view e,
                          std::string_view p, std::string_view s) override {
    add("update_edge", f, t, e, p, s);
  }

 private:
  // Puts one space before each part, so a link of a/1 to b/1 with type T becomes "link a/1 b/1 T".
  template <typename... S>
  void add(std::string_view op, S... parts) {
    std::string line(op);
    ((line += ' ', line += parts), ...);
    log_->push_back(line);
  }
  std::vector<std::string>* log_;
};

// Gives each test an empty engine whose sink is attached before the first write, so the log starts
// with that write.
struct EdgeEngine : ::testing::Test {
  std::unique_ptr<Engine> db = Engine::new_empty();
  std::vector<std::string> log;
  void SetUp() override { db->set_wal(std::make_unique<RecordingSink>(&log)); }

  // "type meta" per row of edges_from, meta "-" when absent.
  std::vector<std::string> listing(std::string_view key) {
    // Rows stay in the order edges_from returns them, so comparing a listing also pins the order
    // of the list.
    std::vector<std::string> out;
    for (const EdgeRow& r : db->edges_from(key)) {
      out.push_back(r.edge_type.value_or("?") + " " + (r.meta ? r.meta->dump() : "-"));
    }
    return out;
  }
};

// Bare links are not merged: the same triple twice is two edges. One unlink takes every edge with
// that triple, and it is logged whether or not it finds any, hence four entries for four calls.
TEST_F(EdgeEngine, LinkTwiceThenUnlinkRemovesBoth) {
  db->link("a/1", "b/1", "T");
  db->link("a/1", "b/1", "T");
  EXPECT_EQ(db->edge_count(), 2u);
  db->unlink("a/1", "b/1", "T");
  EXPECT_EQ(db->edge_count(), 0u);
  db->unlink("a/1", "b/1", "T");  // nothing left, still logged
  EXPECT_EQ(log, (std::vector<std::string>{"link a/1 b/1 T", "link a/1 b/1 T",
                                           "unlink a/1 b/1 T", "unlink a/1 b/1 T"}));
}

// Attributes come back with their names sorted, whatever order they were written in. An array is
// well-formed JSON, so the edge is accepted and stored, but its row looks the same as that of a
// bare link.
TEST_F(EdgeEngine, MetadataReadsBackSortedAndNonObjectsShowNothing) {
  db->link_meta("a/1", "b/1", "T", R"({"w":1.5,"ok":true,"tag":"x","n":3})");
  db->link_meta("a/1", "b/1", "T", "[1,2]");
  db->link("a/1", "b/1", "T");
  EXPECT_EQ(listing("a/1"), (std::vector<std::string>{R"(T {"n":3,"ok":true,"tag":"x","w":1.5})",
                                                      "T -", "T -"}));
  // The caller's text is what is logged.
  EXPECT_EQ(log[0], R"(link_meta a/1 b/1 T {"w":1.5,"ok":true,"tag":"x","n":3})");
}

TEST_F(EdgeEngine, MalformedTextIsRefusedBeforeAnythingIsLoggedOrChanged) {
  db->link_meta("a/1", "b/1", "T", R"({"w":1})");
  db->link_meta("a/1", "b/1", "T", R"({"w":2})");
  // Drops the two setup entries, so the emptiness check below speaks only for the refused calls.
  log.clear();

  // Two kinds of refusal are told apart: text that does not parse raises json::Error, while text
  // that parses to something other than an object, such as [] or 5, raises IoError.
  EXPECT_THROW(db->link_meta("a/1", "b/1", "T", "{"), json::Error);
  EXPECT_THROW(db->unlink_where("a/1", "b/1", "T", R"({"w":1)"), json::Error);
  EXPECT_THROW(db->unlink_where("a/1", "b/1", "T", "[]"), IoError);
  // update_edge takes two texts and either can be refused: the condition here, the new attributes
  // in the next call.
  EXPECT_THROW(db->update_edge("a/1", "b/1", "T", "wat", R"({"w":5})"), json::Error);
  EXPECT_THROW(db->update_edge("a/1", "b/1", "T", "{}", "5"), IoError);
  // The replay halves refuse the same texts.
  EXPECT_THROW(db->apply_unlink_where("a/1", "b/1", "T", "null"), IoError);
  EXPECT_THROW(db->apply_update_edge("a/1", "b/1", "T", "{}", "nope"), json::Error);

  EXPECT_TRUE(log.empty());
  // Both edges still hold their first values, so no refused call changed part of the data before
  // it threw.
  EXPECT_EQ(listing("a/1"), (std::vector<std::string>{R"(T {"w":1})", R"(T {"w":2})"}));
}

TEST_F(EdgeEngine, ExhaustedSlotSpaceIsRefusedBeforeTheLog) {
  // With a limit of one, the first edge with attributes uses up the whole slot space.
  db->edge_store_for_testing().set_slot_limit_for_testing(1);
  db->link_meta("a/1", "b/1", "T", R"({"_key":"k","w":1})");
  // No _key here, so this can only be a new edge with attributes. It needs a second slot and must
  // fail before its log entry is written.
  EXPECT_THROW(db->link_meta("a/1", "b/1", "T", R"({"w":2})"), IoError);
  db->link_meta("a/1", "c/1", "T", R"({"_key":"k","w":3})");  // an update needs no slot
  db->link("a/1", "b/1", "T");                                // nor does a bare edge
  // Four writes, three entries: the refused one left no trace. The listing has two rows because
  // the write with key k changed the first edge (w went from 1 to 3) instead of adding another.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(listing("a/1"), (std::vector<std::string>{R"(T {"_key":"k","w":3})", "T -"}));
}

TEST_F(EdgeEngine, ConditionalWritesSelectByAttributes) {
  db->link_meta("a/1", "b/1", "T", R"({"w":1})");
  db->link_meta("a/1", "b/1", "T", R"({"w":2})");
  db->link("a/1", "b/1", "T");

  // Numbers are compared by value, so 2.0 in the condition selects the edge stored with 2.
  EXPECT_EQ(db->update_edge("a/1", "b/1", "T", R"({"w":2.0})", R"({"note":"x"})"), 1u);
  EXPECT_EQ(db->update_edge("a/1", "b/1", "T", "{}", R"({"seen":true})"), 2u);  // not the bare link
  // This edge has gained "seen" by now and is still selected: a condition tests the members it
  // names and ignores the others.
  EXPECT_EQ(db->unlink_where("a/1", "b/1", "T", R"({"w":1})"), 1u);
  EXPECT_EQ(listing("a/1"),
            (std::vector<std::string>{R"(T {"note":"x","seen":true,"w":2})", "T -"}));
  EXPECT_EQ(db->unlink_where("a/1", "b/1", "T", R"({"w":9})"), 0u);
  // An empty condition behaves differently here than in update_edge: it also takes the bare link,
  // so one edge with attributes and one without make 2.
  EXPECT_EQ(db->unlink_where("a/1", "b/1", "T", "{}"), 2u);
  EXPECT_EQ(db->edge_count(), 0u);
  EXPECT_EQ(log.back(), "unlink_where a/1 b/1 T {}");
}

TEST_F(EdgeEngine, ListingsOfUnstoredEndsAndEdgeMeta) {
  db->link("a/1", "b/1", "B");
  db->link_meta("a/1", "b/1", "A", R"({"w":2})");
  const std::vector<EdgeRow> from = db->edges_from("a/1");
  ASSERT_EQ(from.size(), 2u);
  // a/1 was never stored either, but it is the key that was asked for and so is still named. The
  // far end gets a slug only from a stored node.
  EXPECT_EQ(from[0].from_slug, "a/1");
  EXPECT_EQ(from[0].to_slug, std::nullopt);  // b/1 is not a stored node
  const std::vector<EdgeRow> to = db->edges_to("b/1");
  ASSERT_EQ(to.size(), 2u);
  // Row 1 is the edge that was linked second, so the incoming list keeps insertion order too.
  EXPECT_EQ(to[1].from_slug, std::nullopt);
  EXPECT_EQ(to[1].to_slug, "b/1");
  EXPECT_EQ(to[1].meta->dump(), R"({"w":2})");
  EXPECT_TRUE(db->edges_from("nobody/0").empty());

  // Any type: the first edge in list order; its attributes, or an empty object.
  auto any = db->edge_meta(node_id("a/1"), node_id("b/1"), 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "B");
  EXPECT_EQ(any->second.dump(), "{}");
  // The B edge comes first in the list, so naming type A has to pass over it.
  auto typed = db->edge_meta(node_id("a/1"), node_id("b/1"), edge_type_hash("A"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->second.dump(), R"({"w":2})");
  // The pair is directed: with the ends swapped there is no edge to find.
  EXPECT_FALSE(db->edge_meta(node_id("b/1"), node_id("a/1"), 0));
}

TEST_F(EdgeEngine, DeletingANodeTakesItsEdgesBothWays) {
  // Three stored nodes and four edges: a to b as T and as U, c to a, and c to b. Only the last
  // does not touch n/a.
  for (const char* slug : {"n/a", "n/b", "n/c"}) db->put(slug, R"({"_collection":"n"})");
  db->link("n/a", "n/b", "T");
  db->link_meta("n/a", "n/b", "U", R"({"_key":"k","w":1})");
  db->link("n/c", "n/a", "T");
  db->link("n/c", "n/b", "T");
  EXPECT_EQ(db->edge_count(), 4u);

  db->remove("n/a");
  EXPECT_EQ(db->edge_count(), 1u);  // a->b (T and U) and c->a went
  EXPECT_FALSE(db->out_edges(node_id("n/a")));
  EXPECT_FALSE(db->in_edges(node_id("n/a")));
  // Looks from the far end: b's incoming list must have lost both edges from a, not just a's own
  // lists.
  const std::vector<EdgeRow> to_b = db->edges_to("n/b");
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].from_slug, "n/c");

  // The keyed registration went with its edge: the same key makes a new edge.
  db->link_meta("n/a", "n/c", "U", R"({"_key":"k","w":2})");
  // The surviving c to b plus the new edge. A key registration left behind would have made this
  // write an update of an edge that no longer exists.
  EXPECT_EQ(db->edge_count(), 2u);
  EXPECT_EQ(db->edges_from("n/a")[0].to_slug, "n/c");
}

TEST_F(EdgeEngine, ListingsResolveEndsOnceTheyAreStored) {
  db->put("a/1", R"({"_collection":"a"})");
  db->link("a/1", "b/1", "T");
  // b/1 gets its slug in the listing as soon as it is stored, without linking again, so ends are
  // resolved when the list is read and not fixed when the edge is written.
  EXPECT_EQ(db->edges_from("a/1")[0].to_slug, std::nullopt);
  EXPECT_TRUE(db->edges_between("a", "b").empty());
  db->put("b/1", R"({"_collection":"b"})");
  db->put("c/1", R"({"_collection":"c"})");
  db->link("a/1", "c/1", "T");
  EXPECT_EQ(db->edges_from("a/1")[0].to_slug, "b/1");
  EXPECT_EQ(db->edges_to("b/1")[0].from_slug, "a/1");

  const std::vector<EdgeRow> between = db->edges_between("a", "b");
  // a/1 also links to c/1 by now; that edge is left out because its far end is in another
  // collection.
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].from_slug, "a/1");
  EXPECT_EQ(between[0].to_slug, "b/1");
  EXPECT_EQ(between[0].edge_type, "T");
  // An empty collection name selects nothing; it does not stand for any collection.
  EXPECT_TRUE(db->edges_between("", "b").empty());
}

// Copies the edge types of each change set into its own inner vector, so a test sees how many
// notifications came as well as what each carried. The outer vector belongs to the test and must
// live as long as notifications can arrive.
struct Collect : ChangeListener {
  std::vector<std::vector<std::string>>* seen;
  explicit Collect(std::vector<std::vector<std::string>>* s) : seen(s) {}
  void on_changes(const ChangeSet& c) override { seen->push_back(c.edge_types); }
};

// Outside a bulk section each write notifies by itself. Five writes give four notes, because
// unlink_where removes its edge without noting the type.
TEST_F(EdgeEngine, EdgeWritesNoteTheirTypeForListeners) {
  std::vector<std::vector<std::string>> seen;
  db->add_listener(std::make_unique<Collect>(&seen));
  db->link("a/1", "b/1", "T");
  db->link_meta("a/1", "b/1", "U", R"({"w":1})");
  db->update_edge("a/1", "b/1", "U", "{}", R"({"w":2})");
  db->unlink("a/1", "b/1", "T");
  db->unlink_where("a/1", "b/1", "U", "{}");  // notes nothing
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"T"}, {"U"}, {"U"}, {"T"}}));
}

// link_many stores a batch together; every list, entry (its node hint too), count,
// type name, listener note, log line and unstored end's slug must be what linking the
// triples one by one leaves, across batches into the same lists.
struct SyncingSink : RecordingSink {
  using RecordingSink::RecordingSink;
  // Adds no line, so the two logs can be compared however often each way of writing asks for a
  // sync.
  void sync() override {}
};

TEST_F(EdgeEngine, LinkManyLeavesWhatLinkingOneByOneLeaves) {
  // Each batch is a flat run of from, to, type triples. Between them they repeat a triple inside
  // one batch and across batches, use a node as both source and target, and include an empty
  // batch.
  const std::vector<std::vector<std::string_view>> batches = {
      {"a/1", "b/1", "T", "a/1", "x/9", "U", "x/9", "a/1", "T", "a/1", "b/1", "T"},
      {"b/1", "b/1", "T"},  // a self loop, alone in its batch
      {},
      {"x/9", "y/9", "U", "a/1", "b/1", "T", "y/9", "a/1", "U", "b/1", "x/9", "T"},
  };
  db->set_wal(std::make_unique<SyncingSink>(&log));
  std::unique_ptr<Engine> one = Engine::new_empty();
  std::vector<std::string> one_log;
  one->set_wal(std::make_unique<SyncingSink>(&one_log));
  std::vector<std::vector<std::string>> seen, one_seen;
  db->add_listener(std::make_unique<Collect>(&seen));
  one->add_listener(std::make_unique<Collect>(&one_seen));
  // Only a/1 and b/1 are stored. x/9 and y/9 stay unstored, so the comparison covers ends without
  // a node as well.
  for (Engine* e : {db.get(), one.get()}) {
    e->put("a/1", "{}");
    e->put("b/1", "{}");
  }
  for (const auto& batch : batches) {
    db->link_many(batch);
    // The bulk section groups the single links into one notification, as link_many does for its
    // batch. Without it each link would notify alone and the listener records would differ.
    one->begin_bulk();
    for (size_t i = 0; i + 2 < batch.size(); i += 3) one->link(batch[i], batch[i + 1], batch[i + 2]);
    one->end_bulk();
  }
  EXPECT_EQ(log, one_log);
  EXPECT_EQ(seen, one_seen);
  // The batches hold 4, 1, 0 and 4 triples. Repeats are kept, so all 9 count.
  EXPECT_EQ(db->edge_count(), 9u);
  EXPECT_EQ(db->edge_count(), one->edge_count());
  // Spells out the raw entries, including the slot and node hint that the rows below do not show.
  // As text, a mismatch prints readably.
  auto entries = [](const AdjListView& v) {
    std::vector<std::string> out;
    for (const AdjEntry& a : v.entries())
      out.push_back(std::to_string(a.neighbour) + " " + std::to_string(a.edge_type) + " " +
                    std::to_string(a.slot) + " " + std::to_string(a.node_hint));
    return out;
  };
  auto rows = [](const std::vector<EdgeRow>& r) {
    std::vector<std::string> out;
    for (const EdgeRow& e : r)
      out.push_back(e.from_slug.value_or("?") + " " + e.to_slug.value_or("?") + " " +
                    e.edge_type.value_or("?"));
    return out;
  };
  for (const std::string_view slug : {"a/1", "b/1", "x/9", "y/9"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(entries(db->out_edges(node_id(slug))), entries(one->out_edges(node_id(slug))));
    EXPECT_EQ(entries(db->in_edges(node_id(slug))), entries(one->in_edges(node_id(slug))));
    EXPECT_EQ(rows(db->edges_from(slug)), rows(one->edges_from(slug)));
    EXPECT_EQ(rows(db->edges_to(slug)), rows(one->edges_to(slug)));
    EXPECT_EQ(db->slug_for_id(node_id(slug)), one->slug_for_id(node_id(slug)));
  }
  // Fixes the expected rows outright, since comparing the two engines alone would pass if both
  // were wrong in the same way. x/9 has no node and shows as "?".
  EXPECT_EQ(rows(db->edges_from("a/1")),
            (std::vector<std::string>{"a/1 b/1 T", "a/1 ? U", "a/1 b/1 T", "a/1 b/1 T"}));
}

// A paged view of three nodes: p/0 -> p/1 (type "P", meta record 0) and
// p/2 -> p/0 (type "Q", no meta); collection "p" lists all three.
class FakeTopology : public PagedTopology {
 public:
  FakeTopology() {
    for (int i = 0; i < 3; ++i) slugs_.push_back("p/" + std::to_string(i));
    types_ = {edge_type_hash("P"), edge_type_hash("Q")};
    // An entry is node index, type index, meta record: {1, 0, 0} means p/1, type "P", record 0.
    // There are three nodes and two types, so node 7 and type 9 point past the end.
    fwd_[0] = {{1, 0, 0}, {7, 0, kTopoNone}, {1, 9, kTopoNone}};  // bad index, bad type
    fwd_[2] = {{0, 1, kTopoNone}};
    // The reverse lists mirror only the two well-formed edges; the damaged entries exist in the
    // forward direction alone.
    rev_[1] = {{0, 0, 0}};
    rev_[0] = {{2, 1, kTopoNone}};
  }
  uint64_t node_count() const override { return 3; }
  // Goes from id to index by hashing each slug in turn, which is enough for three nodes.
  std::optional<uint64_t> lookup_id(uint64_t id) const override {
    for (uint64_t r = 0; r < 3; ++r)
      if (node_id(slugs_[r]) == id) return r;
    return std::nullopt;
  }
  std::optional<TopoNodeRecord> node_record(uint64_t r) const override {
    if (r >= 3) return std::nullopt;
    return TopoNodeRecord{node_id(slugs_[r]), 0, 0, 0, kTopoNone};
  }
  // The view points into slugs_, which does not change after the constructor, so it stays valid as
  // long as this object.
  std::optional<std::string_view> slug_at(uint64_t r) const override {
    if (r >= 3) return std::nullopt;
    return slugs_[r];
  }
  std::optional<uint64_t> id_at(uint64_t r) const override {
    if (r >= 3) return std::nullopt;
    return node_id(slugs_[r]);
  }
  std::optional<std::string_view> collection_name(uint32_t i) const override {
    if (i != 0) return std::nullopt;
    return std::string_view("p");
  }
  std::optional<SpatialMeta> spatial_meta(uint64_t) const override { return std::nullopt; }
  // A node with no list gives nullopt and not an empty vector: p/1 going forward, for example, or
  // p/2 in reverse.
  std::optional<std::vector<TopoAdjEntry>> adjacency(uint64_t r, bool forward) const override {
    const auto& m = forward ? fwd_ : rev_;
    auto it = m.find(r);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::span<const uint64_t> edge_type_hashes() const override { return types_; }
  std::optional<std::string_view> edge_meta_text(uint64_t r) const override {
    if (r != 0) return std::nullopt;
    return std::string_view(R"({"since":2020})");
  }
  // Takes the hash of the collection's name, unlike collection_name, which takes an index.
  std::optional<std::vector<uint64_t>> collection_ids(uint64_t c) const override {
    if (c != seahash("p")) return std::nullopt;
    return std::vector<uint64_t>{node_id("p/0"), node_id("p/1"), node_id("p/2")};
  }

 private:
  std::vector<std::string> slugs_;
  std::vector<uint64_t> types_;
  std::map<uint64_t, std::vector<TopoAdjEntry>> fwd_, rev_;
};

TEST_F(EdgeEngine, PagedEntriesComeFirstThenMemory) {
  db->set_paged_topology(std::make_unique<FakeTopology>());
  db->link_meta("p/0", "x/1", "P", R"({"w":1})");

  const AdjListView out = db->out_edges(node_id("p/0"));
  ASSERT_EQ(out.size(), 2u);  // the two damaged raw entries are skipped
  // The slot carries the paged bit together with meta record 0. That is how edge_attributes,
  // below, knows to read the text from the topology and not from memory.
  EXPECT_EQ(out.entries()[0], (AdjEntry{node_id("p/1"), edge_type_hash("P"), kPagedSlotBit | 0}));
  EXPECT_EQ(out.entries()[1].neighbour, node_id("x/1"));
  EXPECT_EQ(db->edge_attributes(out.entries()[0])->dump(), R"({"since":2020})");

  const std::vector<EdgeRow> rows = db->edges_from("p/0");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].to_slug, "p/1");
  EXPECT_EQ(rows[0].edge_type, "P");  // named by the in-memory insertion of type P
  EXPECT_EQ(rows[1].meta->dump(), R"({"w":1})");

  // A node with no list anywhere; a paged-only list; no memory list is no copy.
  EXPECT_FALSE(db->out_edges(node_id("nobody/0")));
  EXPECT_EQ(db->in_edges(node_id("p/0")).size(), 1u);
  EXPECT_EQ(db->edge_meta(node_id("p/2"), node_id("p/0"), 0)->first, "");  // type never named
}

// The topology offers only reads, so the engine cannot delete from it. It has to remember the
// removed node and leave its edges out of every later list, including those of the neighbours at
// the other end.
TEST_F(EdgeEngine, DeletedPagedNodeTakesItsPagedEdgesAlong) {
  db->set_paged_topology(std::make_unique<FakeTopology>());
  db->edges_remove_node(node_id("p/0"));
  EXPECT_FALSE(db->out_edges(node_id("p/0")));
  EXPECT_EQ(db->in_edges(node_id("p/1")).size(), 0u);  // the edge p/0 -> p/1 went too
  EXPECT_EQ(db->out_edges(node_id("p/2")).size(), 0u);
}

// No node is stored in memory here, so the ids are exactly the paged ones in the order the
// topology gives them. "q" is known to neither side and yields no view.
TEST_F(EdgeEngine, PagedCollectionMembersComeFirst) {
  db->set_paged_topology(std::make_unique<FakeTopology>());
  const CollectionIdsView ids = db->collection_node_ids(seahash("p"));
  EXPECT_EQ(ids.ids(), (std::vector<uint64_t>{node_id("p/0"), node_id("p/1"), node_id("p/2")}));
  EXPECT_FALSE(db->collection_node_ids(seahash("q")));
}

}  // namespace
}  // namespace quvelon
