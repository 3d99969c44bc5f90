// The byte layout of the index files compaction writes beside the topology
// files (bm25.bin, vecidx.bin), and that none is written without its index.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/coding.h"
#include "util/json/value.h"
#include "../../util/temp_dir.h"

namespace quvelon {
namespace {

namespace fs = std::filesystem;

TEST(IndexFiles, Bm25FileLayoutAndNoFileWithoutIndexes) {
  TempDir d;
  const fs::path p = d.path / "bm25.bin";
  auto e = Engine::new_empty();
  // With no index defined, both writers return without creating a file, so the absence checks
  // below cover the engine before it holds any data.
  e->write_bm25_file(p);
  e->write_vecidx_file(d.path / "vecidx.bin");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(d.path / "vecidx.bin"));
  e->put("d/b", R"({"_collection":"d","_key":"b","body":"red fox"})");
  e->put("d/a", R"({"_collection":"d","_key":"a","body":"red"})");
  e->create_bm25_index("body");
  ASSERT_TRUE(e->bm25_indexes().contains("body"));
  e->write_bm25_file(p);
  EXPECT_FALSE(fs::exists(d.path / "bm25.bin.tmp"));
  const std::string bytes = slurp(p);
  ByteReader r(bytes);
  std::string_view magic;
  ASSERT_TRUE(r.bytes(8, &magic));
  EXPECT_EQ(magic, "QVBM2501");
  uint32_t count = 0, n = 0;
  uint16_t len = 0;
  uint64_t docs = 0, total = 0;
  std::string_view name;
  ASSERT_TRUE(r.u32(&count) && r.u16(&len) && r.bytes(len, &name));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(name, "body");
  // Two documents and three tokens in all: "red fox" gives 2 and "red" gives 1. The u32 read last
  // counts the per-document lengths that follow.
  ASSERT_TRUE(r.u64(&docs) && r.u64(&total) && r.u32(&n));
  EXPECT_EQ(docs, 2u);
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(n, 2u);
  uint32_t l0 = 0, l1 = 0;
  ASSERT_TRUE(r.u32(&l0) && r.u32(&l1) && r.u32(&n));
  // Only the sum is checked, 2 + 1 = 3, so the test does not depend on which document's length
  // comes first. `n` now holds the count of the id table.
  EXPECT_EQ(l0 + l1, 3u);
  ASSERT_EQ(n, 2u);
  uint64_t id0 = 0, id1 = 0;
  uint32_t pos = 0;
  ASSERT_TRUE(r.u64(&id0) && r.u32(&pos) && r.u64(&id1) && r.u32(&pos));
  // The id table is in ascending id order, whatever order the documents were put in; the u32
  // beside each id is read only to move past it.
  EXPECT_LT(id0, id1);
  ASSERT_TRUE(r.u32(&n));
  EXPECT_EQ(n, 2u);  // "red", "fox"
  // Each term entry is a length-prefixed name, a u64 and a u32. The values are not compared, but
  // reading them all is what lets the final check prove that nothing trails the term table.
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t off = 0;
    uint32_t plen = 0;
    ASSERT_TRUE(r.u16(&len) && r.bytes(len, &name) && r.u64(&off) && r.u32(&plen));
  }
  EXPECT_TRUE(r.empty());
}

