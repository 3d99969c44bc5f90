#include "storage/payload_store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "util/io_error.h"
#include "util/io_fault.h"

namespace quvelon {
namespace {

std::filesystem::path temp_dir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("qv_") + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

TEST(PayloadStore, MemoryReadsAreBoundedByTheStoredBytes) {
  PayloadStore s;
  EXPECT_EQ(s.append("hello"), (PayloadLocation{0, 5}));
  EXPECT_EQ(s.append(""), (PayloadLocation{5, 0}));
  EXPECT_EQ(s.append("world"), (PayloadLocation{5, 5}));
  EXPECT_EQ(s.read(5, 5), "world");  // ends exactly at the end
  EXPECT_EQ(s.read(6, 5), std::nullopt);
  EXPECT_EQ(s.read(UINT64_MAX, 2), std::nullopt);  // offset + length overflows
  EXPECT_EQ(s.read(1000, 0), "");                   // length 0: empty, whatever the offset
}

TEST(PayloadStore, MemoryPayloadsStraddlingChunksReadBackExactly) {
  PayloadStore s;
  std::mt19937 rng(7);
  std::vector<std::pair<PayloadLocation, std::string>> stored;
  for (int i = 0; i < 300; ++i) {
    std::string p(rng() % 20000, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    stored.emplace_back(s.append(p), p);
  }
  ASSERT_GT(s.end(), uint64_t{1} << 21);  // several 1 MiB chunks
  std::string scratch;
  for (const auto& [where, bytes] : stored) {
    EXPECT_EQ(s.read(where.offset, where.length), bytes);
    auto v = s.view(where.offset, where.length, scratch);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, bytes);
  }
}

TEST(PayloadStore, FilePayloadsReadBackAfterReopening) {
  const auto dir = temp_dir("payload_file");
  const auto path = dir / "payloads.bin";
  std::vector<PayloadLocation> places;
  {
    PayloadStore s = PayloadStore::open_file(path);
    places.push_back(s.append("{\"a\":1}"));
    auto batch = s.write_batch(std::vector<std::string>{"xy", "", "{}"});
    places.insert(places.end(), batch.begin(), batch.end());
    EXPECT_EQ(batch[1], (PayloadLocation{9, 0}));
  }
  PayloadStore s = PayloadStore::open_file(path);
  EXPECT_EQ(s.end(), 11u);
  EXPECT_EQ(s.read(places[0].offset, places[0].length), "{\"a\":1}");
  EXPECT_EQ(s.read(places[1].offset, places[1].length), "xy");
  EXPECT_EQ(s.read(places[3].offset, places[3].length), "{}");
  EXPECT_EQ(s.read(10, 5), std::nullopt);  // ends early
  EXPECT_EQ(s.append("z"), (PayloadLocation{11, 1}));
  std::filesystem::remove_all(dir);
}

// Appends written in place (append_with) and chunks reserved ahead and
// faulted in by another thread while the appends go on leave the store as
// plain appends leave it: the same places, bytes and memory, also when the
// reserve was larger than what came (a batch that stopped early). Past the
// first chunks a large reserve's chunks come in pairs from huge blocks, and
// the appends may start or end in the middle of one: the store then holds at
// most the unused half of its last block more.
TEST(PayloadStore, InPlaceAndPrefaultedAppendsStoreWhatPlainAppendsStore) {
  std::mt19937 rng(11);
  std::vector<std::string> items;
  uint64_t total = 0;
  for (int i = 0; i < 600; ++i) {
    // Mostly small, some large enough to straddle a chunk, some empty.
    const size_t n = i % 50 == 7 ? 0 : i % 9 == 0 ? 20000 + rng() % 40000 : rng() % 400;
    std::string p(n, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    total += n;
    items.push_back(std::move(p));
  }
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Heads ending in the small chunks, just short of the huge blocks, and in
  // the second chunk of a huge block.
  for (const uint64_t head_size : {uint64_t{4}, 16 * kMiB - 1000, 17 * kMiB + 3}) {
    // The last reserve is large enough to take huge blocks, most of them unused.
    for (const uint64_t reserve : {total, 3 * total, total / 2, 40 * kMiB}) {
      PayloadStore plain, fast;
      const std::string head(head_size, 'h');
      plain.append(head);
      fast.append(head);
      fast.reserve_ahead(reserve);
      std::thread faulter([&] {
        while (fast.prefault_ahead()) {
        }
      });
      std::string scratch;
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        const PayloadLocation want = plain.append(item);
        const PayloadLocation got =
            i % 5 == 4 ? fast.append(item)
                       : fast.append_with(item.size(), scratch, [&item](char* at) noexcept {
                           std::memcpy(at, item.data(), item.size());
                         });
        ASSERT_EQ(got, want) << i;
      }
      fast.stop_prefault();
      faulter.join();
      fast.end_ahead();
      EXPECT_EQ(fast.end(), plain.end());
      const uint64_t chunks = (plain.end() + kMiB - 1) / kMiB;
      EXPECT_EQ(plain.memory_bytes(), chunks * kMiB);
      const uint64_t extra = fast.memory_bytes() - plain.memory_bytes();
      EXPECT_TRUE(extra == 0 || (extra == kMiB && chunks > 16)) << head_size << " " << reserve << " " << extra;
      EXPECT_EQ(fast.read(0, static_cast<uint32_t>(fast.end())), plain.read(0, static_cast<uint32_t>(plain.end())));
      // Appends after the reserve grow the store as before.
      EXPECT_EQ(fast.append(items[1]), plain.append(items[1]));
      EXPECT_LE(fast.memory_bytes() - plain.memory_bytes(), kMiB);
      std::string scratch_view;
      EXPECT_EQ(fast.view(head_size, static_cast<uint32_t>(items[0].size()), scratch_view), items[0]);
    }
  }
  // A stopped reserve faults nothing more in, and an unused one is given back whole.
  PayloadStore s;
  s.reserve_ahead(uint64_t{10} << 20);
  s.stop_prefault();
  EXPECT_FALSE(s.prefault_ahead());
  s.end_ahead();
  EXPECT_EQ(s.memory_bytes(), 0u);
}

// In place into held bytes, and through the scratch copy when nothing is
// held; the file ends as plain appends leave it.
TEST(PayloadStore, InPlaceFileAppendsReachTheFileAsPlainOnes) {
  const auto dir = temp_dir("payload_in_place");
  const auto path = dir / "payloads.bin";
  std::string scratch;
  auto put = [&scratch](PayloadStore& s, std::string_view text) {
    return s.append_with(text.size(), scratch, [text](char* at) noexcept {
      std::memcpy(at, text.data(), text.size());
    });
  };
  {
    PayloadStore s = PayloadStore::open_file(path);
    EXPECT_EQ(put(s, "unheld"), (PayloadLocation{0, 6}));
    EXPECT_EQ(std::filesystem::file_size(path), 6u);
    s.hold_appends();
    EXPECT_EQ(put(s, "-held"), (PayloadLocation{6, 5}));
    // A hold that has reached its size goes out before the next append.
    const std::string big(PayloadStore::kHeldWriteBytes, 'b');
    EXPECT_EQ(put(s, big), (PayloadLocation{11, static_cast<uint32_t>(big.size())}));
    EXPECT_EQ(std::filesystem::file_size(path), 6u);
    EXPECT_EQ(put(s, "-last"), (PayloadLocation{11 + big.size(), 5}));
    EXPECT_EQ(std::filesystem::file_size(path), 11 + big.size());
    EXPECT_EQ(s.read(6, 5), "-held");
    EXPECT_EQ(s.read(static_cast<uint64_t>(11 + big.size()), 5), "-last");
    s.release_appends();
    EXPECT_EQ(s.held_bytes(), 0u);
  }
  PayloadStore s = PayloadStore::open_file(path);
  EXPECT_EQ(s.end(), 16 + PayloadStore::kHeldWriteBytes);
  EXPECT_EQ(s.read(0, 11), "unheld-held");
  EXPECT_EQ(s.read(static_cast<uint64_t>(s.end() - 6), 6), "b-last");
  std::filesystem::remove_all(dir);
}

// Held appends read back before they reach the file (alone and beside
// written bytes), a cut inside them drops only their tail, and the release
// writes them where their places say.
TEST(PayloadStore, HeldAppendsReadBackAndReachTheFileOnRelease) {
  const auto dir = temp_dir("payload_held");
  const auto path = dir / "payloads.bin";
  {
    PayloadStore s = PayloadStore::open_file(path);
    const PayloadLocation a = s.append("written");
    s.hold_appends();
    s.hold_appends();  // nested: only the outermost release writes
    const PayloadLocation b = s.append("held-one");
    const auto batch = s.write_batch(std::vector<std::string>{"held-two", "gone"});
    EXPECT_EQ(std::filesystem::file_size(path), 7u);
    EXPECT_EQ(s.held_bytes(), 20u);
    EXPECT_EQ(s.read(b.offset, b.length), "held-one");
    EXPECT_EQ(s.read(a.offset, a.length + b.length), "writtenheld-one");  // straddles
    std::string scratch;
    EXPECT_EQ(s.view(batch[0].offset, batch[0].length, scratch), "held-two");
    EXPECT_EQ(s.read(batch[1].offset, 5), std::nullopt);  // past the end
    s.truncate_to(batch[1].offset);
    EXPECT_EQ(s.end(), batch[1].offset);
    s.release_appends();
    EXPECT_EQ(std::filesystem::file_size(path), 7u);
    s.release_appends();
    EXPECT_EQ(s.held_bytes(), 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 23u);
    // A cut below the held bytes drops them and cuts the file.
    s.hold_appends();
    s.append("later");
    s.truncate_to(3);
    s.release_appends();
    EXPECT_EQ(s.end(), 3u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  {
    PayloadStore s = PayloadStore::open_file(path);
    s.hold_appends();
    s.append("-tail");
    // Dropped with held bytes: written on the way out.
  }
  PayloadStore s = PayloadStore::open_file(path);
  EXPECT_EQ(s.read(0, 8), "wri-tail");
  std::filesystem::remove_all(dir);
}

// Bytes an earlier session left behind the referenced ones are compared with
// the appends that follow instead of being written again; the first append
// that differs cuts them off, and so does the end of the reuse.
TEST(PayloadStore, ReusedTailSkipsMatchingAppendsAndCutsTheRest) {
  const auto dir = temp_dir("payload_reuse");
  const auto path = dir / "payloads.bin";
  auto file_bytes = [&] {
    PayloadStore s = PayloadStore::open_file(path);
    return *s.read(0, static_cast<uint32_t>(s.end()));
  };
  struct Case {
    const char* name;
    uint64_t from;
    std::vector<std::string> appends;  // "+x" held, "[a,b" a batch of the items a and b
    std::string after;                 // the file after end_reuse
    uint64_t writes;                   // file writes seen
  };
  const std::vector<Case> cases = {
      {"all match", 0, {"aaa", "bb", "cccc"}, "aaabbcccc", 0},
      {"all match, rest cut", 0, {"aaa"}, "aaa", 0},
      {"from a referenced prefix", 3, {"bb", "cc"}, "aaabbcc", 0},
      {"differs inside", 0, {"aaa", "bX", "cccc"}, "aaabXcccc", 2},
      {"reaches past the end", 0, {"aaa", "bbcccc!"}, "aaabbcccc!", 1},
      {"batch matches then differs", 0, {"[aaa,bb,ccZ"}, "aaabbccZ", 1},
      {"held appends", 0, {"+aaa", "+bbcc", "+x"}, "aaabbccx", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PayloadStore s = PayloadStore::open_file(path);
      s.truncate_to(0);
      s.append("aaabbcccc");
    }
    PayloadStore s = PayloadStore::open_file(path);
    s.reuse_tail_from(c.from);
    EXPECT_EQ(s.end(), c.from);
    io_fault_arm(UINT64_MAX, EIO, io_op_bit(IoOp::Write));
    std::string expect = std::string("aaabbcccc").substr(0, c.from);
    for (const std::string& a : c.appends) {
      if (a[0] == '+') {
        s.hold_appends();
        EXPECT_EQ(s.append(a.substr(1)).offset, expect.size());
        expect += a.substr(1);
        s.release_appends();
      } else if (a[0] == '[') {
        std::vector<std::string> items;
        std::string rest = a.substr(1);
        for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1))
          items.push_back(rest.substr(0, at));
        items.push_back(rest);
        const std::vector<PayloadLocation> places = s.write_batch(items);
        for (size_t i = 0; i < items.size(); ++i) {
          EXPECT_EQ(places[i].offset, expect.size());
          expect += items[i];
        }
      } else {
        EXPECT_EQ(s.append(a).offset, expect.size());
        expect += a;
      }
      // What is read back is what was appended, written or matched.
      EXPECT_EQ(s.read(0, static_cast<uint32_t>(s.end())), expect);
    }
    EXPECT_EQ(io_fault_seen(), c.writes);
    io_fault_arm(0, 0);
    s.end_reuse();
    EXPECT_EQ(file_bytes(), c.after);
  }
  std::filesystem::remove_all(dir);
}

TEST(PayloadStore, RemoteKindRefusesWrites) {
  struct Source : RemotePayloadSource {
    std::optional<std::string> read(uint64_t, uint32_t n) override { return std::string(n, 'r'); }
  };
  PayloadStore s = PayloadStore::remote(std::make_unique<Source>(), 100);
  EXPECT_EQ(s.end(), 100u);
  EXPECT_EQ(s.read(3, 2), "rr");
  EXPECT_TRUE(s.write_batch({}).empty());
  try {
    s.append("x");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "quvelon: cannot write to remote payload store (read-only)");
  }
  const std::string items[] = {"a"};
  EXPECT_THROW(s.write_batch(items), IoError);
  std::string scratch;
  EXPECT_THROW(s.append_with(1, scratch, [](char* at) noexcept { *at = 'x'; }), IoError);
  EXPECT_EQ(s.end(), 100u);
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

TEST(PayloadStore, PayloadsLongerThanTheirLengthFieldAreRefusedNotTruncated) {
  // A real (reserved, never touched) range one byte longer than a place can say.
  const size_t len = size_t{kMaxPayloadLen} + 1;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(p), len);
  PayloadStore s;
  s.append("x");
  try {
    s.append(huge);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
    EXPECT_STREQ(e.what(), "payload of 4294967296 bytes exceeds the limit of 4294967295 bytes");
  }
  EXPECT_EQ(s.end(), 1u);
  ::munmap(p, len);
}

}  // namespace
}  // namespace quvelon
