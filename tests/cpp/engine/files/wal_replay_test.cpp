// The log file end to end: opening for append, appending through the
// engine's sink, and replay into a fresh engine (torn tails, damaged frames,
// transactions, the cut of an unreadable tail before new appends).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/wal_file.h"
#include "storage/wal_format.h"
#include "engine/files/wal_replay.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/scan_parallelism.h"
#include "util/seahash.h"
#include "util/json/value.h"
#include "../engine_state.h"
#include "records/schema.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A log built by hand: header (or none) and frames of encoded entries.
std::string log_of(std::string_view magic, const std::vector<WalEntry>& entries) {
  std::string out(magic);
  if (!magic.empty()) put_u32(out, kWalVersion);
  const bool binary = magic == kWalMagicBinary;
  for (const WalEntry& e : entries) append_wal_frame(out, encode_wal_entry(e, binary));
  return out;
}

WalEntry put(std::string slug) {
  return wal::Put{slug, R"({"_key":")" + slug.substr(slug.find('/') + 1) + R"(","v":1})"};
}

class WalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quvelon_wal_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "wal.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replays the log into a fresh engine; the result's warnings go to `err`.
  std::unique_ptr<Engine> replay(WalReplayResult* result = nullptr, std::string* err = nullptr) {
    auto e = Engine::new_empty();
    testing::internal::CaptureStderr();
    const WalReplayResult r = replay_wal_file(*e, log_);
    const std::string text = testing::internal::GetCapturedStderr();
    if (result) *result = r;
    if (err) *err = text;
    return e;
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(WalFileTest, WriterOpensNewEmptyShortAndExistingLogs) {
  {
    WalWriter w = WalWriter::open(log_, true);
    EXPECT_TRUE(w.binary());
  }
  EXPECT_EQ(read_file(log_), std::string("QVWB\x01\x00\x00\x00", 8));

  // An existing JSON log keeps its encoding and is not written to.
  const std::string json_log = log_of(kWalMagicJson, {put("a/1")});
  write_file(log_, json_log);
  {
    WalWriter w = WalWriter::open(log_, true);
    EXPECT_FALSE(w.binary());
  }
  EXPECT_EQ(read_file(log_), json_log);

  // Empty, or too short for a header or a frame: started afresh.
  for (const std::string& before : {std::string(), std::string("QVW"), std::string("QVWB\x01", 5)}) {
    write_file(log_, before);
    { WalWriter w = WalWriter::open(log_, false); }
    EXPECT_EQ(read_file(log_), std::string("QVWJ\x01\x00\x00\x00", 8)) << before.size();
  }
}

TEST_F(WalFileTest, ReaderRecognisesHeadersAndHeaderlessLogs) {
  struct Case {
    std::string bytes;
    bool binary;
    uint64_t first_frame;
  };
  const Case cases[] = {
      {"", false, 0},
      {"ab", false, 0},
      {std::string("QVWB\x01\x00\x00\x00", 8), true, 8},
      {std::string("QVWB\x07\x00\x00\x00", 8), true, 8},
      {std::string("QVWB\x01\x00", 6), true, 8},
      {std::string("QVWJ\x01\x00\x00\x00", 8), false, 8},
      {log_of("", {put("a/1")}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    write_file(log_, c.bytes);
    EXPECT_EQ(read_wal_magic(log_), c.binary);
    WalReader r = open_wal_reader(log_);
    EXPECT_EQ(r.binary(), c.binary);
    EXPECT_EQ(r.frame_end(), c.first_frame);
  }
  fs::remove(log_);
  EXPECT_THROW(read_wal_magic(log_), IoError);
  EXPECT_THROW(open_wal_reader(log_), IoError);
}

// A sequence of writes through the file sink, then replay into a new engine,
// gives the same state, in both encodings.
TEST_F(WalFileTest, ReplayReproducesTheWritesOfTheFileSink) {
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    fs::remove(log_);
    auto live = Engine::new_empty();
    open_wal_for_append(*live, log_, binary);
    EXPECT_EQ(live->wal_format(), binary ? 1 : 0);

    live->put("p/a", R"({"name":"Ann","tags":["x"],"n":1})");
    live->put("p/b", R"({"name":"Bob"})");
    live->put("p/c", R"({"name":"Cy"})");
    live->put("p/a", R"({"name":"Ann2"})");  // an overwrite keeps the created stamp
    live->link("p/a", "p/b", "knows");
    live->link_meta("p/b", "p/c", "likes", R"({"w":0.5,"why":"x"})");
    live->link_meta("p/a", "p/c", "likes", R"({"w":2})");
    live->link("p/c", "p/a", "knows");
    live->unlink("p/c", "p/a", "knows");
    live->update_edge("p/b", "p/c", "likes", "{}", R"({"w":9})");
    live->unlink_where("p/a", "p/c", "likes", R"({"w":2})");
    live->put_vector("p/a", "emb", std::vector<float>{1.0f, -2.5f, 0.0f});
    live->put_vector("p/a", "emb", std::vector<float>{3.0f});
    live->remove("p/c");
    live->put("p/d", R"({"name":"Di"})");
    // A transaction as COMMIT writes it, and a bulk scope.
    live->wal()->append_txn_begin();
    live->begin_bulk();
    live->put("p/e", R"({"name":"Ed"})");
    live->leave_bulk();
    live->wal()->append_txn_end();
    // A run long enough for the replay to check its texts on the worker pool,
    // member objects (which the quick pass leaves to the parser) among them.
    live->begin_bulk();
    for (int i = 0; i < 700; ++i)
      live->put("q/" + std::to_string(i), i % 7 == 0 ? R"({"o":{"k":[1]},"i":1})" : R"({"i":1})");
    live->leave_bulk();
    live->sync_wal();

    WalReplayResult r;
    std::string err;
    auto back = replay(&r, &err);
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.damaged);
    EXPECT_FALSE(r.incomplete_txn);
    EXPECT_TRUE(r.nodes_changed);
    // The live writer's zero space lies past its frames.
    EXPECT_EQ(r.keep_bytes, wal_log_size(live->wal(), log_));
    EXPECT_EQ(err, "");
    EXPECT_EQ(state_of(*back), state_of(*live));
    EXPECT_FALSE(back->replaying());
  }
}

// Cut the log at every byte of its last frame: every complete earlier entry
// is replayed; a cut inside the frame header is a clean end, any later cut a
// damaged one. Opening for append then cuts the tail off, so a new entry is
// found by the next replay.
TEST_F(WalFileTest, TornLastFrameKeepsEveryEarlierEntry) {
  const std::vector<WalEntry> entries = {put("a/1"), put("a/2"), put("a/3")};
  const std::string full = log_of(kWalMagicBinary, entries);
  const std::string without_last = log_of(kWalMagicBinary, {entries[0], entries[1]});
  const size_t last = without_last.size();
  for (size_t cut = last; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(log_, full.substr(0, cut));
    WalReplayResult r;
    std::string err;
    auto e = replay(&r, &err);
    EXPECT_TRUE(e->contains("a/1"));
    EXPECT_TRUE(e->contains("a/2"));
    EXPECT_FALSE(e->contains("a/3"));
    const bool damaged = cut - last >= kWalFrameHeaderSize;
    EXPECT_EQ(r.damaged, damaged);
    EXPECT_EQ(err.find("corrupted frame") != std::string::npos, damaged);
    EXPECT_EQ(r.keep_bytes, last);
    EXPECT_EQ(read_file(log_).size(), cut);  // replay never writes

    open_wal_for_append(*e, log_, true, r.keep_bytes);
    e->put("a/4", "{}");
    e->set_wal(nullptr);
    auto again = replay(&r);
    EXPECT_FALSE(r.damaged);
    EXPECT_TRUE(again->contains("a/2"));
    EXPECT_TRUE(again->contains("a/4"));
  }
}

TEST_F(WalFileTest, DamagedFramesEndTheReplayWithTheWarning) {
  const std::vector<WalEntry> entries = {put("a/1"), put("a/2"), put("a/3")};
  const std::string good = log_of(kWalMagicBinary, entries);
  const size_t second = log_of(kWalMagicBinary, {entries[0]}).size();

  auto frame_with_length = [](uint32_t len, std::string payload) {
    std::string lenb;
    put_u32(lenb, len);
    std::string f;
    put_u32(f, crc32_extend(crc32(lenb), payload));
    return f + lenb + payload;
  };
  const std::string header = log_of(kWalMagicBinary, {});
  const std::string first = good.substr(0, second);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[second + 12] ^= 0x20;  // one payload byte of the second frame
  std::string bad_len = good;
  bad_len[second + 4] ^= 0x01;  // the length is covered by the checksum
  const Case cases[] = {
      {"payload byte", flipped},
      {"length byte", bad_len},
      {"oversize length", first + frame_with_length(kWalMaxFrameLength + 1, "")},
      {"empty payload", first + frame_with_length(0, "")},
      {"undecodable payload", first + frame_with_length(1, std::string(1, '\0'))},
      {"unknown magic", "QVWX" + good.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_, c.bytes);
    WalReplayResult r;
    std::string err;
    auto e = replay(&r, &err);
    EXPECT_TRUE(r.damaged);
    EXPECT_EQ(err, "quvelon: WAL at `" + log_.string() +
                       "` had a corrupted frame — replayed up to last good entry. Run compact() "
                       "to clean up.\n");
    EXPECT_FALSE(e->contains("a/3"));
    EXPECT_FALSE(e->contains("a/2"));
    // A headerless read of "QVWX..." finds no good frame at all.
    EXPECT_EQ(e->contains("a/1"), std::string_view(c.name) != "unknown magic");
  }

  // A frame of exactly the largest length is read and checked normally.
  write_file(log_, header + frame_with_length(kWalMaxFrameLength,
                                              std::string(kWalMaxFrameLength, '\xFF')));
  WalReplayResult r;
  replay(&r);
  EXPECT_FALSE(r.damaged);
}

// Frames checked together on the worker pool, and read and decoded ahead of
// their replay, give the one-thread answer: a log spanning many read buffers,
// frames of every size (one larger than a buffer), damaged at a frame inside
// a later buffer or at one straddling two, a frame that does not decode, and
// transactions spanning many frames.
TEST_F(WalFileTest, ParallelFrameChecksAnswerAsOneThread) {
  std::vector<WalEntry> entries;
  for (int i = 0; i < 12000; ++i) {
    const std::string pad(static_cast<size_t>(i * 7919 % 600), 'x');
    entries.push_back(wal::Put{"a/" + std::to_string(i), R"({"_key":")" + std::to_string(i) + R"(","p":")" + pad + R"("})"});
    if (i == 5000) entries.push_back(wal::Put{"a/big", R"({"p":")" + std::string(kWalReadSize + 10, 'y') + R"("})"});
  }
  const std::string good = log_of(kWalMagicBinary, entries);
  ASSERT_GT(good.size(), 4 * kWalReadSize);
  // Frame starts, to damage chosen frames.
  std::vector<size_t> starts;
  for (size_t pos = kWalHeaderSize; pos < good.size();) {
    starts.push_back(pos);
    pos += kWalFrameHeaderSize + load_le<uint32_t>(good.data() + pos + 4);
  }
  size_t straddling = 0;
  for (size_t i = 0; i + 1 < starts.size() && !straddling; ++i)
    if (starts[i] > 2 * kWalReadSize && starts[i] / kWalReadSize != starts[i + 1] / kWalReadSize) straddling = i;
  auto damage = [&](size_t frame) {
    std::string bytes = good;
    bytes[starts[frame] + kWalFrameHeaderSize + 3] ^= 0x10;
    return bytes;
  };
  // A frame whose checksum holds but whose entry does not decode, deep in
  // the log; transactions that span many frames, one left open at the end.
  const std::vector<WalEntry> head(entries.begin(), entries.begin() + 7000);
  const std::vector<WalEntry> tail(entries.begin() + 7000, entries.end());
  std::string undecodable = log_of(kWalMagicBinary, head);
  append_wal_frame(undecodable, std::string(1, '\0'));
  undecodable += log_of("", tail);
  std::vector<WalEntry> txns = head;
  txns.push_back(wal::TxnBegin{});
  for (int i = 0; i < 1500; ++i) txns.push_back(put("t/" + std::to_string(i)));
  txns.push_back(wal::Remove{"a/17"});
  txns.push_back(wal::TxnEnd{});
  txns.push_back(wal::Put{"a/18", R"({"_key":"18","again":true})"});
  txns.push_back(wal::TxnBegin{});
  for (int i = 0; i < 1200; ++i) txns.push_back(put("u/" + std::to_string(i)));
  const std::pair<const char*, std::string> logs[] = {
      {"sound", good},
      {"damaged late", damage(starts.size() - 40)},
      {"damaged straddling", damage(straddling)},
      {"damaged after the large frame", damage(5002)},
      {"torn tail", good.substr(0, good.size() - 5)},
      {"undecodable", undecodable},
      {"open transaction", log_of(kWalMagicBinary, txns)},
  };
  for (const auto& [name, bytes] : logs) {
    SCOPED_TRACE(name);
    write_file(log_, bytes);
    std::string states[2];
    WalReplayResult results[2];
    for (const unsigned threads : {1u, 0u}) {
      auto e = Engine::new_empty();
      e->set_scan_parallelism(ScanParallelism{threads});
      testing::internal::CaptureStderr();
      results[threads == 0] = replay_wal_file(*e, log_);
      testing::internal::GetCapturedStderr();
      states[threads == 0] = state_of(*e);
    }
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(results[0].damaged, results[1].damaged);
    EXPECT_EQ(results[0].keep_bytes, results[1].keep_bytes);
    EXPECT_EQ(results[1].damaged, std::string_view(name) != "sound" && std::string_view(name) != "open transaction");
    EXPECT_EQ(results[1].incomplete_txn, std::string_view(name) == "open transaction");
  }
}

// A writer that did not close leaves zeros behind its frames: they end the
// log cleanly, with no warning, on both reading roads, and the reopened
// writer cuts them. Anything else in them (a byte, a frame behind them, a
// frame torn over them) is damage as before.
TEST_F(WalFileTest, ZerosAfterTheFramesAreTheEndAndAnythingInThemIsDamage) {
  const std::string good = log_of(kWalMagicBinary, {put("a/1"), put("a/2")});
  const std::string third = log_of("", {put("a/3")});
  const std::string spare(kWalSpareStep + 4096, '\0');
  std::string byte_in_spare = spare;
  byte_in_spare[kWalSpareStep] = '\x01';
  struct Case {
    const char* name;
    std::string tail;
    bool damaged;
  };
  const Case cases[] = {
      {"a few zeros", std::string(5, '\0'), false},
      {"one zero header", std::string(kWalFrameHeaderSize, '\0'), false},
      {"a spare", spare, false},
      {"zeros over three read buffers", std::string(2 * kWalReadSize + 3, '\0'), false},
      {"a byte deep in the spare", byte_in_spare, true},
      {"a frame behind zeros", std::string(64, '\0') + third, true},
      {"a frame torn over the spare", third.substr(0, third.size() - 3) + spare, true},
      {"a frame header torn over the spare", third.substr(0, 5) + spare, true},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + (threads == 1 ? ", one thread" : ", pool"));
      write_file(log_, good + c.tail);
      auto e = Engine::new_empty();
      e->set_scan_parallelism(ScanParallelism{threads});
      testing::internal::CaptureStderr();
      const WalReplayResult r = replay_wal_file(*e, log_);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(e->contains("a/2"));
      EXPECT_FALSE(e->contains("a/3"));
      EXPECT_EQ(r.damaged, c.damaged);
      EXPECT_EQ(err.find("corrupted frame") != std::string::npos, c.damaged);
      EXPECT_EQ(r.keep_bytes, good.size());

      open_wal_for_append(*e, log_, true, r.keep_bytes);
      EXPECT_EQ(read_file(log_), good);
      e->put("a/4", "{}");
      e->set_wal(nullptr);
      WalReplayResult again;
      std::string again_err;
      auto back = replay(&again, &again_err);
      EXPECT_FALSE(again.damaged);
      EXPECT_EQ(again_err, "");
      EXPECT_TRUE(back->contains("a/4"));
      EXPECT_EQ(again.keep_bytes, read_file(log_).size());  // closed: no zeros left
    }
  }
}