// A three-position graph of two-dimensional codes, written and read back
// field by field; indexes whose arrays disagree are left out of the file.
TEST(IndexFiles, VecidxFileLayout) {
  TempDir d;
  const fs::path p = d.path / "vecidx.bin";
  auto e = Engine::new_empty();
  CompactVectorIndex ix;
  ix.dims = 2;
  ix.minimum = -1.0f;
  ix.step = 0.5f;
  ix.entry = 2;
  ix.graph_param = 16;
  ix.ids = {11, 22, 33};
  // One byte per dimension, position after position: 3 ids times 2 dims makes 6 codes.
  ix.codes = {0, 1, 2, 3, 4, 255};
  // Position i links to level0[offsets[i]] up to, but not including, level0[offsets[i + 1]]: 0 to
  // {1, 2}, 1 to {0}, 2 to {1}. Hence one more offset than ids, the last equal to the size of
  // level0.
  ix.level0_offsets = {0, 2, 3, 4};
  ix.level0 = {1, 2, 0, 1};
  ix.upper[2] = {{0}, {}};
  e->set_compact_vector_index("emb", ix);
  CompactVectorIndex bad = ix;
  bad.level0.push_back(7);  // a position outside the index
  e->set_compact_vector_index("bad", bad);
  CompactVectorIndex short_codes = ix;
  // Five codes are left where 3 x 2 = 6 are needed.
  short_codes.codes.pop_back();
  e->set_compact_vector_index("short", short_codes);
  e->write_vecidx_file(p);
  EXPECT_FALSE(fs::exists(d.path / "vecidx.bin.tmp"));

  const std::string bytes = slurp(p);
  ByteReader r(bytes);
  std::string_view magic, name, codes;
  ASSERT_TRUE(r.bytes(8, &magic));
  EXPECT_EQ(magic, "QVVEC001");
  uint32_t count = 0, dims = 0, minimum = 0, step = 0, entry = 0, param = 0;
  uint16_t len = 0;
  uint64_t n = 0;
  ASSERT_TRUE(r.u32(&count) && r.u16(&len) && r.bytes(len, &name));
  // Three indexes were set; a count of one shows that "bad" and "short" were skipped without
  // stopping "emb" from being written.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(name, "emb");
  ASSERT_TRUE(r.u32(&dims) && r.u32(&minimum) && r.u32(&step) && r.u32(&entry) && r.u32(&param) &&
              r.u64(&n));
  EXPECT_EQ(std::vector<uint32_t>({dims, entry, param}), std::vector<uint32_t>({2, 2, 16}));
  // The floats are stored as their 32-bit patterns, so they compare exactly.
  EXPECT_EQ(std::bit_cast<float>(minimum), -1.0f);
  EXPECT_EQ(std::bit_cast<float>(step), 0.5f);
  ASSERT_EQ(n, 3u);
  ASSERT_TRUE(r.bytes(6, &codes));
  // The explicit length is needed because the first code is a zero byte, which would otherwise end
  // the literal at once.
  EXPECT_EQ(codes, std::string_view("\x00\x01\x02\x03\x04\xff", 6));
  std::vector<uint64_t> ids(3);
  for (uint64_t& id : ids) ASSERT_TRUE(r.u64(&id));
  EXPECT_EQ(ids, ix.ids);
  std::vector<uint32_t> offsets(4);
  for (uint32_t& o : offsets) ASSERT_TRUE(r.u32(&o));
  EXPECT_EQ(offsets, ix.level0_offsets);
  uint64_t m = 0;
  // The link array carries its own u64 count, while the lengths of codes, ids and offsets follow
  // from n and dims.
  ASSERT_TRUE(r.u64(&m));
  std::vector<uint32_t> level0(m);
  for (uint32_t& q : level0) ASSERT_TRUE(r.u32(&q));
  EXPECT_EQ(level0, ix.level0);
  uint32_t uppers = 0, pos = 0, c0 = 0, first = 0, c1 = 0;
  uint8_t levels = 0;
  ASSERT_TRUE(r.u32(&uppers) && r.u32(&pos) && r.u8(&levels) && r.u32(&c0) && r.u32(&first) &&
              r.u32(&c1));
  // One position has upper levels: position 2, with 2 of them. The first holds one link, to
  // position 0, and the second holds none, so its count of 0 ends the file.
  EXPECT_EQ(std::vector<uint32_t>({uppers, pos, levels, c0, first, c1}),
            std::vector<uint32_t>({1, 2, 2, 1, 0, 0}));
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace quvelon
