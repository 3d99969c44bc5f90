// The block cache of the S3 mode against an in-process block source, and the
// object path rule.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/remote/cache.h"
#include "engine/remote/remote.h"
#include "gtest/gtest.h"
#include "../../util/temp_dir.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>((i * 31 + 7) & 0xFF); }

std::string expected(uint64_t from, uint64_t n) {
  std::string s;
  for (uint64_t i = from; i < from + n; ++i) s.push_back(static_cast<char>(byte_at(i)));
  return s;
}

// The object's bytes, computed; counts the ranged requests.
struct FakeObject : BlockFetcher {
  uint64_t size;
  bool failing = false;
  std::vector<std::pair<uint64_t, uint64_t>> requests;
  explicit FakeObject(uint64_t size) : size(size) {}
  std::optional<std::string> fetch(uint64_t start, uint64_t end) override {
    requests.emplace_back(start, end);
    if (failing) return std::nullopt;
    return expected(start, std::min(end, size) - start);
  }
};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block bytes a block file holds, after its header.
std::string block_of(const fs::path& p) { return file_bytes(p).substr(kBlockFileHeader); }

const std::string kIdentityA(kIdentitySize, 'A');
const std::string kIdentityB(kIdentitySize, 'B');

TEST(BlockCache, ReadsAreCutAtTheObjectsEnd) {
  FakeObject obj(1000);
  BlockCache cache(1 << 20, 0, std::nullopt);
  EXPECT_EQ(cache.read(990, 50, obj.size, obj), expected(990, 10));
  EXPECT_EQ(cache.read(1000, 1, obj.size, obj), std::nullopt);
  EXPECT_EQ(cache.read(5000, 1, obj.size, obj), std::nullopt);
  EXPECT_EQ(cache.read(10, 0, obj.size, obj), std::string());
  // One request for the one block, the whole (short) block.
  ASSERT_EQ(obj.requests.size(), 1u);
  EXPECT_EQ(obj.requests[0], std::make_pair(uint64_t{0}, uint64_t{1000}));
}

TEST(BlockCache, AReadStraddlingBlocksFetchesEachWholeBlockOnce) {
  FakeObject obj(100000);
  BlockCache cache(1 << 20, 0, std::nullopt);
  EXPECT_EQ(cache.read(65530, 20, obj.size, obj), expected(65530, 20));
  EXPECT_EQ(cache.tick(), 2u);
  ASSERT_EQ(obj.requests.size(), 2u);
  EXPECT_EQ(obj.requests[0], std::make_pair(uint64_t{0}, uint64_t{65536}));
  EXPECT_EQ(obj.requests[1], std::make_pair(uint64_t{65536}, uint64_t{100000}));
  // Warm: no request.
  EXPECT_EQ(cache.read(65000, 2000, obj.size, obj), expected(65000, 2000));
  EXPECT_EQ(obj.requests.size(), 2u);
  EXPECT_EQ(cache.ram_used(), 100000u);
}

TEST(BlockCache, AZeroBudgetKeepsOnlyTheNewestBlock) {
  FakeObject obj(4 * kBlockSize);
  BlockCache cache(0, 0, std::nullopt);
  for (uint64_t b = 0; b < 4; ++b) EXPECT_EQ(cache.read(b * kBlockSize + 3, 5, obj.size, obj), expected(b * kBlockSize + 3, 5));
  EXPECT_EQ(cache.ram_count(), 1u);
  EXPECT_TRUE(cache.in_ram(3));
  EXPECT_EQ(cache.ram_used(), kBlockSize);
}

TEST(BlockCache, TheLeastRecentlyUsedBlockIsEvicted) {
  FakeObject obj(4 * kBlockSize);
  BlockCache cache(2 * kBlockSize, 0, std::nullopt);
  cache.read(0, 1, obj.size, obj);
  cache.read(kBlockSize, 1, obj.size, obj);
  cache.read(0, 1, obj.size, obj);               // block 0 is now the newer one
  cache.read(2 * kBlockSize, 1, obj.size, obj);  // evicts block 1
  EXPECT_TRUE(cache.in_ram(0));
  EXPECT_FALSE(cache.in_ram(1));
  EXPECT_TRUE(cache.in_ram(2));
}

TEST(BlockCache, FailingStoreGivesNothingForColdBlocksWhileCachedOnesStillRead) {
  FakeObject obj(3 * kBlockSize);
  BlockCache cache(1 << 20, 0, std::nullopt);
  ASSERT_TRUE(cache.read(10, 10, obj.size, obj));
  obj.failing = true;
  EXPECT_EQ(cache.read(10, 10, obj.size, obj), expected(10, 10));
  EXPECT_EQ(cache.read(kBlockSize + 10, 10, obj.size, obj), std::nullopt);
  // A read that straddles into a cold block gives nothing at all.
  EXPECT_EQ(cache.read(kBlockSize - 5, 10, obj.size, obj), std::nullopt);
  EXPECT_FALSE(cache.in_ram(1));
}

