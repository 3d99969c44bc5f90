// All or nothing in the write path: COMMIT as one bulk scope that every exit
// closes, the order payload → log → memory, the poisoned engine after a disk
// error, the cut of undecodable log frames, and a fault injected at every
// durable write and sync of each kind of write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_state.h"
#include "../util/temp_dir.h"
#include "engine/engine.h"
#include "engine/files/open.h"
#include "exec/execute.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"
#include "storage/wal_format.h"
#include "engine/files/wal_replay.h"
#include "util/durable_file.h"
#include "util/coding.h"
#include "util/io_fault.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Engine> open_dir(const fs::path& dir) {
  return open_existing(dir, EngineOptions::read_write());
}

// A sink that records entries and counts the times the log would be forced
// to disk: every append outside a bulk scope, every sync. Appends naming a
// `refused` slug, and with `refuse_update` every logical UPDATE, are refused
// as an oversize entry is, before anything is written.
class CountingSink : public WalSink {
 public:
  CountingSink(const Engine& engine, std::vector<std::string>* log) : engine_(engine), log_(log) {}
  std::string refused;
  std::string panic_on;  // an append naming this slug fails as a failed write does
  bool refuse_update = false;
  int forced = 0;

  void append_put(std::string_view slug, std::string_view) override { add("put " + std::string(slug), slug); }
  void append_remove(std::string_view slug) override { add("remove " + std::string(slug), slug); }
  void append_link(std::string_view f, std::string_view t, std::string_view) override {
    add("link " + std::string(f) + " " + std::string(t), f);
  }
  void append_txn_begin() override { add("txn_begin", ""); }
  void append_txn_end() override { add("txn_end", ""); }
  void append_update(std::string_view, std::string_view, int64_t) override {
    if (refuse_update) throw IoError(IoErrorKind::InvalidInput, "log entry too large");
    add("update", "");
  }
  void append_create_table(std::string_view c, std::string_view) override {
    add("create_table " + std::string(c), "");
  }
  void append_create_index(std::string_view c, std::string_view, std::span<const std::string>) override {
    add("create_index " + std::string(c), "");
  }
  void append_batch(std::span<const WalEntry> entries, std::string_view) override {
    for (const WalEntry& e : entries)
      if (const auto* put = std::get_if<wal::Put>(&e)) log_->push_back("put " + put->slug);
    if (!engine_.bulk_depth()) ++forced;
  }
  void sync() override { ++forced; }

 private:
  void add(std::string line, std::string_view slug) {
    if (!refused.empty() && slug == refused) throw IoError(IoErrorKind::InvalidInput, "refused");
    if (!panic_on.empty() && slug == panic_on) throw Panic("quvelon: WAL write failed");
    log_->push_back(std::move(line));
    if (!engine_.bulk_depth()) ++forced;
  }
  const Engine& engine_;
  std::vector<std::string>* log_;
};

class TxnFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = Engine::new_empty();
    auto s = std::make_unique<CountingSink>(*engine, &log);
    sink = s.get();
    engine->set_wal(std::move(s));
  }
  uint64_t run(std::string_view sql) { return engine->execute(sql, {}); }
  std::unique_ptr<Engine> engine;
  CountingSink* sink = nullptr;
  std::vector<std::string> log;
};

// A batch statement inside COMMIT used to end the COMMIT's bulk scope: every
// later statement synced on its own and counted toward the automatic
// compaction, which could then fold half a transaction into the files.
TEST_F(TxnFrame, CommitIsOneBulkScopeWithOneSyncAndNoCompaction) {
  static int compactions = 0;
  compactions = 0;
  TempDir dir;
  std::ofstream(dir.path / "wal.log") << "some bytes";
  engine->set_directory(dir.path);
  EngineOptions options;
  options.auto_compact = 2;
  options.wal_compact_bytes = 0;
  engine->apply_options(options);
  engine->set_auto_compact_for_testing([](Engine&) { ++compactions; });
  run("INSERT INTO t (_key) VALUES ('x'), ('y')");
  engine->set_write_counter_for_testing(60);
  sink->forced = 0;

  run("BEGIN");
  run("DELETE FROM t WHERE _key = 'x'");
  for (int i = 0; i < 20; ++i) run("INSERT INTO t (_key) VALUES ('k" + std::to_string(i) + "')");
  run("INSERT ('e/a')-[:r]->('e/b'), ('e/a')-[:r]->('e/c')");
  EXPECT_EQ(run("COMMIT"), 23u);
  EXPECT_EQ(sink->forced, 1);
  EXPECT_EQ(compactions, 0);
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_FALSE(engine->index_upkeep_deferred());

  // Inside an open bulk scope a COMMIT leaves the scope open and unsynced.
  sink->forced = 0;
  engine->begin_bulk();
  run("BEGIN");
  run("DELETE FROM t WHERE _key = 'y'");
  run("COMMIT");
  EXPECT_EQ(engine->bulk_depth(), 1u);
  EXPECT_EQ(sink->forced, 0);
  engine->end_bulk();
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_EQ(sink->forced, 1);
}

