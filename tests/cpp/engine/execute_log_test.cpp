// What the statement executor writes to the log, and when: transaction
// brackets, schema and index entries, the two forms of a fast UPDATE. Also
// the gist index build and the rebuilds that follow DROP INDEX.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/statement_gist.h"
#include "exec/execute.h"
#include "storage/wal_entry.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Turns each log call into one line, in call order, so tests can compare whole sequences. Some
// arguments are left out: the schema text of create_table, the numbers of put_vector and the last
// argument of update. A test that depends on those needs the line extended first.
class LogRecordingSink : public WalSink {
 public:
  explicit LogRecordingSink(std::vector<std::string>* log) : log_(log) {}
  void append_put(std::string_view slug, std::string_view payload) override {
    add("put", slug, payload);
  }
  void append_remove(std::string_view slug) override { add("remove", slug); }
  void append_link(std::string_view f, std::string_view t, std::string_view e) override {
    add("link", f, t, e);
  }
  void append_put_vector(std::string_view slug, std::string_view field,
                         std::span<const float>) override {
    add("put_vector", slug, field);
  }
  void append_txn_begin() override { add("txn_begin"); }
  void append_txn_end() override { add("txn_end"); }
  void append_create_table(std::string_view c, std::string_view) override { add("create_table", c); }
  void append_drop_table(std::string_view c) override { add("drop_table", c); }
  // Built by hand because the number of fields varies: a search index on a and b gives
  // "create_index t search a b".
  void append_create_index(std::string_view c, std::string_view m,
                           std::span<const std::string> fields) override {
    std::string line = "create_index " + std::string(c) + " " + std::string(m);
    for (const std::string& f : fields) line += " " + f;
    log_->push_back(line);
  }
  void append_drop_index(std::string_view c, std::string_view m, std::string_view f) override {
    add("drop_index", c, m, f);
  }
  void append_alter_table(std::string_view c, std::string_view op) override {
    add("alter_table", c, op);
  }
  // The steps are reduced to the word "steps" when there are any. With none, the empty part still
  // adds its space, leaving two before the sets.
  void append_update(std::string_view steps, std::string_view sets, int64_t) override {
    add("update", steps.empty() ? "" : "steps", sets);
  }
  // A batch is forced to disk by the sink itself, once.
  void append_batch(std::span<const WalEntry> entries, std::string_view) override {
    // Only puts are written out. An entry of another kind in the batch would leave no line, so a
    // test that sends one has to add it here.
    for (const WalEntry& e : entries)
      if (const auto* put = std::get_if<wal::Put>(&e)) add("put", put->slug, put->payload);
    add("sync");
  }
  // Recorded like an entry, so tests can check what had been logged before the sync was asked for.
  void sync() override { add("sync"); }

 private:
  template <typename... S>
  void add(std::string_view op, S... parts) {
    std::string line(op);
    ((line += ' ', line += parts), ...);
    log_->push_back(line);
  }
  std::vector<std::string>* log_;
};

// Starts each test with an empty engine and an empty log. The sink writes into the log member,
// which tests clear after their setup statements to look at one statement alone.
class ExecuteLog : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = Engine::new_empty();
    engine->set_wal(std::make_unique<LogRecordingSink>(&log));
  }
  // Returns the count that execute reports, such as rows written or documents changed. Tests check
  // it next to the log.
  uint64_t run(std::string_view sql) { return engine->execute(sql, {}); }
  // The entries without the syncs, which the tests below do not pin.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const std::string& e : log)
      if (e != "sync") out.push_back(e);
    return out;
  }
  std::unique_ptr<Engine> engine;
  std::vector<std::string> log;
};

