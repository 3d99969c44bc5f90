/*
 * Covers the top level of parse_statement: the numbering of statement kinds, the materialized view
 * statements, transaction, SET, DROP and REINDEX texts, and the errors for text that fits no
 * statement. Each case parses one string and inspects the record held by the Statement variant.
 * The last test calls the text-scanning helpers directly, without a full parse.
 */
#include <gtest/gtest.h>

#include "sql/statement.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;

std::string entry_error(std::string_view sql) {
  return error_of([&] { parse_statement(sql, {}); }).message();
}

// Reordering or inserting alternatives in the variant shifts these indices and fails here. Reindex
// at 15 counts as data and Begin at 16 does not, so a new data statement has to respect that
// boundary.
TEST(StatementRecord, PinnedNumbers) {
  EXPECT_EQ(Statement(stmt::Insert{}).index(), 0u);
  EXPECT_EQ(Statement(stmt::Reindex{}).index(), 15u);
  EXPECT_EQ(Statement(stmt::Begin{}).index(), 16u);
  EXPECT_EQ(Statement(stmt::SetWalSync{}).index(), 22u);
  EXPECT_TRUE(Statement(stmt::Reindex{}).is_data());
  EXPECT_FALSE(Statement(stmt::Begin{}).is_data());
  EXPECT_EQ(static_cast<int>(IndexMethod::Search), 7);
  EXPECT_EQ(index_method_name(IndexMethod::Bm25), "bm25");
}

// The query is kept as source text, not as a parsed tree: surrounding blanks and trailing
// semicolons go, but case stays. For the second row, "SELECT a FROM t ;;; " becomes "SELECT a FROM
// t". AUTOINDEX sets the flag only between the name and AS; the same word inside the query, or as
// the view's own name, leaves it false.
TEST(MaterializedViews, PreScan) {
  const struct {
    const char* sql;
    const char* name;
    const char* query;
    bool autoindex;
  } cases[] = {
      {"create materialized view v as select * from t;", "v", "select * from t", false},
      {"  CREATE MATERIALIZED VIEW V AUTOINDEX AS SELECT a FROM t ;;; ", "V", "SELECT a FROM t", true},
      {"CREATE MATERIALIZED VIEW v AS SELECT autoindex FROM t", "v", "SELECT autoindex FROM t", false},
      // Only the word counts: a name that contains the letters does not.
      {"CREATE MATERIALIZED VIEW autoindexed AS SELECT 1", "autoindexed", "SELECT 1", false},
      // AS and AUTOINDEX are words after the name, never parts of it.
      {"CREATE MATERIALIZED VIEW v_as AS SELECT x", "v_as", "SELECT x", false},
      {"CREATE MATERIALIZED VIEW autoindex AS SELECT x", "autoindex", "SELECT x", false},
      {"CREATE MATERIALIZED VIEW as AS SELECT x", "as", "SELECT x", false},
  };
  for (const auto& c : cases) {
    Statement s = parse_statement(c.sql, {});
    ASSERT_EQ(s.kind(), StatementKind::CreateMaterializedView) << c.sql;
    const auto& v = std::get<stmt::CreateMaterializedView>(s);
    EXPECT_EQ(v.name, c.name) << c.sql;
    EXPECT_EQ(v.query, c.query) << c.sql;
    EXPECT_EQ(v.autoindex, c.autoindex) << c.sql;
  }
  // MATERIALIZED is optional in REFRESH, and all three spellings must give the same record.
  for (const char* sql : {"REFRESH VIEW v", "refresh materialized view v;", "REFRESH MATERIALIZED VIEW v"}) {
    Statement s = parse_statement(sql, {});
    ASSERT_EQ(s.kind(), StatementKind::RefreshMaterializedView) << sql;
    EXPECT_EQ(std::get<stmt::RefreshMaterializedView>(s).name, "v");
  }
}