// An error that is not a statement error (an UPDATE entry the log refuses as
// too large) used to leave the bracket open and the flags set, so a later
// acknowledged put fell into the open group and was dropped at the next
// replay.
TEST_F(TxnFrame, EveryExitFromCommitClosesTheBracketAndRestoresTheFlags) {
  run("SET WAL_MODE = logical");
  sink->refuse_update = true;
  run("BEGIN");
  run("INSERT INTO t (_key, n) VALUES ('a', 1)");
  run("UPDATE t SET n = 2 WHERE _key = 'a'");
  run("INSERT INTO t (_key) VALUES ('c')");
  EXPECT_THROW(run("COMMIT"), IoError);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "txn_begin");
  EXPECT_EQ(log[1], "put t/a");
  EXPECT_EQ(log[2], "txn_end");
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_FALSE(engine->index_upkeep_deferred());
  EXPECT_EQ(sink->forced, 1);
  EXPECT_EQ(json::parse(*engine->get("t/a")).get("n").to_f64(), 1.0);
  EXPECT_FALSE(engine->contains("t/c"));
  EXPECT_FALSE(engine->in_transaction());
}

// The bulk-only form used to return its error without syncing the edges it
// had applied.
TEST_F(TxnFrame, FailedEdgeStatementSyncsWhatItApplied) {
  sink->refused = "e/b";
  EXPECT_THROW(run("INSERT ('e/a')-[:r]->('e/x'), ('e/b')-[:r]->('e/x')"), IoError);
  EXPECT_EQ(log, (std::vector<std::string>{"link e/a e/x"}));
  EXPECT_EQ(sink->forced, 1);
  EXPECT_EQ(engine->bulk_depth(), 0u);
}

// A fast UPDATE used to change memory before its log entry was refused.
// put_many and link_many are each one bulk scope: one sync for the batch, the
// pairs before a refused one kept, every flag they raise restored on every way
// out, and no sync of their own inside an enclosing scope.
TEST_F(TxnFrame, PutManyAndLinkManyAreOneBulkScopeEach) {
  struct Count : ChangeListener {
    int* calls;
    explicit Count(int* c) : calls(c) {}
    void on_changes(const ChangeSet&) override { ++*calls; }
  };
  int notified = 0;
  engine->add_listener(std::make_unique<Count>(&notified));
  const std::vector<std::string_view> pairs = {"t/a", "{}", "t/b", "{}", "t/c", "{}"};
  EXPECT_EQ(engine->put_many(pairs), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"put t/a", "put t/b", "put t/c"}));
  EXPECT_EQ(sink->forced, 1);
  EXPECT_EQ(notified, 1);
  // One stamp time for the whole batch.
  EXPECT_EQ(json::parse(*engine->get("t/a")).get("_updated_unix").dump(),
            json::parse(*engine->get("t/c")).get("_updated_unix").dump());

  log.clear();
  sink->forced = 0;
  sink->refused = "u/b";
  const std::vector<std::string_view> refused = {"u/a", "{}", "u/b", "{}", "u/c", "{}"};
  EXPECT_THROW(engine->put_many(refused), IoError);
  EXPECT_TRUE(engine->contains("u/a"));
  EXPECT_FALSE(engine->contains("u/c"));
  const std::vector<std::string_view> edges = {"e/a", "e/x", "r", "u/b", "e/x", "r", "e/c", "e/x", "r"};
  EXPECT_THROW(engine->link_many(edges), IoError);
  EXPECT_EQ(log, (std::vector<std::string>{"put u/a", "link e/a e/x"}));
  EXPECT_EQ(sink->forced, 2);
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_FALSE(engine->index_upkeep_deferred());
  EXPECT_FALSE(engine->batch_time().has_value());

  // Inside DB.begin_bulk: no sync and no listener call until end_bulk.
  sink->forced = 0;
  notified = 0;
  engine->begin_bulk();
  const std::vector<std::string_view> more = {"v/a", "{}"};
  engine->put_many(more);
  engine->link_many(std::vector<std::string_view>{"v/a", "v/b", "r"});
  EXPECT_EQ(sink->forced, 0);
  EXPECT_EQ(notified, 0);
  engine->end_bulk();
  EXPECT_EQ(sink->forced, 1);
  EXPECT_EQ(notified, 1);

  // A failed log write ends the call at once, with the flags restored.
  sink->panic_on = "w/b";
  const std::vector<std::string_view> panics = {"w/a", "{}", "w/b", "{}"};
  EXPECT_THROW(engine->put_many(panics), Panic);
  EXPECT_EQ(engine->bulk_depth(), 0u);
  EXPECT_FALSE(engine->index_upkeep_deferred());
  EXPECT_FALSE(engine->batch_time().has_value());
}

