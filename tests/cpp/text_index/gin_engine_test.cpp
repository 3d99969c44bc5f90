// The trigram indexes in the engine: LIKE and ILIKE through a GIN or gist index
// keep exactly the nodes the scan keeps, before and after writes; gin.bin is
// written at compaction, loaded at open and kept current by the log's replay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../pipeline/pipeline_fixture.h"
#include "engine/files/open.h"
#include "sql/statement.h"
#include "engine/statement_gist.h"
#include "text_index/gin_file_format.h"
#include "../util/temp_dir.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;
namespace fs = std::filesystem;

// Characters that stress the trigram rules: the wildcard, a literal '_', white
// space, letters in both cases, and non-ASCII letters whose lower case depends on
// context (sigma) or grows (dotted capital I).
const std::vector<std::string> kAlphabet = {"a", "b", "c", "A", "B", "_", "%", " ", "é",
                                            "É", "Σ", "σ", "ς", "İ", "i", "x"};

std::string random_text(std::mt19937& rng, size_t max_len) {
  std::string s;
  const size_t n = rng() % (max_len + 1);
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rng() % kAlphabet.size()];
  return s;
}

std::string json_string(const std::string& s) { return "\"" + s + "\""; }

// A value of field f: mostly text, sometimes a number or absent.
std::string random_doc(std::mt19937& rng) {
  const unsigned k = rng() % 10;
  if (k == 0) return "{}";
  if (k == 1) return R"({"f":123})";
  return "{\"f\":" + json_string(random_text(rng, 9)) + "}";
}

IdList sorted(IdList v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Trio {
  Db plain, gin, gist;
  std::vector<Db*> all() { return {&plain, &gin, &gist}; }
};

// Every pattern shape over the three databases: as a filter after Collection the
// list and its order must be the scan's; as a starter the set must be.
void expect_same_answers(Trio& dbs, std::mt19937& rng, int patterns) {
  for (int i = 0; i < patterns; ++i) {
    std::string pattern = random_text(rng, 6);
    if (rng() % 3 == 0) pattern = "%" + pattern;
    if (rng() % 3 == 0) pattern += "%";
    for (bool ci : {false, true}) {
      const step::Like like{"f", pattern, ci};
      const std::vector<std::vector<Step>> shapes = {
          {step::Collection{coll("t")}, like},
          {step::Collection{coll("t")}, like, step::Take{2}},
          {step::Collection{coll("t")}, like, step::Skip{1}, step::Take{1}},
      };
      for (const auto& steps : shapes) {
        const IdList want = dbs.plain.run(steps);
        EXPECT_EQ(dbs.gin.run(steps), want) << "gin '" << pattern << "' ci=" << ci;
        EXPECT_EQ(dbs.gist.run(steps), want) << "gist '" << pattern << "' ci=" << ci;
      }
      const IdList want = sorted(dbs.plain.run({like}));
      EXPECT_EQ(sorted(dbs.gin.run({like})), want) << "gin starter '" << pattern << "'";
      EXPECT_EQ(sorted(dbs.gist.run({like})), want) << "gist starter '" << pattern << "'";
    }
  }
}

TEST(TrigramIndexedLike, KeepsWhatTheScanKeepsBeforeAndAfterWrites) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    Trio dbs;
    const int n = 150;
    for (int i = 0; i < n; ++i) {
      const std::string doc = random_doc(rng);
      const char* c = i % 4 == 3 ? "u" : "t";
      for (Db* d : dbs.all()) d->put(c, "n" + std::to_string(i), doc);
    }
    dbs.gin.engine->execute("CREATE INDEX ON t USING gin (f)", {});
    dbs.gist.engine->execute("CREATE INDEX ON t USING gist (f)", {});
    ASSERT_TRUE(dbs.gin.engine->has_gin_index("f"));
    ASSERT_NE(gist_index_for(*dbs.gist.engine, "f"), nullptr);
    expect_same_answers(dbs, rng, 60);

    // Replaced texts, deletions, new nodes and an UPDATE after the builds.
    for (int i = 0; i < 80; ++i) {
      const std::string key = "n" + std::to_string(rng() % (n + 40));
      const unsigned op = rng() % 4;
      const std::string doc = random_doc(rng);
      for (Db* d : dbs.all()) {
        if (op == 0)
          d->engine->remove("t/" + key);
        else
          d->put("t", key, doc);
      }
    }
    for (Db* d : dbs.all()) d->engine->execute("UPDATE t SET f = 'Zabc' WHERE f LIKE '%b%'", {});
    expect_same_answers(dbs, rng, 60);
  }
}