// The file a process crash leaves at any point between appends (the open
// file as it stands: frames, then the writer's zeros) replays as the log of
// the same entries written whole and closed, with no warning; the writer
// grows the file in steps, not with every small append; a write of a step or
// more is not followed by zeros; and the closed log holds exactly the frames.
TEST_F(WalFileTest, ALogLeftOpenAtAnyPointReplaysAsTheClosedLog) {
  std::vector<WalEntry> entries;
  for (int i = 0; i < 60; ++i) {
    entries.push_back(wal::Put{"a/" + std::to_string(i % 45),
                               R"({"_key":")" + std::to_string(i % 45) + R"(","p":")" +
                                   std::string(static_cast<size_t>(i * 7919 % 300), 'x') + R"("})"});
    // A frame ending in zero bytes, as the spare does.
    if (i % 9 == 4) entries.push_back(wal::PutVector{"a/" + std::to_string(i), "emb", {1.5f, 0.0f, 0.0f}});
    if (i % 17 == 3) entries.push_back(wal::Remove{"a/" + std::to_string(i - 1)});
    if (i == 30) {
      entries.push_back(wal::Put{"a/big", R"({"p":")" + std::string(kWalSpareStep + 5000, 'y') + R"("})"});
    }
  }
  const fs::path crash = dir_ / "crash.log";
  const auto replay_of = [&](const fs::path& p, WalReplayResult* r, std::string* err) {
    auto e = Engine::new_empty();
    testing::internal::CaptureStderr();
    *r = replay_wal_file(*e, p);
    *err = testing::internal::GetCapturedStderr();
    return state_of(*e);
  };
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    fs::remove(log_);
    auto live = Engine::new_empty();
    open_wal_for_append(*live, log_, binary);
    const std::string_view magic = binary ? kWalMagicBinary : kWalMagicJson;
    uint64_t grew = 0;
    uint64_t last_length = read_file(log_).size();
    uint64_t last_plain = last_length;
    for (size_t n = 1; n <= entries.size(); ++n) {
      SCOPED_TRACE(n);
      if (n % 5 == 0 && n + 2 <= entries.size()) {
        live->wal()->append_batch(std::span(entries).subspan(n - 1, 3), "batch");
        n += 2;
      } else {
        live->wal()->append(entries[n - 1]);
      }
      const std::string plain = log_of(magic, std::vector<WalEntry>(entries.begin(), entries.begin() + static_cast<long>(n)));
      const std::string left = read_file(log_);
      ASSERT_GE(left.size(), plain.size());
      ASSERT_EQ(left.substr(0, plain.size()), plain);
      ASSERT_EQ(left.find_first_not_of('\0', plain.size()), std::string::npos);
      EXPECT_EQ(wal_log_size(live->wal(), log_), plain.size());
      if (plain.size() - last_plain >= kWalSpareStep) {
        EXPECT_EQ(left.size(), plain.size()) << "zeros written behind a long write";
      }
      if (left.size() != last_length) ++grew;
      last_length = left.size();
      last_plain = plain.size();

      if (n % 4 == 0 || n == entries.size()) {
        write_file(crash, left);
        write_file(dir_ / "plain.log", plain);
        WalReplayResult rc, rp;
        std::string ec, ep;
        EXPECT_EQ(replay_of(crash, &rc, &ec), replay_of(dir_ / "plain.log", &rp, &ep));
        EXPECT_EQ(ec, "");
        EXPECT_FALSE(rc.damaged);
        EXPECT_EQ(rc.keep_bytes, plain.size());
      }
    }
    EXPECT_LE(grew, 6u);
    live->set_wal(nullptr);
    EXPECT_EQ(read_file(log_), log_of(magic, entries));
  }
}