// link_many logs its batch before storing it: a refused entry stops the batch there, and
// exactly the links logged before it are stored, as linking one by one leaves them.
TEST_F(TxnFrame, LinkManyStoresTheLinksLoggedBeforeARefusedOne) {
  sink->refused = "r/c";
  const std::vector<std::string_view> edges = {"r/a", "r/x", "t", "r/b", "r/a", "t",
                                               "r/c", "r/x", "t", "r/a", "r/y", "t"};
  EXPECT_THROW(engine->link_many(edges), IoError);
  EXPECT_EQ(log, (std::vector<std::string>{"link r/a r/x", "link r/b r/a"}));
  EXPECT_EQ(engine->edge_count(), 2u);
  EXPECT_EQ(engine->edges_from("r/a").size(), 1u);
  EXPECT_EQ(engine->edges_to("r/a").size(), 1u);
  EXPECT_TRUE(engine->edges_from("r/c").empty());
  EXPECT_EQ(engine->slug_for_id(engine->id_of("r/b")), "r/b");
  EXPECT_FALSE(engine->slug_for_id(engine->id_of("r/y")).has_value());
  EXPECT_EQ(engine->bulk_depth(), 0u);
}

TEST_F(TxnFrame, FastUpdateChangesNothingWhenTheLogRefusesIt) {
  run("INSERT INTO t (_key, n) VALUES ('a', 1)");
  const std::string before = *engine->get("t/a");
  struct RefusingSink : WalSink {
    void append_put(std::string_view, std::string_view) override {}
    void append_remove(std::string_view) override {}
    void append_update(std::string_view, std::string_view, int64_t) override {
      throw IoError(IoErrorKind::InvalidInput, "log entry too large");
    }
    void append_batch(std::span<const WalEntry>, std::string_view) override {
      throw Panic("quvelon: WAL batch write failed: disk full");
    }
  };
  engine->set_wal(std::make_unique<RefusingSink>());
  run("SET WAL_MODE = logical");
  EXPECT_THROW(run("UPDATE t SET n = 2 WHERE _key = 'a'"), IoError);
  EXPECT_EQ(*engine->get("t/a"), before);
  run("SET WAL_MODE = physical");
  EXPECT_THROW(run("UPDATE t SET n = 3 WHERE _key = 'a'"), Panic);
  EXPECT_EQ(*engine->get("t/a"), before);
}

// Steps that read indexes replay leaves out select other nodes at replay:
// such an UPDATE is logged as its puts even in logical mode.
TEST_F(TxnFrame, LogicalUpdateOverIndexStepsIsLoggedAsPuts) {
  run("CREATE INDEX ON d USING bm25 (title)");
  run("CREATE INDEX ON d USING search (title)");
  run("INSERT INTO d (_key, title, n) VALUES ('a', 'red fox', 1), ('b', 'blue jay', 2)");
  run("SET WAL_MODE = logical");
  struct Case {
    const char* sql;
    const char* logged;
  };
  for (const Case& c : {
           Case{"UPDATE d SET n = 5 WHERE n = 1", "update"},
           Case{"UPDATE d SET n = 6 WHERE BM25(title, 'fox') > 0", "put d/a"},
           Case{"UPDATE d SET n = 7 WHERE SEARCH('fox')", "put d/a"},
           Case{"UPDATE d SET n = 8 WHERE n > 0 AND BM25(title, 'fox') > 0", "put d/a"},
       }) {
    log.clear();
    run(c.sql);
    ASSERT_FALSE(log.empty()) << c.sql;
    EXPECT_EQ(log[0], c.logged) << c.sql;
  }
}

// ---- on a directory ---------------------------------------------------------------

std::string log_with(const std::vector<std::string>& frames_payloads, bool binary) {
  std::string out(binary ? kWalMagicBinary : kWalMagicJson);
  put_u32(out, kWalVersion);
  for (const std::string& p : frames_payloads) append_wal_frame(out, p);
  return out;
}

// A frame whose checksum is right but whose payload does not decode ends the
// replay; it used to stay in the log, so writes after the open landed behind
// it and were lost at the next one.
TEST(WriteDurability, UndecodableFrameIsCutAtReadWriteOpen) {
  TempDir dir;
  const std::string good = encode_wal_entry(wal::Put{"a/1", R"({"_key":"1"})"}, true);
  {
    std::ofstream out(dir.path / "wal.log", std::ios::binary);
    // A Put whose slug length runs past the payload.
    out << log_with({good, std::string("\x00\x7f", 2)}, true);
  }
  {
    testing::internal::CaptureStderr();
    auto e = open_dir(dir.path);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corrupted frame"), std::string::npos);
    EXPECT_TRUE(e->contains("a/1"));
    e->put("a/2", "{}");
  }
  auto e = open_dir(dir.path);
  EXPECT_TRUE(e->contains("a/1"));
  EXPECT_TRUE(e->contains("a/2"));
}