TEST(TrigramIndexedLike, EdgeCasesTheIndexMustNotDrop) {
  Db plain, gin;
  const char* texts[] = {"xabc", "x abc", "abc def", "_abc", "x_abcx", "ab", "a", "ΑΑΣΒ", "Hellos"};
  for (int i = 0; i < 9; ++i)
    for (Db* d : {&plain, &gin}) d->put("t", "k" + std::to_string(i), "{\"f\":" + json_string(texts[i]) + "}");
  gin.engine->execute("CREATE INDEX ON t USING gin (f)", {});
  const struct {
    const char* pattern;
    bool ci;
  } cases[] = {
      {"abc%", false},   // unanchored: "xabc" matches
      {"_abc", false},   // a literal '_' inside a longer text
      {"%a%", false},    // too short for trigrams: texts of one letter still match
      {" abc ", false},  // trimmed
      {"ΑΑΣ", false},    // capital sigma in the middle of the text lower-cases to σ
      {"%llo", true},
  };
  for (const auto& c : cases) {
    const std::vector<Step> steps = {step::Collection{coll("t")}, step::Like{"f", c.pattern, c.ci}};
    const IdList want = plain.run(steps);
    EXPECT_FALSE(want.empty()) << c.pattern;
    EXPECT_EQ(gin.run(steps), want) << c.pattern;
  }
}

TEST(TrigramIndexedLike, AStarterLikeSelectsFromTheWholeDatabaseWithOrWithoutAnIndex) {
  Db plain, gin;
  for (Db* d : {&plain, &gin}) {
    d->put("t", "a", R"({"f":"apple"})");
    d->put("u", "b", R"({"f":"maple"})");
    d->put("u", "c", R"({"f":"pear"})");
  }
  gin.engine->execute("CREATE INDEX ON t USING gin (f)", {});
  const std::vector<Step> steps = {step::Like{"f", "%ple", false}};
  EXPECT_EQ(sorted(plain.run(steps)), sorted(IdList{id("t/a"), id("u/b")}));
  EXPECT_EQ(sorted(gin.run(steps)), sorted(plain.run(steps)));
  // A collection that yields nothing leaves nothing for the filter, index or not.
  const std::vector<Step> empty = {step::Collection{coll("none")}, step::Like{"f", "%ple", false}};
  EXPECT_EQ(gin.run(empty), IdList{});
  EXPECT_EQ(plain.run(empty), IdList{});
}

// ---- gin.bin ---------------------------------------------------------------------

EngineOptions plain_options() { return EngineOptions{}; }

IdList like_ids(Engine& e, const char* pattern) {
  const std::vector<Step> steps = {step::Collection{coll("t")}, step::Like{"f", pattern, true}};
  return sorted(execute_steps(e, steps));
}