TEST_F(WalFileTest, TransactionsApplyWholeOrNotAtAll) {
  const WalEntry B = wal::TxnBegin{}, E = wal::TxnEnd{};
  struct Case {
    const char* name;
    std::vector<WalEntry> entries;
    std::vector<std::string> applied;
    bool incomplete;
  };
  // Puts of a/first ... a/(last-1) and their slugs, for logs longer than
  // the frames replay reads ahead of applying them.
  auto puts = [](int first, int last) {
    std::vector<WalEntry> out;
    for (int i = first; i < last; ++i) out.push_back(put("a/" + std::to_string(i)));
    return out;
  };
  auto slugs = [](int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i < last; ++i) out.push_back("a/" + std::to_string(i));
    return out;
  };
  auto cat = [](std::vector<std::vector<WalEntry>> parts) {
    std::vector<WalEntry> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"long, a group across read-ahead edges",
       cat({puts(0, 13), {B}, puts(13, 37), {E}, puts(37, 50)}), slugs(0, 50), false},
      {"long, open from past an edge", cat({puts(0, 20), {B}, puts(20, 25)}), slugs(0, 20), true},
      {"committed", {B, put("a/1"), put("a/2"), E}, {"a/1", "a/2"}, false},
      {"open at end", {put("a/0"), B, put("a/1")}, {"a/0"}, true},
      {"begin inside open group", {B, put("a/1"), B, put("a/2"), E}, {"a/2"}, false},
      {"lone end", {E, put("a/1")}, {"a/1"}, false},
      {"empty group", {B, E}, {}, false},
      {"begin last", {put("a/1"), B}, {"a/1"}, true},
      {"unknown between puts", {put("a/1"), wal::Unknown{}, put("a/2")}, {"a/1", "a/2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_, log_of(kWalMagicJson, c.entries));
    WalReplayResult r;
    std::string err;
    auto e = replay(&r, &err);
    EXPECT_EQ(e->node_count(), c.applied.size());
    for (const auto& slug : c.applied) EXPECT_TRUE(e->contains(slug)) << slug;
    EXPECT_EQ(r.incomplete_txn, c.incomplete);
    EXPECT_EQ(r.nodes_changed, !c.applied.empty());
    EXPECT_EQ(err.find("incomplete transaction") != std::string::npos, c.incomplete) << err;

    // New entries must not fall into the group replay found open.
    open_wal_for_append(*e, log_, true, r.keep_bytes);
    e->put("z/1", "{}");
    e->set_wal(nullptr);
    auto again = replay(&r);
    EXPECT_FALSE(r.incomplete_txn);
    EXPECT_TRUE(again->contains("z/1"));
    EXPECT_EQ(again->node_count(), c.applied.size() + 1);
  }

  // Damage past the frames read ahead: every frame before it is applied,
  // and new entries land where the next replay reads them.
  {
    std::string bytes = log_of(kWalMagicJson, puts(0, 30));
    bytes += std::string("\x01\x02\x03\x04\x01\x00\x00\x00x", 9);
    write_file(log_, bytes);
    WalReplayResult r;
    auto e = replay(&r);
    EXPECT_TRUE(r.damaged);
    EXPECT_EQ(e->node_count(), 30u);
    open_wal_for_append(*e, log_, true, r.keep_bytes);
    e->put("z/1", "{}");
    e->set_wal(nullptr);
    auto again = replay(&r);
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(again->node_count(), 31u);
  }

  // An open group, then damage: both warnings, the transaction's first.
  std::string bytes = log_of(kWalMagicJson, {put("a/0"), B, put("a/1")});
  bytes += std::string("\x01\x02\x03\x04\x01\x00\x00\x00x", 9);
  write_file(log_, bytes);
  WalReplayResult r;
  std::string err;
  auto e = replay(&r, &err);
  EXPECT_TRUE(r.damaged);
  EXPECT_TRUE(r.incomplete_txn);
  EXPECT_EQ(e->node_count(), 1u);
  const size_t txn = err.find("incomplete transaction"), frame = err.find("corrupted frame");
  ASSERT_NE(txn, std::string::npos);
  ASSERT_NE(frame, std::string::npos);
  EXPECT_LT(txn, frame);
}