// Opening a compacted directory used to append every payload to
// payloads.bin again.
TEST(WriteDurability, ReopeningDoesNotGrowThePayloadFile) {
  TempDir dir;
  {
    auto e = open_dir(dir.path);
    for (int i = 0; i < 50; ++i) e->put("n/" + std::to_string(i), R"({"_collection":"n","v":1})");
    e->compact();
    e->put("n/late", R"({"_collection":"n"})");
  }
  const auto size = fs::file_size(dir.path / "payloads.bin");
  for (const EngineOptions& options : {EngineOptions::read_write(), EngineOptions::paged_open()}) {
    for (int i = 0; i < 3; ++i) {
      auto e = open_existing(dir.path, options);
      EXPECT_TRUE(e->contains("n/late"));
      EXPECT_TRUE(e->get("n/49").has_value());
    }
    EXPECT_EQ(fs::file_size(dir.path / "payloads.bin"), size);
  }
}

// A reopen replays the log over the payload bytes the last session appended:
// bytes that match what the replay appends are kept unwritten, and changed,
// missing or extra bytes are never trusted: the file ends as the log says.
TEST(WriteDurability, ReplayKeepsMatchingPayloadBytesAndRewritesTheRest) {
  TempDir dir;
  std::string memory;
  {
    auto e = open_dir(dir.path);
    for (int i = 0; i < 300; ++i)
      e->put("n/" + std::to_string(i), R"({"_collection":"n","v":)" + std::to_string(i) + "}");
    e->put("n/7", R"({"_collection":"n","v":"again"})");
    e->remove("n/8");
    memory = state_of(*e);
  }
  const fs::path file = dir.path / "payloads.bin";
  const std::string bytes = read_whole_file(file);
  const auto stamp = fs::last_write_time(file);
  EXPECT_EQ(state_of(*open_dir(dir.path)), memory);
  EXPECT_EQ(fs::last_write_time(file), stamp);  // not written
  EXPECT_EQ(read_whole_file(file), bytes);

  const size_t mid = bytes.size() / 2;
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"a changed byte", bytes.substr(0, mid) + char(bytes[mid] ^ 1) + bytes.substr(mid + 1)},
      {"cut short", bytes.substr(0, mid)},
      {"extra bytes", bytes + "{\"_collection\":\"n\"}"},
      {"empty", ""},
  };
  for (const auto& [name, image] : damaged) {
    SCOPED_TRACE(name);
    write_file_synced(file, {image});
    EXPECT_EQ(state_of(*open_dir(dir.path)), memory);
    EXPECT_EQ(read_whole_file(file), bytes);
  }
}

// ---- faults at every durable write and sync ------------------------------------------

struct Op {
  const char* name;
  std::function<void(Engine&)> run;
  // The write is one unit: after a failure memory, the log and the reopened
  // directory all hold exactly the state before it, a batch as much as a
  // single write. Otherwise (a COMMIT) what was applied before the failure
  // may stay.
  bool single;
};

void fill(Engine& e) {
  e.put("c/a", R"({"_collection":"c","v":1})");
  e.put("c/b", R"({"_collection":"c","v":2})");
  e.link("c/b", "c/a", "r");
  e.put_vector("c/a", "emb", std::vector<float>{1.0f, 0.5f});
}

const std::vector<Op>& ops() {
  static const std::vector<Op> list = {
      {"put new", [](Engine& e) { e.put("c/new", R"({"_collection":"c","v":9})"); }, true},
      {"put over", [](Engine& e) { e.put("c/a", R"({"_collection":"c","v":9})"); }, true},
      {"remove", [](Engine& e) { e.remove("c/b"); }, true},
      {"link", [](Engine& e) { e.link("c/a", "c/b", "r"); }, true},
      {"link_meta", [](Engine& e) { e.link_meta("c/a", "c/b", "r", R"({"w":1})"); }, true},
      {"unlink", [](Engine& e) { e.unlink("c/b", "c/a", "r"); }, true},
      {"put_vector",
       [](Engine& e) { e.put_vector("c/b", "emb", std::vector<float>{0.5f, 1.0f}); }, true},
      {"INSERT", [](Engine& e) { e.execute("INSERT INTO c (_key, v) VALUES ('n', 3)", {}); }, true},
      {"UPDATE physical",
       [](Engine& e) { e.execute("UPDATE c SET v = 7 WHERE v > 0", {}); }, true},
      {"UPDATE logical",
       [](Engine& e) {
         e.set_wal_mode(1);
         e.execute("UPDATE c SET v = 7 WHERE v > 0", {});
       },
       true},
      {"INSERT rows",
       [](Engine& e) { e.execute("INSERT INTO c (_key, v) VALUES ('x', 1), ('y', 2)", {}); },
       true},
      {"INSERT rows with vectors",
       [](Engine& e) {
         e.execute("INSERT INTO c (_key, v, emb) VALUES ('x', 1, [0.5, 1]), ('a', 2, [1, 1])", {});
       },
       true},
      {"UPDATE rows with vectors",
       [](Engine& e) { e.execute("UPDATE c SET emb = [2, 2], v = 4 WHERE v > 0", {}); }, true},
      {"DELETE", [](Engine& e) { e.execute("DELETE FROM c", {}); }, true},
      {"edges", [](Engine& e) { e.execute("INSERT ('c/a')-[:r]->('c/b'), ('c/b')-[:s]->('c/a')", {}); },
       true},
      {"DELETE edges",
       [](Engine& e) { e.execute("DELETE ('c/b')-[:r]->('c/a'), ('c/a')-[:r]->('c/b')", {}); }, true},
      {"COMMIT",
       [](Engine& e) {
         e.execute("BEGIN", {});
         e.execute("INSERT INTO c (_key, v) VALUES ('t', 1)", {});
         e.execute("UPDATE c SET v = 8 WHERE _key = 'a'", {});
         e.execute("DELETE FROM c WHERE _key = 'b'", {});
         e.execute("COMMIT", {});
       },
       false},
      {"put_many",
       [](Engine& e) {
         const std::string_view pairs[] = {"c/m1", R"({"_collection":"c","v":5})",
                                           "c/a", R"({"_collection":"c","v":6})"};
         e.put_many(pairs);
       },
       true},
      {"put_many in a bulk scope",
       [](Engine& e) {
         e.begin_bulk();
         const std::string_view pairs[] = {"c/m1", R"({"_collection":"c","v":5})",
                                           "c/a", R"({"_collection":"c","v":6})"};
         e.put_many(pairs);
         e.end_bulk();
       },
       false},
      {"link_many",
       [](Engine& e) {
         const std::string_view triples[] = {"c/a", "c/b", "r", "c/b", "c/a", "s"};
         e.link_many(triples);
       },
       true},
  };
  return list;
}

