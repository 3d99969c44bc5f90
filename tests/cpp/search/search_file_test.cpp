// search.bin: a written file loads back into an index that answers like the
// built one; damaged or other-version files load nothing.
#include <gtest/gtest.h>

#include <random>

#include "../pipeline/pipeline_fixture.h"
#include "engine/files/search_files.h"
#include "util/coding.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;
using testing_pipeline::id;

TEST(SearchFile, RoundTripAnswersLikeTheBuiltIndex) {
  Db src;
  src.put("a", "1", R"({"t":"quick brown fox","u":"lazy dog"})");
  src.put("a", "2", R"({"t":"quick brow","u":"fox"})");
  src.put("b", "1", R"({"t":"elephant"})");
  src.engine->build_search_index("a", {"t", "u"});
  src.engine->build_search_index("b", {"t"});
  const auto bytes = encode_search_file(*src.engine);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), "QVSRCH01");
  Db dst;
  ASSERT_TRUE(load_search_file_bytes(*dst.engine, *bytes));
  for (const char* q : {"quick brown", "fox", "elephnt", "lazy dog fox", "zzz"}) {
    for (const char* coll : {"a", "b"}) {
      const SearchIndex* x = src.engine->search_index_for(coll);
      const SearchIndex* y = dst.engine->search_index_for(coll);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(y->fields, x->fields);
      EXPECT_EQ(y->matching_ids(q, std::nullopt), x->matching_ids(q, std::nullopt)) << q;
    }
    for (const char* slug : {"a/1", "a/2", "b/1"})
      EXPECT_EQ(dst.engine->search_score(q, id(slug)), src.engine->search_score(q, id(slug))) << q;
  }
  Db none;
  EXPECT_FALSE(encode_search_file(*none.engine));
}

TEST(SearchFile, DamagedFilesLoadNothing) {
  Db src;
  src.put("a", "1", R"({"t":"quick brown fox"})");
  src.engine->build_search_index("a", {"t"});
  const std::string good = *encode_search_file(*src.engine);
  auto refused = [&](const std::string& bytes) {
    Db dst;
    dst.put("k", "1", R"({"t":"kept"})");
    dst.engine->build_search_index("k", {"t"});
    const bool ok = load_search_file_bytes(*dst.engine, bytes);
    EXPECT_EQ(dst.engine->search_indexes().size(), ok ? 2u : 1u);
    return !ok;
  };
  EXPECT_FALSE(refused(good));
  std::string header = good;
  header.replace(0, 8, "QVSRCH02");
  EXPECT_TRUE(refused(header));
  std::string version = good;
  version[12 + 2 + 1 + 8] = 3;  // the record's version, after its name "a"
  EXPECT_TRUE(refused(version));
  for (size_t cut = 0; cut < good.size(); cut += 7) EXPECT_TRUE(refused(good.substr(0, cut))) << cut;
  {
    // Two documents with the second's node id overwritten by the first's.
    Db two;
    two.put("a", "1", R"({"t":"quick"})");
    two.put("a", "2", R"({"t":"quick"})");
    two.engine->build_search_index("a", {"t"});
    std::string dup = *encode_search_file(*two.engine);
    const size_t ids_at = 12 + 2 + 1 + 8 + 4 + 2 + 2 + 1 + 4;  // header, name "a", magic, version, F, "t", D
    dup.replace(ids_at + 8, 8, dup.substr(ids_at, 8));
    EXPECT_TRUE(refused(dup));
  }
  // Flipped blob bytes still load (blobs are taken as they are) and answer safely.
  std::mt19937 rng(2);
  for (int round = 0; round < 200; ++round) {
    std::string bad = good;
    bad[40 + rng() % (bad.size() - 40)] ^= static_cast<char>(1 + rng() % 255);
    Db dst;
    if (!load_search_file_bytes(*dst.engine, bad)) continue;
    for (const auto& [name, ix] : dst.engine->search_indexes()) {
      (void)ix.matching_ids("quick brwn fox", std::nullopt);
      for (uint32_t d = 0; d < 3; ++d) (void)ix.evaluate("quick brown", d);
    }
  }
}

}  // namespace
}  // namespace quvelon