TEST_F(WalFileTest, EntriesThatFailToApplyAreSkipped) {
  write_file(log_, log_of(kWalMagicBinary,
                          {wal::Put{"a/1", "not json"}, wal::Put{"a/2", "[1,2]"},
                           wal::Put{"a/3", "{} x"}, wal::LinkMeta{"a/4", "a/5", "t", "{"},
                           wal::CreateIndex{"t", "BTREE", {"x"}},
                           wal::CreateTable{"t", "not a schema"}, put("a/6")}));
  WalReplayResult r;
  std::string err;
  auto e = replay(&r, &err);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(err, "");
  EXPECT_EQ(e->node_count(), 1u);
  EXPECT_TRUE(e->contains("a/6"));
  EXPECT_EQ(e->edge_count(), 0u);
}

TEST_F(WalFileTest, NodesChangedOnlyForNodeAndVectorEntries) {
  struct Case {
    std::vector<WalEntry> entries;
    bool changed;
  };
  const Case cases[] = {
      {{}, false},
      {{wal::Link{"a/1", "a/2", "t"}, wal::Unlink{"a/1", "a/2", "t"}}, false},
      {{wal::CreateIndex{"t", "btree", {"x"}}}, false},
      {{wal::PutVector{"a/1", "f", {1.0f}}}, true},
      {{wal::Remove{"a/1"}}, true},
  };
  for (const Case& c : cases) {
    write_file(log_, log_of(kWalMagicBinary, c.entries));
    WalReplayResult r;
    replay(&r);
    EXPECT_EQ(r.nodes_changed, c.changed);
  }
  // A missing log: nothing found, nothing changed.
  fs::remove(log_);
  WalReplayResult r;
  replay(&r);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.keep_bytes.has_value());
}