struct Disarm {
  ~Disarm() { io_fault_arm(0, 0); }
};

TEST(WriteDurability, EveryFailedDurableWriteOrSyncLeavesTheWriteUndone) {
  Disarm disarm;
  int faults = 0;
  for (const Op& op : ops()) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(op.name) + ", failing operation " + std::to_string(nth));
      TempDir dir;
      {
        auto e = open_dir(dir.path);
        fill(*e);
      }
      auto e = open_dir(dir.path);
      const std::string before = state_of(*e);
      const std::string log_before = read_whole_file(dir.path / "wal.log");
      io_fault_arm(nth, EIO);
      bool failed = false;
      try {
        op.run(*e);
      } catch (const Panic&) {
        failed = true;
      }
      const bool reached = io_fault_seen() >= nth;
      io_fault_arm(0, 0);
      if (!failed) {
        ASSERT_FALSE(reached) << "a failed write or sync was reported as success";
        break;  // every write and sync of the operation has failed once
      }
      ++faults;
      ASSERT_TRUE(e->poisoned());
      const std::string memory = state_of(*e);
      if (op.single) {
        EXPECT_EQ(memory, before);
        EXPECT_EQ(read_whole_file(dir.path / "wal.log"), log_before);
      }
      // Refused until reopened: writes, and compaction.
      EXPECT_THROW(e->put("c/later", "{}"), Panic);
      EXPECT_THROW(e->link("e/a", "c/b", "r"), Panic);
      EXPECT_THROW(e->compact(), Panic);
      EXPECT_THROW(e->execute("COMPACT", {}), Panic);
      EXPECT_FALSE(e->contains("c/later"));
      e.reset();

      auto back = open_dir(dir.path);
      const std::string reopened = state_of(*back);
      if (op.single) {
        EXPECT_EQ(reopened, before);
      } else {
        EXPECT_TRUE(reopened == before || reopened == memory) << reopened;
      }
      // The reopened engine writes again.
      back->put("c/after", "{}");
      back.reset();
      EXPECT_TRUE(open_dir(dir.path)->contains("c/after"));
    }
  }
  EXPECT_GT(faults, 30);
}

// A failed batch of a paged open is taken back to what a paged reopen
// serves: the nodes the topology files hold and those the log added.
TEST(WriteDurability, AFailedBatchOfAPagedOpenIsTakenBack) {
  Disarm disarm;
  TempDir dir;
  {
    auto e = open_dir(dir.path);
    fill(*e);
    e->compact();
    e->put("c/logged", R"({"_collection":"c","v":3})");
  }
  for (const IoOp op : {IoOp::Write, IoOp::LogSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto e = open_existing(dir.path, EngineOptions::paged_open());
    ASSERT_NE(e->paged_topology(), nullptr);
    const std::string before = state_of(*e);
    const std::string_view pairs[] = {"c/m1", R"({"_collection":"c","v":5})", "c/a",
                                      R"({"_collection":"c","v":6})"};
    io_fault_arm(1, EIO, io_op_bit(op));
    EXPECT_THROW(e->put_many(pairs), Panic);
    io_fault_arm(0, 0);
    EXPECT_EQ(state_of(*e), before);
    EXPECT_FALSE(e->contains("c/m1"));
    e.reset();
    EXPECT_EQ(state_of(*open_existing(dir.path, EngineOptions::paged_open())), before);
  }
}

// Unlinks of paged edges that a failed batch made are taken back with it: the
// edges are listed again, in memory as after a reopen.
TEST(WriteDurability, AFailedBatchOfAPagedOpenGivesBackTheEdgesItUnlinked) {
  Disarm disarm;
  TempDir dir;
  {
    auto e = open_dir(dir.path);
    fill(*e);
    e->put("c/d", R"({"_collection":"c","v":4})");
    e->link("c/a", "c/b", "r");
    e->link("c/d", "c/a", "r");
    e->link("c/d", "c/b", "r");
    e->compact();
  }
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE("failing write " + std::to_string(nth));
    auto e = open_existing(dir.path, EngineOptions::paged_open());
    ASSERT_NE(e->paged_topology(), nullptr);
    const std::string before = state_of(*e);
    io_fault_arm(nth, EIO, io_op_bit(IoOp::Write));
    EXPECT_THROW(
        e->execute("DELETE ('c/b')-[:r]->('c/a'), ('c/a')-[:r]->('c/b'), ('c/d')-[:r]->('c/a')", {}),
        Panic);
    io_fault_arm(0, 0);
    EXPECT_EQ(state_of(*e), before);
    e.reset();
    EXPECT_EQ(state_of(*open_existing(dir.path, EngineOptions::paged_open())), before);
  }
}