// A statement inside BEGIN is only queued: it returns 0, stores nothing and logs nothing. COMMIT
// runs the queue and returns the total.
TEST_F(ExecuteLog, CommitBracketsTheQueuedStatementsAndRollbackLogsNothing) {
  run("BEGIN");
  EXPECT_EQ(run("INSERT INTO t (_key) VALUES ('a')"), 0u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(run("COMMIT"), 1u);
  ASSERT_EQ(entries().size(), 3u);
  // In this file rfind(prefix, 0) == 0 means "starts with": the search may match only at position
  // 0.
  EXPECT_EQ(entries()[0], "txn_begin");
  EXPECT_EQ(entries()[1].rfind("put t/a ", 0), 0u);
  EXPECT_EQ(entries()[2], "txn_end");
  // The last sync has to follow txn_end, so that the closing bracket is covered by it as well.
  EXPECT_EQ(log.back(), "sync");
  // COMMIT works in a bulk section with index upkeep put off; both must be back to normal
  // afterwards, or later statements would inherit that state.
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_FALSE(engine->index_upkeep_deferred());

  log.clear();
  run("BEGIN");
  run("INSERT INTO t (_key) VALUES ('b')");
  run("ROLLBACK");
  // Checks the full log, syncs included: a rolled back transaction does not even write its
  // brackets.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(engine->contains("t/b"));
}

TEST_F(ExecuteLog, FailingCommitStillClosesTheBracket) {
  run("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)");
  log.clear();
  run("BEGIN");
  run("INSERT INTO t (_key, n) VALUES ('a', 1)");
  // Text in an INTEGER column is not refused when the statement is queued, only when COMMIT runs
  // it. That leaves a before the failure and c after it.
  run("INSERT INTO t (_key, n) VALUES ('b', 'x')");
  run("INSERT INTO t (_key, n) VALUES ('c', 3)");
  EXPECT_THROW(run("COMMIT"), EngineError);
  const auto e = entries();
  // The put of a stays in the log, c is never reached, and txn_end is written although the commit
  // throws.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], "txn_begin");
  EXPECT_EQ(e[1].rfind("put t/a ", 0), 0u);
  EXPECT_EQ(e[2], "txn_end");
  // The bulk section must be left on the throwing path too, not only after a successful commit.
  EXPECT_EQ(engine->bulk_depth(), 0u);
}

TEST_F(ExecuteLog, SchemaAndIndexEntries) {
  struct Case {
    const char* sql;
    std::vector<std::string> logged;
  };
  // The cases run in order on one engine and build on each other: the indexes need the table, and
  // the second DROP INDEX logs nothing because the first already removed the declaration. Moving
  // or removing a case can change what later ones log.
  const Case cases[] = {
      {"CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER)", {"create_table t"}},
      {"CREATE INDEX ix ON t USING btree (a)", {"create_index t btree a"}},
      {"CREATE INDEX ON t USING search (a, b)", {"create_index t search a b"}},
      {"REINDEX ON t USING btree (a)", {}},
      {"DROP INDEX ON t USING btree (a)", {"drop_index t btree a"}},
      {"DROP INDEX IF EXISTS ON t USING btree (a)", {}},
      {"ALTER TABLE t ADD COLUMN c TEXT",
       {R"(alter_table t {"op":"add_column","def":{"name":"c","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}})"}},
      {"DROP TABLE IF EXISTS nothing", {}},
      {"DROP TABLE t", {"drop_table t"}},
  };
  for (const Case& c : cases) {
    log.clear();
    run(c.sql);
    EXPECT_EQ(entries(), c.logged) << c.sql;
  }
}

// The entry is written before the change is tried, so it remains although the statement throws.
// Replay therefore has to cope with an ALTER TABLE entry that fails again.
TEST_F(ExecuteLog, RefusedAlterTableIsLoggedFirst) {
  EXPECT_THROW(run("ALTER TABLE nope DROP COLUMN a"), EngineError);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].rfind("alter_table nope ", 0), 0u);
}

TEST_F(ExecuteLog, FastUpdateIsLoggedByMode) {
  run("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
  log.clear();
  // No row matches, so there is not even a sync.
  EXPECT_EQ(run("UPDATE t SET n = 5 WHERE n > 100"), 0u);
  EXPECT_TRUE(log.empty());

  // In the default mode the changed row is logged as a put of its whole new document, both
  // assignments in one entry.
  EXPECT_EQ(run("UPDATE t SET n = 5, tag = 'x' WHERE n = 1"), 1u);
  EXPECT_EQ(log.back(), "sync");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].rfind("put t/a ", 0), 0u);
  const JsonValue a = json::parse(*engine->get("t/a"));
  EXPECT_EQ(a.get("n"), JsonValue(5.0));
  EXPECT_EQ(a.get("tag"), JsonValue("x"));

  log.clear();
  run("SET WAL_MODE = logical");
  // In logical mode the statement itself is logged: two rows change, but there is one entry, with
  // the new value written as 7.0.
  EXPECT_EQ(run("UPDATE t SET n = 7"), 2u);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0], R"(update steps [["n",7.0]])");
}