TEST(GinFile, WrittenAtCompactionLoadedAtOpenAndKeptCurrentByReplay) {
  TempDir d;
  {
    auto e = open_existing(d.path, plain_options());
    e->execute("CREATE INDEX ON t USING gin (f)", {});
    e->put("t/a", R"({"_collection":"t","_key":"a","f":"apple pie"})");
    e->put("t/b", R"({"_collection":"t","_key":"b","f":"banana"})");
    e->compact();
    ASSERT_TRUE(fs::exists(d.path / kGinFileName));
    // After the compaction: only the log knows these.
    e->put("t/c", R"({"_collection":"t","_key":"c","f":"apple tart"})");
    e->put("t/a", R"({"_collection":"t","_key":"a","f":"cherry"})");
    e->remove("t/b");
  }
  {
    auto e = open_existing(d.path, plain_options());
    ASSERT_TRUE(e->has_gin_index("f"));
    EXPECT_EQ(like_ids(*e, "%apple%"), IdList{id("t/c")});
    EXPECT_EQ(like_ids(*e, "%cherry%"), IdList{id("t/a")});
    EXPECT_EQ(like_ids(*e, "%banana%"), IdList{});
    // The loaded index answers on its own: the candidates are the live documents.
    const GinIndex& ix = e->gin_indexes().at("f");
    EXPECT_EQ(ix.live_count(), 2u);
    EXPECT_EQ(e->table_schema("t")->indexes.build_versions.at("gin:f"), kGinBuildVersion);
  }
  // The file loads on its own, and a damaged or truncated one is refused.
  const fs::path file = d.path / kGinFileName;
  {
    auto e = Engine::new_empty();
    EXPECT_TRUE(e->load_gin_file(file));
    EXPECT_EQ(e->gin_indexes().size(), 1u);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t cut : {size_t{0}, size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    const fs::path bad = d.path / "bad.bin";
    std::ofstream(bad, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
    auto e = Engine::new_empty();
    EXPECT_FALSE(e->load_gin_file(bad)) << cut;
    EXPECT_TRUE(e->gin_indexes().empty());
  }
  EXPECT_FALSE(Engine::new_empty()->load_gin_file(d.path / "missing.bin"));

  // A bad gin.bin at open: the declared indexes are rebuilt and the file rewritten.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "QVGIN";
  {
    auto e = open_existing(d.path, plain_options());
    ASSERT_TRUE(e->has_gin_index("f"));
    EXPECT_EQ(like_ids(*e, "%apple%"), IdList{id("t/c")});
  }
  EXPECT_TRUE(Engine::new_empty()->load_gin_file(file));
}

// Reads the little-endian integer of `n` bytes at `at`, moving `at` past it.
uint64_t take(const std::string& b, size_t& at, size_t n) {
  EXPECT_LE(at + n, b.size());
  uint64_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  at += n;
  return v;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GinFile, RecordsCarryVersionThreeAndADirectoryTilingTheBitmapArea) {
  TempDir d;
  auto e = Engine::new_empty();
  e->put("t/a", R"({"_collection":"t","_key":"a","f":"apple"})");
  e->put("t/b", R"({"_collection":"t","_key":"b","f":"maple"})");
  e->execute("CREATE INDEX ON t USING gin (f)", {});
  e->write_gin_file(d.path / kGinFileName);
  const std::string b = file_bytes(d.path / kGinFileName);
  ASSERT_EQ(b.substr(0, 8), "QVGIN001");
  size_t at = 8;
  EXPECT_EQ(take(b, at, 4), 1u);           // one index
  EXPECT_EQ(take(b, at, 2), 1u);           // u16 name length
  EXPECT_EQ(b.substr(at++, 1), "f");
  EXPECT_EQ(take(b, at, 4), 3u);           // record version
  ASSERT_EQ(take(b, at, 8), 2u);           // documents
  const std::vector<uint64_t> ids = {take(b, at, 8), take(b, at, 8)};
  EXPECT_EQ(sorted(ids), sorted({id("t/a"), id("t/b")}));
  const uint64_t m = take(b, at, 4);
  ASSERT_GT(m, 0u);
  uint64_t expect_offset = 0, last_trigram = 0;
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t trigram = take(b, at, 4);
    if (i > 0) {
      EXPECT_GT(trigram, last_trigram);
    }
    last_trigram = trigram;
    EXPECT_EQ(take(b, at, 8), expect_offset);
    expect_offset += take(b, at, 4);
  }
  EXPECT_EQ(take(b, at, 8), expect_offset);  // B: the lengths tile the area
  EXPECT_EQ(at + expect_offset, b.size());   // nothing after the last record

  // A record of another version is refused whole.
  std::string v2 = b;
  v2[8 + 4 + 2 + 1] = 2;
  std::ofstream(d.path / "v2.bin", std::ios::binary).write(v2.data(), static_cast<std::streamsize>(v2.size()));
  EXPECT_FALSE(Engine::new_empty()->load_gin_file(d.path / "v2.bin"));
  // A directory entry one byte past the bitmap area is refused.
  std::string past = b;
  const size_t last_len_at = b.size() - expect_offset - 8 - 4;
  past[last_len_at] = static_cast<char>(past[last_len_at] + 1);
  std::ofstream(d.path / "past.bin", std::ios::binary).write(past.data(), static_cast<std::streamsize>(past.size()));
  EXPECT_FALSE(Engine::new_empty()->load_gin_file(d.path / "past.bin"));
  EXPECT_TRUE(Engine::new_empty()->load_gin_file(d.path / kGinFileName));
}

TEST(GinFile, WithoutIndexesTheFileIsTheTwelveByteHeader) {
  TempDir d;
  auto e = Engine::new_empty();
  e->write_gin_file(d.path / kGinFileName);
  EXPECT_EQ(file_bytes(d.path / kGinFileName), std::string("QVGIN001\0\0\0\0", 12));
  EXPECT_TRUE(e->load_gin_file(d.path / kGinFileName));
  // Loading it gives false once a schema declares a GIN field.
  e->put("t/a", R"({"_collection":"t","_key":"a","f":"apple"})");
  e->execute("CREATE INDEX ON t USING gin (f)", {});
  EXPECT_FALSE(Engine::new_empty()->load_gin_file(d.path / "none.bin"));
  EXPECT_FALSE(e->load_gin_file(d.path / kGinFileName));
}

TEST(GinFile, AFileLackingADeclaredFieldIsNotLoaded) {
  TempDir d;
  auto e = Engine::new_empty();
  e->put("t/a", R"({"_collection":"t","_key":"a","f":"apple","g":"grape"})");
  e->execute("CREATE INDEX ON t USING gin (f)", {});
  e->write_gin_file(d.path / kGinFileName);
  e->execute("CREATE INDEX ON t USING gin (g)", {});
  EXPECT_FALSE(e->load_gin_file(d.path / kGinFileName));
  EXPECT_TRUE(e->has_gin_index("g"));  // nothing installed, nothing taken away
  // Dropping the last declaration removes the index: LIKE goes back to the scan.
  EXPECT_TRUE(e->drop_index("t", IndexMethod::Gin, "g"));
  EXPECT_FALSE(e->has_gin_index("g"));
  EXPECT_TRUE(e->has_gin_index("f"));
}

}  // namespace
}  // namespace quvelon