// A compaction that fails at any write or sync loses nothing: before its
// commit point the old files stay, after it the log is reopened or the
// engine refuses writes.
TEST(WriteDurability, FailedCompactionLosesNothing) {
  Disarm disarm;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("failing operation " + std::to_string(nth));
    TempDir dir;
    {
      auto e = open_dir(dir.path);
      fill(*e);
    }
    auto e = open_dir(dir.path);
    const std::string before = state_of(*e);
    io_fault_arm(nth, EIO);
    bool failed = false;
    try {
      e->compact();
    } catch (const std::exception&) {
      failed = true;
    }
    const bool reached = io_fault_seen() >= nth;
    io_fault_arm(0, 0);
    if (!failed && !reached) break;
    EXPECT_EQ(state_of(*e), before);
    bool accepted = true;
    try {
      e->put("c/later", "{}");
    } catch (const Panic&) {
      accepted = false;
    }
    e.reset();
    auto back = open_dir(dir.path);
    if (accepted) {
      EXPECT_TRUE(back->contains("c/later"));
      back->remove("c/later");
    }
    EXPECT_EQ(state_of(*back), before);
  }
}

// A compaction that fails at its commit reopens the old log. When the old
// writer's cut of its spare had failed too, the log used to be reopened at
// the file's end, behind the spare's zeros, so that the writes after it were
// lost at the next open. Every pair of consecutive cuts and directory syncs
// fails in turn.
TEST(WriteDurability, AFailedCompactionReopensTheLogAtTheEndOfItsFrames) {
  Disarm disarm;
  int reopened = 0;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("failing operation " + std::to_string(nth));
    TempDir dir;
    auto e = open_dir(dir.path);
    fill(*e);  // the log keeps a spare ahead of these
    const std::string before = state_of(*e);
    io_fault_arm(nth, EIO, io_op_bit(IoOp::LogCut) | io_op_bit(IoOp::DirSync), 2);
    bool failed = false;
    try {
      e->compact();
    } catch (const std::exception&) {
      failed = true;
    }
    const bool reached = io_fault_seen() >= nth;
    io_fault_arm(0, 0);
    if (!failed && !reached) break;
    EXPECT_EQ(state_of(*e), before);
    bool accepted = true;
    try {
      e->put("c/later", R"({"_collection":"c"})");
      e->link("c/later", "c/a", "r");
    } catch (const Panic&) {
      accepted = false;
    }
    reopened += failed && accepted;
    e.reset();
    auto back = open_dir(dir.path);
    if (accepted) {
      EXPECT_TRUE(back->contains("c/later"));
      EXPECT_EQ(back->edges_from("c/later").size(), 1u);
      back->remove("c/later");
    }
    EXPECT_EQ(state_of(*back), before);
  }
  EXPECT_GE(reopened, 1);
}

// The log's spare never refuses a write: when the disk, or a limit on the
// file's size, has no room for a new one, the frame is written alone. Only a
// failure of the frame's own write fails the put.
TEST(WriteDurability, NoRoomForTheLogsSpareRefusesNoWrite) {
  Disarm disarm;
  for (const int err : {ENOSPC, EFBIG}) {
    SCOPED_TRACE(err);
    TempDir dir;
    open_dir(dir.path)->put("c/a", "{}");
    auto e = open_dir(dir.path);
    const uint64_t log_before = fs::file_size(dir.path / "wal.log");
    // A put's first write is its payload's; the second is the log's frame,
    // which renews the spare (a reopened log has none).
    io_fault_arm(2, err, io_op_bit(IoOp::Write));
    e->put("c/b", R"({"v":1})");
    EXPECT_GE(io_fault_seen(), 2u);
    io_fault_arm(0, 0);
    EXPECT_FALSE(e->poisoned());
    const uint64_t log_after = fs::file_size(dir.path / "wal.log");
    EXPECT_GT(log_after, log_before);
    EXPECT_LT(log_after, log_before + 200) << "the spare was written after all";
    e->put("c/c", "{}");
    // A frame that itself finds no room fails as every failed write does.
    io_fault_arm(2, err, io_op_bit(IoOp::Write));
    EXPECT_THROW(e->put("c/d", "{}"), Panic);
    io_fault_arm(0, 0);
    EXPECT_TRUE(e->poisoned());
    e.reset();
    auto back = open_dir(dir.path);
    for (const char* slug : {"c/a", "c/b", "c/c"}) EXPECT_TRUE(back->contains(slug)) << slug;
    EXPECT_FALSE(back->contains("c/d"));
  }
}