TEST_F(WalFileTest, ReplayedCreateTableUsesTheNameInsideTheSchema) {
  write_file(log_, log_of(kWalMagicJson,
                          {wal::CreateTable{"other",
                                            R"({"collection":"t","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})"}}));
  auto e = replay();
  EXPECT_NE(e->table_schema("t"), nullptr);
  EXPECT_EQ(e->table_schema("other"), nullptr);
}

// The statement entries replay through the statement executor's appliers:
// tables, indexes, ALTER TABLE, a transaction and a logical UPDATE (whose
// nodes keep the stamps the UPDATE first gave them).
TEST_F(WalFileTest, ReplayReproducesStatementWrites) {
  auto live = Engine::new_empty();
  open_wal_for_append(*live, log_, true);
  auto run = [&](const char* sql) { return live->execute(sql, {}); };
  run("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, name TEXT)");
  run("INSERT INTO t (_key, n, name) VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, 'z')");
  run("CREATE INDEX ON t USING btree (n)");
  run("SET WAL_MODE = logical");
  EXPECT_EQ(run("UPDATE t SET name = 'w' WHERE n > 1"), 2u);
  run("ALTER TABLE t ADD COLUMN extra TEXT");
  run("BEGIN");
  run("INSERT INTO t (_key, n) VALUES ('d', 4)");
  run("DELETE FROM t WHERE n = 1");
  run("COMMIT");
  run("CREATE TABLE gone (_key TEXT PRIMARY KEY)");
  run("INSERT INTO gone (_key) VALUES ('q')");
  run("DROP TABLE gone");

  WalReplayResult r;
  std::string err;
  auto back = replay(&r, &err);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(err, "");
  EXPECT_EQ(state_of(*back), state_of(*live));
  EXPECT_EQ(back->table_schemas(), live->table_schemas());
  EXPECT_TRUE(back->field_index_for(seahash("t"), "n"));
}

TEST_F(WalFileTest, OversizeEntryIsRefusedBeforeAnythingIsWritten) {
  auto e = Engine::new_empty();
  open_wal_for_append(*e, log_, true);
  const auto before = read_file(log_);
  const std::string huge(kWalMaxFrameLength, 'x');  // with its tag and counts, over the limit
  try {
    e->wal()->append_put("a/1", huge);
    FAIL() << "appended";
  } catch (const IoError& err) {
    EXPECT_EQ(err.kind(), IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(read_file(log_), before);
  e->put("a/2", "{}");  // the sink stays usable
  e->set_wal(nullptr);
  auto back = replay();
  EXPECT_TRUE(back->contains("a/2"));
}

// After a failed write the log's state is unknown: every later append aborts,
// even once the cause is gone.
TEST_F(WalFileTest, FailedWritePoisonsTheSink) {
  auto e = Engine::new_empty();
  open_wal_for_append(*e, log_, true);
  e->put("a/1", "{}");
  // Where the next frame goes: the limit applies to writes over the zero
  // space ahead of it too.
  const uint64_t size = *wal_log_size(e->wal(), log_);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  tight.rlim_cur = size + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_THROW(e->put("a/2", "{}"), Panic);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(e->contains("a/2"));
  try {
    e->put("a/3", "{}");
    FAIL() << "appended after a failure";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("quvelon: WAL write failed — disk error", 0), 0u);
  }
  EXPECT_THROW(e->sync_wal(), Panic);
  EXPECT_FALSE(e->contains("a/3"));
}

TEST_F(WalFileTest, AutomaticCompactionCheckEverySixtyFourthStep) {
  static int calls = 0;
  calls = 0;
  auto e = Engine::new_empty();
  e->set_directory(dir_);
  EngineOptions options;
  options.auto_compact = 2;
  options.wal_compact_bytes = 100;  // exactly the size: no compaction
  e->apply_options(options);
  e->set_auto_compact_for_testing([](Engine&) { ++calls; });
  write_file(log_, std::string(100, 'x'));

  for (int i = 0; i < 64; ++i) e->after_write();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e->write_counter(), 0u);

  options.wal_compact_bytes = 99;
  e->apply_options(options);
  for (int i = 0; i < 63; ++i) e->after_write();
  EXPECT_EQ(calls, 0);
  e->begin_bulk();
  for (int i = 0; i < 10; ++i) e->after_write();  // not counted
  e->leave_bulk();
  EXPECT_EQ(calls, 0);
  e->after_write();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e->compacting(), 0);

  // A failing compaction is dropped and the count starts over.
  e->set_auto_compact_for_testing([](Engine&) {
    ++calls;
    throw IoError("disk full");
  });
  for (int i = 0; i < 64; ++i) e->after_write();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(e->compacting(), 0);
}

}  // namespace
}  // namespace quvelon