TEST(BlockCache, AStoreAnsweringAnotherLengthThanTheBlockIsNotBelieved) {
  for (const int64_t skew : {1, -1}) {
    struct Liar : BlockFetcher {
      int64_t skew;
      std::optional<std::string> fetch(uint64_t start, uint64_t end) override {
        return std::string(end - start + skew, 'x');
      }
    } liar;
    liar.skew = skew;
    BlockCache cache(1 << 20, 0, std::nullopt);
    EXPECT_EQ(cache.read(0, 10, 100, liar), std::nullopt) << skew;
    EXPECT_EQ(cache.ram_count(), 0u);
  }
}

TEST(BlockCache, EvictedBlocksSpillToPrivateFilesThatReadBackAndOutliveTheCache) {
  TempDir tmp;
  const fs::path spill = tmp.path / "payloads";
  fs::create_directories(spill);
  FakeObject obj(8 * kBlockSize);
  {
    // RAM holds one block; every eviction writes the victim's file.
    BlockCache cache(kBlockSize, 1 << 30, spill, kIdentityA);
    cache.read(5 * kBlockSize, 4, obj.size, obj);
    cache.read(6 * kBlockSize, 4, obj.size, obj);
    EXPECT_EQ(block_of(spill / "5.blk"), expected(5 * kBlockSize, kBlockSize));
    struct stat st {};
    ASSERT_EQ(::stat((spill / "5.blk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(obj.requests.size(), 2u);
    // Back from its file, not from the store; the file stays.
    EXPECT_EQ(cache.read(5 * kBlockSize + 100, 8, obj.size, obj), expected(5 * kBlockSize + 100, 8));
    EXPECT_EQ(obj.requests.size(), 2u);
    EXPECT_TRUE(fs::exists(spill / "5.blk"));
    // 5.blk and 6.blk (6 spilled by the read of 5), headers included.
    EXPECT_EQ(cache.disk_used(), 2 * (kBlockSize + kBlockFileHeader));
  }
  // Other names are left alone; a file named after a number is a block.
  std::ofstream(spill / "notes.txt") << "keep";
  std::ofstream(spill / "a.blk") << "keep";
  std::ofstream(spill / "-3.blk") << "keep";
  BlockCache again(kBlockSize, 1 << 30, spill, kIdentityA);
  again.adopt_spill_files();
  EXPECT_TRUE(again.on_disk(5));
  EXPECT_TRUE(again.on_disk(6));
  EXPECT_EQ(again.tick(), 2u);
  const size_t before = obj.requests.size();
  EXPECT_EQ(again.read(6 * kBlockSize + 1, 3, obj.size, obj), expected(6 * kBlockSize + 1, 3));
  EXPECT_EQ(obj.requests.size(), before);
  for (const char* name : {"notes.txt", "a.blk", "-3.blk"}) EXPECT_TRUE(fs::exists(spill / name)) << name;
  EXPECT_FALSE(again.on_disk(3));
}

TEST(BlockCache, OnlyIntactFilesOfThisDatabaseAndBlockAreServed) {
  TempDir tmp;
  FakeObject obj(8 * kBlockSize);
  {
    // RAM budget 0: every block read is spilled by the next one.
    BlockCache cache(0, 1 << 30, tmp.path, kIdentityA);
    for (uint64_t b = 0; b < 5; ++b) cache.read(b * kBlockSize, 1, obj.size, obj);
  }
  ASSERT_EQ(obj.requests.size(), 5u);
  // A torn file, a file with a flipped byte, a file under another block's
  // name, and bare block bytes without a header.
  fs::resize_file(tmp.path / "0.blk", kBlockFileHeader + 10);
  {
    std::string b = file_bytes(tmp.path / "1.blk");
    b[kBlockFileHeader + 7] ^= 1;
    std::ofstream(tmp.path / "1.blk", std::ios::binary | std::ios::trunc) << b;
  }
  fs::copy_file(tmp.path / "3.blk", tmp.path / "2.blk", fs::copy_options::overwrite_existing);
  std::ofstream(tmp.path / "5.blk", std::ios::binary) << expected(5 * kBlockSize, kBlockSize);
  auto fetched_again = [&](BlockCache& cache, uint64_t b) {
    const size_t before = obj.requests.size();
    EXPECT_EQ(cache.read(b * kBlockSize + 2, 3, obj.size, obj), expected(b * kBlockSize + 2, 3)) << b;
    return obj.requests.size() != before;
  };
  BlockCache same(1 << 20, 1 << 30, tmp.path, kIdentityA);
  same.adopt_spill_files();
  for (uint64_t b : {0, 1, 2, 5}) EXPECT_TRUE(fetched_again(same, b)) << b;
  EXPECT_FALSE(fetched_again(same, 3));
  // Another database with the same directory is served none of them.
  BlockCache other(1 << 20, 1 << 30, tmp.path, kIdentityB);
  other.adopt_spill_files();
  EXPECT_TRUE(fetched_again(other, 3));
  EXPECT_TRUE(fetched_again(other, 4));
}

TEST(BlockCache, AFileLargerThanAnyBlockFileIsNotAdopted) {
  TempDir tmp;
  std::ofstream(tmp.path / "+3.blk", std::ios::binary) << std::string(kBlockSize + kBlockFileHeader + 1, 'z');
  std::ofstream(tmp.path / "4.blk", std::ios::binary) << std::string(kBlockSize + kBlockFileHeader, 'z');
  BlockCache cache(1 << 20, 1 << 30, tmp.path, kIdentityA);
  cache.adopt_spill_files();
  EXPECT_FALSE(cache.on_disk(3));
  EXPECT_TRUE(cache.on_disk(4));
}

TEST(BlockCache, TheDiskTierKeepsFilesOfBlocksInRamAndOverrunsItsBudgetRatherThanDropTheVictim) {
  TempDir tmp;
  FakeObject obj(8 * kBlockSize);
  const uint64_t file = kBlockSize + kBlockFileHeader;
  {
    BlockCache first(0, 1 << 30, tmp.path, kIdentityA);
    first.read(0, 1, obj.size, obj);
    first.read(7 * kBlockSize, 1, obj.size, obj);  // spills block 0
  }
  obj.requests.clear();
  BlockCache cache(2 * kBlockSize, file, tmp.path, kIdentityA);
  cache.adopt_spill_files();
  cache.read(0, 1, obj.size, obj);  // from its file, which stays
  cache.read(kBlockSize, 1, obj.size, obj);
  cache.read(0, 1, obj.size, obj);
  EXPECT_EQ(obj.requests.size(), 1u);
  // Evicts block 1; the only file is that of block 0, held in RAM: it is
  // kept and block 1's file is written above the budget.
  cache.read(2 * kBlockSize, 1, obj.size, obj);
  EXPECT_TRUE(fs::exists(tmp.path / "0.blk"));
  EXPECT_EQ(block_of(tmp.path / "1.blk"), expected(kBlockSize, kBlockSize));
  EXPECT_EQ(cache.disk_used(), 2 * file);
  // Evicts block 0: both files go for it (1 is older), then 0.blk is written again.
  cache.read(3 * kBlockSize, 1, obj.size, obj);
  EXPECT_FALSE(fs::exists(tmp.path / "1.blk"));
  EXPECT_EQ(block_of(tmp.path / "0.blk"), expected(0, kBlockSize));
  EXPECT_EQ(cache.disk_used(), file);
}

TEST(RemoteObjectPath, EmptySegmentsAreDropped) {
  struct Case {
    std::string_view prefix, name;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"data", "snapshot.json", {"data", "snapshot.json"}},
      {"", "snapshot.json", {"snapshot.json"}},
      {"data/", "snapshot.json", {"data", "snapshot.json"}},
      {"/a//b/", "gin.bin", {"a", "b", "gin.bin"}},
      {"a/../b", "x", {"a", "..", "b", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_object_path(c.prefix, c.name).segments, c.segments) << c.prefix;
}

TEST(S3Client, UserInfoIsRedactedAndTheSecretScrubbed) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"http://u:pw@host:9/x@y", "http://***@host:9/x@y"},
      {"https://host/a@b", "https://host/a@b"},
      {"u:pw@bucket", "***@bucket"},
      {"plain", "plain"},
      {"s3://a@b@c/p", "s3://***@c/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_userinfo(c.in), c.out) << c.in;
  EXPECT_EQ(scrub_secret("x sekret1 y sekret1", "sekret1"), "x *** y ***");
  EXPECT_EQ(scrub_secret("a b", "a"), "a b");  // too short to scrub
}

TEST(S3Client, DotSegmentsAndReservedBytesAreEncodedInTheUrl) {
  auto client = S3ClientBuilder().bucket("b").region("r").endpoint("http://h:1/").allow_http(true).build();
  EXPECT_EQ(client->url_of(remote_object_path("../x y", "a+b")), "http://h:1/b/%2E%2E/x%20y/a%2Bb");
  EXPECT_THROW(S3ClientBuilder().bucket("b").region("r").endpoint("http://h:1").build(), IoError);
  EXPECT_THROW(S3ClientBuilder().bucket("b/x?").region("r").build(), IoError);
}

}  // namespace
}  // namespace quvelon