// Any failure to take the directory's lock fails a read-write open, so two
// writers never share a directory; only a lock held elsewhere has its own
// text. A read-only open takes no lock.
TEST(WriteDurability, AnyLockFailureFailsAReadWriteOpen) {
  Disarm disarm;
  struct Case {
    int err;
    const char* text;
  };
  for (const Case& c : {Case{EAGAIN, "database is locked by another process"},
                        Case{ENOLCK, "cannot lock"}, Case{EIO, "cannot lock"}}) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    open_dir(dir.path)->put("c/a", "{}");
    // Two locks are taken, flock and then a record lock: either may fail.
    for (const uint64_t nth : {1u, 2u}) {
      io_fault_arm(nth, c.err, io_op_bit(IoOp::Lock));
      try {
        open_dir(dir.path);
        ADD_FAILURE() << "opened without its lock";
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      }
      EXPECT_EQ(io_fault_seen(), nth);
    }

    io_fault_arm(1, c.err, io_op_bit(IoOp::Lock));
    EXPECT_TRUE(open_existing(dir.path, EngineOptions::read_only_open())->contains("c/a"));
    EXPECT_EQ(io_fault_seen(), 0u);
    io_fault_arm(0, 0);
  }
}

// A new log's header reaches the disk before anything is logged behind it:
// when that sync fails, the open or the compaction that made the log fails,
// and nothing is lost.
TEST(WriteDurability, AFailedSyncOfANewLogFailsItsOpenOrCompaction) {
  Disarm disarm;
  TempDir dir;
  io_fault_arm(1, EIO, io_op_bit(IoOp::NewLogSync));
  EXPECT_THROW(open_dir(dir.path), IoError);
  EXPECT_EQ(io_fault_seen(), 1u);
  io_fault_arm(0, 0);

  fill(*open_dir(dir.path));
  auto e = open_dir(dir.path);
  const std::string before = state_of(*e);
  io_fault_arm(1, EIO, io_op_bit(IoOp::NewLogSync));
  EXPECT_ANY_THROW(e->compact());
  EXPECT_EQ(io_fault_seen(), 1u);
  io_fault_arm(0, 0);
  EXPECT_THROW(e->put("c/later", "{}"), Panic);
  e.reset();
  EXPECT_EQ(state_of(*open_dir(dir.path)), before);
}

// A log that cannot be read to its end takes no new entries: a writable open
// fails, a read-only open answers what it could read, and once the file reads
// again nothing is missing. A failed read that is retried and succeeds (the
// frame checks read ahead) opens as if nothing had failed.
TEST(WriteDurability, ALogThatFailsToReadRefusesAWritableOpen) {
  Disarm disarm;
  TempDir dir;
  {
    auto e = open_dir(dir.path);
    fill(*e);
    for (int i = 0; i < 200; ++i) e->put("c/n" + std::to_string(i), R"({"_collection":"c"})");
  }
  const std::string whole = state_of(*open_existing(dir.path, EngineOptions::read_only_open()));
  int refused = 0;
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    io_fault_arm(nth, EIO, io_op_bit(IoOp::LogRead));
    try {
      auto e = open_dir(dir.path);
      EXPECT_EQ(state_of(*e), whole) << nth;
    } catch (const IoError& err) {
      EXPECT_NE(std::string(err.what()).find("could not be read to its end"), std::string::npos);
      ++refused;
    }
    io_fault_arm(nth, EIO, io_op_bit(IoOp::LogRead));
    EXPECT_NO_THROW(open_existing(dir.path, EngineOptions::read_only_open())) << nth;
    io_fault_arm(0, 0);
    EXPECT_EQ(state_of(*open_dir(dir.path)), whole) << nth;
  }
  EXPECT_GE(refused, 1);
}