// Both removals come before the single sync. Which row goes first is left open, so only the
// "remove t/" prefix is checked.
TEST_F(ExecuteLog, DeleteLogsEachRemovalBeforeOneSync) {
  run("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
  log.clear();
  EXPECT_EQ(run("DELETE FROM t"), 2u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("remove t/", 0), 0u);
  EXPECT_EQ(log[1].rfind("remove t/", 0), 0u);
  EXPECT_EQ(log[2], "sync");
}

TEST_F(ExecuteLog, ManyRowsLogPutsThenVectorsThenOneSync) {
  log.clear();
  // The put lines are compared with what get returns, so the logged payload must match the stored
  // text byte for byte. The vectors get entries of their own after all the rows, followed by a
  // second sync.
  EXPECT_EQ(run("INSERT INTO d (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])"), 2u);
  // The rows are one batch (this sink records the batch's own sync point).
  EXPECT_EQ(log, (std::vector<std::string>{"put d/a " + *engine->get("d/a"),
                                           "put d/b " + *engine->get("d/b"), "sync",
                                           "put_vector d/a emb", "put_vector d/b emb", "sync"}));
}

TEST_F(ExecuteLog, ManyRowsThatCollideWithEachOtherLogAndStoreNothing) {
  // Every slug now hashes to 7, so the two new keys collide with each other while neither is
  // stored yet.
  engine->set_node_id_function_for_testing([](std::string_view) -> uint64_t { return 7; });
  log.clear();
  try {
    run("INSERT INTO t (_key) VALUES ('a'), ('b')");
    FAIL() << "no refusal";
  } catch (const EngineError& e) {
    // The message calls t/a existing although it comes from the same statement. Both checks after
    // the handler matter: the collision must be found before the first row is logged or stored.
    EXPECT_STREQ(e.what(), "invalid value: hash collision: 't/b' and existing 't/a' both hash to 7");
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(engine->node_count(), 0u);
}

TEST_F(ExecuteLog, VectorsOfADeclaredFieldAreIndexedOnce) {
  run("CREATE INDEX ON d USING hnsw (emb)");
  EXPECT_FALSE(engine->hnsw_graphs().contains("emb"));  // nothing to build yet
  // The graph is first built by this insert. Size 3 shows that each row was added once, and not a
  // second time by the build on top of the insert.
  run("INSERT INTO d (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1]), ('c', [1, 1])");
  ASSERT_TRUE(engine->hnsw_graphs().contains("emb"));
  EXPECT_EQ(engine->hnsw_graphs().at("emb").size(), 3u);
  run("INSERT INTO other (_key, v) VALUES ('a', [1, 0]), ('b', [0, 1])");
  // Nothing declares an index on v, so its vectors are stored without a graph.
  EXPECT_FALSE(engine->hnsw_graphs().contains("v"));
}

// ---- gist -------------------------------------------------------------------------

TEST(GistIndex, TopLevelStringsOfEveryNodeKeptCurrentByWrites) {
  auto engine = Engine::new_empty();
  engine->put("a/1", R"({"_collection":"a","_key":"1","title":"Hello","a.b":"Dotted","a":{"b":"nested"}})");
  engine->put("b/1", R"({"_collection":"b","_key":"1","title":"hi"})");
  // Only title is declared, yet the build covers the other top-level string members as well, which
  // is why "a.b" has an index below.
  engine->execute("CREATE INDEX ON a USING gist (title)", {});
  // This pointer is used again after later writes, so the test also relies on writes updating the
  // index in place and not replacing it.
  const GistIndex* title = gist_index_for(*engine, "title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->signatures.size(), 2u);  // every node, not only the table's
  const uint64_t a1 = engine->id_of("a/1"), b1 = engine->id_of("b/1");
  EXPECT_EQ(title->signatures.at(a1).words[0], gist_signature("Hello").words[0]);
  // A text shorter than three characters has an empty signature.
  EXPECT_EQ(title->signatures.at(b1).words[0], 0u);
  EXPECT_EQ(title->signatures.at(b1).words[1], 0u);
  EXPECT_NE(title->signatures.at(a1).words[0] | title->signatures.at(a1).words[1], 0u);
  // Word 1 holds bits 64 to 127, so shifting it right by 32 leaves bits 96 to 127.
  EXPECT_EQ(title->signatures.at(a1).words[1] >> 32, 0u);  // bits 96.. stay clear
  // The member named "a.b" is indexed under its name; nested members are not.
  const GistIndex* ab = gist_index_for(*engine, "a.b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->signatures.size(), 1u);
  // The member "a" holds an object, not a string, so no index exists under that name.
  EXPECT_EQ(gist_index_for(*engine, "a"), nullptr);

  // Writes keep the signatures current: a changed text, a field turned into a
  // number, a new node, a deleted node.
  engine->put("a/1", R"({"_collection":"a","_key":"1","title":"World"})");
  EXPECT_EQ(title->signatures.at(a1).words[0], gist_signature("World").words[0]);
  // The new document has no "a.b" member, so the old signature has to go even though the write
  // says nothing about that field.
  EXPECT_FALSE(ab->signatures.contains(a1));
  engine->put("b/1", R"({"_collection":"b","_key":"1","title":7})");
  // A number has no signature; keeping the one for "hi" would describe text that is gone.
  EXPECT_FALSE(title->signatures.contains(b1));
  engine->put("c/1", R"({"_collection":"c","_key":"1","title":"Third"})");
  EXPECT_TRUE(title->signatures.contains(engine->id_of("c/1")));
  engine->remove("a/1");
  EXPECT_FALSE(title->signatures.contains(a1));
}

// ---- declarations ----------------------------------------------------------------------

TEST(IndexDeclarations, RecordedOnceAndDroppedByMethod) {
  auto engine = Engine::new_empty();
  auto run = [&](std::string_view sql) { return engine->execute(sql, {}); };
  run("CREATE INDEX ON t USING gist (f)");
  run("CREATE INDEX ON t USING gin (f)");
  run("CREATE INDEX ON t USING search (a, b)");
  run("CREATE INDEX ON t USING search (b, a)");
  run("CREATE INDEX ON t USING search (a, b)");
  run("CREATE INDEX ON t USING search (c)");
  // No CREATE TABLE and no row came before: declaring an index is enough to give t a schema. It
  // has no fields, but lists a hash index on _key.
  const TableSchema* s = engine->table_schema("t");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->fields.empty());
  EXPECT_EQ(s->indexes.hash, (std::vector<std::string>{"_key"}));
  EXPECT_EQ(s->indexes.fulltext, (std::vector<std::string>{"f"}));
  // (a, b) and (b, a) count as different because field order matters, while the second (a, b) is
  // not recorded again. With (c) that makes 3.
  EXPECT_EQ(s->indexes.search.size(), 3u);
  // Dropping a search index by one field removes every list containing it: (a, b) and (b, a) both
  // go and (c) stays. The later drop by b then finds nothing.
  EXPECT_TRUE(engine->drop_index("t", IndexMethod::Search, "a"));
  EXPECT_EQ(s->indexes.search, (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_FALSE(engine->drop_index("t", IndexMethod::Search, "b"));
  // gin and gist share one list.
  EXPECT_TRUE(engine->drop_index("t", IndexMethod::Gist, "f"));
  EXPECT_FALSE(engine->drop_index("t", IndexMethod::Gin, "f"));

  run("INSERT INTO t (_key, f) VALUES ('x', 1)");
  run("CREATE INDEX ON t USING hash (f)");
  run("CREATE INDEX ON t USING btree (f)");
  // hash and btree on f share one field index. Dropping the hash declaration keeps it because
  // btree still needs it; dropping btree as well removes it.
  EXPECT_TRUE(engine->drop_index("t", IndexMethod::Hash, "f"));
  EXPECT_TRUE(engine->field_index_for(engine->id_of("t"), "f"));
  EXPECT_TRUE(engine->drop_index("t", IndexMethod::Btree, "f"));
  EXPECT_FALSE(engine->field_index_for(engine->id_of("t"), "f"));
}

TEST(IndexDeclarations, DroppingTheLastDeclarationRemovesTheBuiltIndex) {
  auto engine = Engine::new_empty();
  auto run = [&](std::string_view sql) { return engine->execute(sql, {}); };
  run("INSERT INTO t1 (_key, body) VALUES ('a', 'graph databases')");
  run("INSERT INTO t2 (_key, body) VALUES ('b', 'vector search')");
  run("CREATE INDEX ON t1 USING bm25 (body)");
  run("CREATE INDEX ON t2 USING bm25 (body)");
  run("CREATE INDEX ON t1 USING search (body)");
  // bm25 indexes are kept by field name, so t1 and t2 share the one for body. Search indexes are
  // kept by table.
  ASSERT_TRUE(engine->bm25_indexes().contains("body"));
  ASSERT_NE(engine->search_index_for("t1"), nullptr);

  // t2 still declares it: rebuilt, not removed.
  EXPECT_EQ(run("DROP INDEX ON t1 USING bm25 (body)"), 1u);
  EXPECT_TRUE(engine->bm25_indexes().contains("body"));
  EXPECT_EQ(run("DROP INDEX ON t2 USING bm25 (body)"), 1u);
  EXPECT_FALSE(engine->bm25_indexes().contains("body"));
  // Nothing brings it back on a later write.
  run("INSERT INTO t1 (_key, body) VALUES ('c', 'more text')");
  EXPECT_FALSE(engine->bm25_indexes().contains("body"));

  EXPECT_EQ(run("DROP INDEX ON t1 USING search (body)"), 1u);
  EXPECT_EQ(engine->search_index_for("t1"), nullptr);
}

TEST(IndexDeclarations, HnswRebuildKeepsTheFieldsMetricAndOnlyDeclaredTables) {
  auto engine = Engine::new_empty();
  auto run = [&](std::string_view sql) { return engine->execute(sql, {}); };
  run("INSERT INTO t1 (_key, v) VALUES ('a', [1, 0]), ('b', [0, 1])");
  run("INSERT INTO t2 (_key, v) VALUES ('c', [1, 1])");
  run("CREATE INDEX ON t1 USING hnsw (v)");
  run("CREATE INDEX ON t2 USING hnsw (v)");
  // Set after the graph was built, so the rebuild below has to carry L2 over and not return to a
  // default.
  engine->set_hnsw_metric("v", Metric::L2);
  // Both tables feed one graph for v: a and b from t1, c from t2. Dropping t2's declaration leaves
  // 2, since the rebuild takes rows only from tables that still declare the field.
  EXPECT_EQ(engine->hnsw_graphs().at("v").size(), 3u);
  EXPECT_EQ(run("DROP INDEX ON t2 USING hnsw (v)"), 1u);
  EXPECT_EQ(engine->hnsw_graphs().at("v").size(), 2u);
  EXPECT_EQ(engine->hnsw_metrics().at("v"), Metric::L2);
  run("DROP INDEX ON t1 USING hnsw (v)");
  EXPECT_FALSE(engine->hnsw_graphs().contains("v"));
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

// Steps whose JSON form would not read back (an infinite bound) are logged as
// the rewritten documents instead, so replay still reproduces the update.
TEST_F(ExecuteLog, LogicalUpdateThatWouldNotReplayIsLoggedAsPuts) {
  run("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
  run("SET WAL_MODE = logical");
  log.clear();
  // Each n is below infinity, so both rows match and the fallback must log two puts. A bound that
  // JSON can hold would give a single update entry in this mode.
  std::vector<JsonValue> params{JsonValue(std::numeric_limits<double>::infinity())};
  EXPECT_EQ(engine->execute("UPDATE t SET m = 1 WHERE n < $1", std::move(params)), 2u);
  const auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].rfind("put t/", 0), 0u);
  EXPECT_EQ(e[1].rfind("put t/", 0), 0u);
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

TEST(MaterializedView, AutoindexDeclaresTheFirstNodesTextAndGeoMembers) {
  auto engine = Engine::new_empty();
  engine->put("spots/x",
              R"({"_collection":"spots","_key":"x","label":"park","id2":"t","k":1,)"
              R"("where":{"type":"Point","coordinates":[10.0,50.0]},"bad":{"type":"Point"}})");
  EXPECT_EQ(engine->execute("CREATE MATERIALIZED VIEW sv AUTOINDEX AS SELECT * FROM spots", {}), 1u);
  const TableSchema* s = engine->table_schema("sv");
  ASSERT_NE(s, nullptr);
  // label and id2 are indexed as text and listed by name, not in document order. k is a number,
  // and _collection and _key are left out although they are strings.
  EXPECT_EQ(s->indexes.bm25, (std::vector<std::string>{"id2", "label"}));
  // "bad" says it is a Point but has no coordinates, so it is not declared.
  EXPECT_EQ(s->indexes.spatial, (std::vector<std::string>{"where"}));
  EXPECT_TRUE(engine->spatial_grid() != nullptr);
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

TEST(IndexDeclarations, SpatialBuildsTheGridWithPolygonRings) {
  auto engine = Engine::new_empty();
  // The ring is closed: its last point repeats the first.
  engine->put("z/area", R"({"_collection":"z","_key":"area","g":{"type":"Polygon",)"
                        R"("coordinates":[[[10,50],[11,50],[11,51],[10,51],[10,50]]]}})");
  engine->put("z/pt", R"({"_collection":"z","_key":"pt","g":{"type":"Point","coordinates":[10.5,50.5]}})");
  EXPECT_EQ(engine->execute("CREATE INDEX ON other USING spatial (g)", {}), 1u);
  ASSERT_TRUE(engine->spatial_grid() != nullptr);
  EXPECT_EQ(engine->spatial_grid()->metas.size(), 2u);  // every node, not only the table's
  // Both nodes have a meta entry, but only the polygon also has its rings stored; a point needs
  // none.
  EXPECT_TRUE(engine->spatial_grid()->polygons.contains(engine->id_of("z/area")));
  EXPECT_FALSE(engine->spatial_grid()->polygons.contains(engine->id_of("z/pt")));
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

// The ALTER TABLE rewrites store documents again without log entries; only
// the change itself is logged.
TEST_F(ExecuteLog, AlterRewritesAreNotLoggedPerDocument) {
  run("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER, b TEXT)");
  run("INSERT INTO t (_key, a, b) VALUES ('x', 1, 'p'), ('y', 2, 'q')");
  run("CREATE INDEX ON t USING btree (a)");
  log.clear();
  // The count is the number of documents rewritten, here both rows, for the rename below as well.
  EXPECT_EQ(run("ALTER TABLE t DROP COLUMN b"), 2u);
  EXPECT_EQ(run("ALTER TABLE t RENAME TO u"), 2u);
  const auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].rfind("alter_table t ", 0), 0u);
  // The rename is logged under the name the statement used, so this entry also says t and not u.
  EXPECT_EQ(e[1].rfind("alter_table t ", 0), 0u);
  // A rename changes the _collection member but not the slugs: the row is still found as t/x
  // although it now belongs to u.
  const JsonValue x = json::parse(*engine->get("t/x"));
  EXPECT_EQ(x.get("_collection"), JsonValue("u"));
  EXPECT_FALSE(x.contains("b"));
  // The btree index followed the table to its new name.
  EXPECT_FALSE(engine->field_index_for(engine->id_of("t"), "a"));
  EXPECT_TRUE(engine->field_index_for(engine->id_of("u"), "a"));
  // Membership has to move with the rename, so that scans of u find both rows.
  EXPECT_EQ(engine->collection_node_ids(engine->id_of("u")).size(), 2u);
}

}  // namespace
}  // namespace quvelon