TEST(StatementEntry, ControlStatements) {
  auto kind = [](const char* sql) { return parse_statement(sql, {}).kind(); };
  EXPECT_EQ(kind("BEGIN"), StatementKind::Begin);
  EXPECT_EQ(kind("begin transaction"), StatementKind::Begin);
  EXPECT_EQ(kind("COMMIT WORK;"), StatementKind::Commit);
  EXPECT_EQ(kind("ROLLBACK"), StatementKind::Rollback);
  EXPECT_EQ(kind("COMPACT"), StatementKind::Compact);

  // Setting names and values match in any case, and a value may be a bare word or a quoted string.
  EXPECT_EQ(std::get<stmt::SetWalSync>(parse_statement("SET wal_sync = BARRIER", {})).sync, WalSync::Barrier);
  EXPECT_EQ(std::get<stmt::SetWalFormat>(parse_statement("SET WAL_FORMAT = 'binary'", {})).format,
            WalFormat::Binary);
  EXPECT_EQ(std::get<stmt::SetWalMode>(parse_statement("SET WAL_MODE = logical", {})).mode, WalMode::Logical);

  // Held by value on purpose: std::get on a temporary Statement yields a reference into it, which
  // would dangle after this line. The public schema prefix is dropped from the collection name.
  auto dt = std::get<stmt::DropTable>(parse_statement("DROP TABLE IF EXISTS public.t", {}));
  EXPECT_EQ(dt.collection, "t");
  EXPECT_TRUE(dt.if_exists);
  EXPECT_FALSE(std::get<stmt::DropTable>(parse_statement("DROP TABLE t", {})).if_exists);

  auto di = std::get<stmt::DropIndex>(parse_statement("DROP INDEX ON t USING Hnsw (v)", {}));
  EXPECT_EQ(di.method, IndexMethod::Hnsw);
  EXPECT_EQ(di.field, "v");

  // REINDEX takes a list of fields and keeps their written order, whereas the DROP INDEX record
  // above has a single field.
  auto ri = std::get<stmt::Reindex>(parse_statement("REINDEX ON t USING btree (a, b, c)", {}));
  EXPECT_EQ(ri.fields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ri.method, IndexMethod::Btree);
}

TEST(StatementEntry, RefusedTexts) {
  // Shared by the rows where no statement could be recognised, so the list of leading words is
  // spelled once. REFRESH is not in it, although REFRESH VIEW is accepted.
  const std::string words =
      "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";
  // A CREATE MATERIALIZED VIEW without a query is not taken as a view at all; it ends in the
  // ordinary CREATE error that asks for TABLE. An unknown index method is echoed in upper case by
  // DROP INDEX and in lower case by REINDEX, whatever case was typed.
  const struct {
    const char* sql;
    std::string message;
  } cases[] = {
      {"", "unexpected end of input, expected " + words},
      {" ;; ", "unexpected end of input, expected " + words},
      {"SELECT * FROM t", "expected " + words + ", got `Kw(Select)`"},
      {"REFRESH MATERIALIZED v", "expected " + words + ", got `Ident(\"REFRESH\")`"},
      {"REFRESH VIEW v extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"CREATE MATERIALIZED VIEW v AS", "expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      {"DROP", "expected TABLE or INDEX, got `Eof`"},
      {"DROP TABLE IF t", "expected EXISTS, got `Ident(\"t\")`"},
      {"DROP TABLE t extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"DROP INDEX ON t USING ivf (v)",
       "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `IVF`"},
      {"REINDEX ON t USING IVF (v)",
       "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivf`"},
      {"REINDEX ON t USING btree ()", "expected identifier, got `RParen`"},
      {"SET WAL_SYNC full", "expected =, got `Ident(\"full\")`"},
      {"SET wal_level = full", "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `wal_level`"},
      {"SET WAL_SYNC = never", "expected full, barrier, or os, got `never`"},
      {"BEGIN now", "expected end of statement, got `Ident(\"now\")`"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_error(c.sql), c.message) << c.sql;
}

TEST(StatementEntry, SniffMatchVarAndFindWord) {
  // Gives the label when there is one and the variable otherwise: (u:users) yields users, (u)
  // yields u. A blank right after the parenthesis yields nothing, and the letters "match" inside
  // rematched do not count.
  EXPECT_EQ(sniff_match_var("SELECT u.name FROM MATCH (u:users)-[:follows]->(v)"), "users");
  EXPECT_EQ(sniff_match_var("SELECT a.x FROM MATCH (a:docs {k: 1})"), "docs");
  EXPECT_EQ(sniff_match_var("MATCH (u)"), "u");
  EXPECT_EQ(sniff_match_var("MATCH ( u:users)"), std::nullopt);
  EXPECT_EQ(sniff_match_var("SELECT * FROM rematched (a:b)"), std::nullopt);

  // An underscore counts as a word boundary here, so the hit in "v_as as" is at offset 2, inside
  // the name, and not at 5. A scan for AS in a view definition must therefore begin after the view
  // name. In "class as" the letters at offset 2 are skipped and the hit is at 6.
  EXPECT_EQ(find_word("v_as as", "as"), 2u);
  EXPECT_EQ(find_word("class as", "as"), 6u);
  EXPECT_EQ(find_word("classy", "as"), std::nullopt);
  EXPECT_TRUE(detect_autoindex(" AutoIndex "));
  EXPECT_FALSE(detect_autoindex(" autoindexed "));
}

}  // namespace
}  // namespace quvelon