// A batch reaches the disk in a few large writes and one sync, not a write
// per entry, and everything in it is there after a reopen.
TEST(WriteDurability, ABatchIsWrittenInFewCallsAndSyncedOnce) {
  Disarm disarm;
  TempDir dir;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("c/k" + std::to_string(i));
    texts.push_back(R"({"_collection":"c","v":)" + std::to_string(i) + "}");
  }
  // Documents that replay cannot take the quick road for: a member object,
  // escapes, an exponent.
  texts.insert(texts.end(), {"g/1", R"({"_collection":"g","at":{"type":"Point","coordinates":[1,2]}})",
                             "g/2", R"({"_collection":"g","s":"\u00e9\n","x":1e3})"});
  std::vector<std::string_view> pairs(texts.begin(), texts.end());
  std::vector<std::string_view> triples;
  for (int i = 0; i + 1 < 3000; ++i) {
    triples.insert(triples.end(), {pairs[2 * i], pairs[2 * i + 2], "next"});
  }
  auto e = open_dir(dir.path);
  io_fault_arm(UINT64_MAX, EIO, io_op_bit(IoOp::Write));
  e->put_many(pairs);
  EXPECT_EQ(io_fault_seen(), 2u);  // the payloads, then the log's frames
  io_fault_arm(UINT64_MAX, EIO, io_op_bit(IoOp::LogSync));
  e->link_many(triples);
  EXPECT_EQ(io_fault_seen(), 1u);
  io_fault_arm(0, 0);
  const std::string memory = state_of(*e);
  e.reset();
  EXPECT_EQ(state_of(*open_dir(dir.path)), memory);
}

// Writes of a bulk scope are synced when the scope ends; a scope never ended
// is synced when the engine closes.
TEST(WriteDurability, ClosingInsideAnUnendedBulkScopeSyncsTheLog) {
  Disarm disarm;
  for (const bool end_scope : {false, true}) {
    SCOPED_TRACE(end_scope ? "scope ended" : "scope left open");
    TempDir dir;
    auto e = open_dir(dir.path);
    e->begin_bulk();
    e->put("c/a", "{}");
    if (end_scope) e->end_bulk();
    io_fault_arm(UINT64_MAX, EIO, io_op_bit(IoOp::LogSync));
    e.reset();
    EXPECT_EQ(io_fault_seen(), end_scope ? 0u : 1u);
    io_fault_arm(0, 0);
    EXPECT_TRUE(open_dir(dir.path)->contains("c/a"));
  }
}

// A directory sync that fails used to be dropped, so a rename that a power
// loss could still undo was reported as done. Only a file system that cannot
// sync directories at all (EINVAL) is let through.
TEST(WriteDurability, AFailedDirectorySyncIsAnError) {
  Disarm disarm;
  for (const int err : {EIO, EINVAL}) {
    SCOPED_TRACE(err);
    TempDir dir;
    io_fault_arm(1, err, io_op_bit(IoOp::DirSync));
    if (err == EINVAL) {
      write_db_file(dir.path, "f.json", "new");
      EXPECT_EQ(read_whole_file(dir.path / "f.json"), "new");
    } else {
      EXPECT_THROW(write_db_file(dir.path, "f.json", "new"), IoError);
    }
    EXPECT_EQ(io_fault_seen(), 1u);
  }

  // A compaction whose directory sync fails fails, and loses nothing.
  TempDir dir;
  {
    auto e = open_dir(dir.path);
    fill(*e);
  }
  auto e = open_dir(dir.path);
  const std::string before = state_of(*e);
  io_fault_arm(1, EIO, io_op_bit(IoOp::DirSync));
  EXPECT_THROW(e->compact(), std::exception);
  io_fault_arm(0, 0);
  e.reset();
  EXPECT_EQ(state_of(*open_dir(dir.path)), before);
}

// A write that the system answers with 0 (no byte accepted) used to be
// retried for ever; the payload file's and the log's write loops fail it
// with "failed to write whole buffer", poison the engine and store nothing.
TEST(WriteDurability, AWriteThatAcceptsNoByteFails) {
  Disarm disarm;
  // The first write of a put is its payload's, the second the log's.
  for (const uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth == 1 ? "payload file" : "log");
    TempDir dir;
    open_dir(dir.path)->put("c/a", "{}");
    auto e = open_dir(dir.path);
    const std::string log_before = read_whole_file(dir.path / "wal.log");
    io_fault_arm(nth, kIoFaultWriteZero, io_op_bit(IoOp::Write));
    try {
      e->put("c/b", R"({"v":1})");
      ADD_FAILURE() << "the write was reported as done";
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find("failed to write whole buffer"), std::string::npos)
          << p.what();
    }
    io_fault_arm(0, 0);
    EXPECT_TRUE(e->poisoned());
    EXPECT_FALSE(e->contains("c/b"));
    EXPECT_EQ(read_whole_file(dir.path / "wal.log"), log_before);
    e.reset();
    auto back = open_dir(dir.path);
    EXPECT_TRUE(back->contains("c/a"));
    EXPECT_FALSE(back->contains("c/b"));
  }

  // The same loop behind every whole-file replacement.
  TempDir dir;
  io_fault_arm(1, kIoFaultWriteZero, io_op_bit(IoOp::Write));
  try {
    write_db_file(dir.path, "f.json", "new");
    ADD_FAILURE() << "the write was reported as done";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
  }
  EXPECT_FALSE(fs::exists(dir.path / "f.json"));
}

}  // namespace
}  // namespace quvelon
