/*
 * Checks that MATCH ... INSERT texts parse into a pipeline selecting the source nodes plus one
 * link target, edge type and optional meta. The pipeline is compared as JSON text from steps_json,
 * so both the steps and their order matter. Refused texts are matched by exact message, since a
 * source or target that is misread would link the wrong nodes.
 */
#include <gtest/gtest.h>

#include "sql/select.h"
#include "sql/statement.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::steps_json;

// Uses EXPECT because ASSERT needs a function returning void. On a wrong kind the failure is
// recorded with the SQL text first, and std::get then throws.
stmt::MatchInsertEdges match_insert(std::string_view sql) {
  Statement s = parse_statement(sql, {});
  EXPECT_EQ(s.kind(), StatementKind::MatchInsertEdges) << sql;
  return std::get<stmt::MatchInsertEdges>(std::move(s));
}

TEST(MatchInsert, PipelineTargetTypeAndMeta) {
  // The step holds the hash of the collection name, so the expected text is built with the same
  // function instead of a literal number.
  const std::string people = "{\"Collection\":" + std::to_string(collection_hash("people")) + "}";
  // A source without a label gives an empty pipeline. The target may be a slug or a label with
  // _key, so (c:classroom {_key: 'C'}) becomes classroom/C. Variable names are not checked against
  // MATCH: zzz is accepted as the edge source, and q.city filters just like p.city would. WHERE
  // terms follow the Collection step in written order, with 18 becoming 18.0.
  const struct {
    const char* sql;
    std::string steps;
    const char* to;
    const char* type;
    std::optional<std::string> meta;
  } cases[] = {
      {"MATCH (p:people) INSERT (p)-[:ATTENDS]->(classroom/C)", "[" + people + "]", "classroom/C",
       "ATTENDS", std::nullopt},
      {"MATCH (p) INSERT (p)-[:T]->(x/y)", "[]", "x/y", "T", std::nullopt},
      {"MATCH (p:people) INSERT (p)-[ATTENDS](c:classroom {_key: 'C'})", "[" + people + "]",
       "classroom/C", "ATTENDS", std::nullopt},
      {"MATCH (p:people) INSERT (zzz)-[:T {}]->(:classroom {_key: 'C'})", "[" + people + "]",
       "classroom/C", "T", std::nullopt},
      {"MATCH (p:people) INSERT (p)-[:T {b: 'y' a: 'x',}]->(a/b)", "[" + people + "]", "a/b", "T",
       R"({"a":"x","b":"y"})"},
      {"MATCH (p:people) INSERT (p)-[:T {a: 'x', a: 'z'}]->(a/b)", "[" + people + "]", "a/b", "T",
       R"({"a":"z"})"},
      {"MATCH (p:people) WHERE p.age >= 18 AND q.city = 'X' AND p.n <> 2 INSERT (p)-[:T]->(a/b)",
       "[" + people + R"(,{"WhereGte":["age",18.0]},{"WhereEq":["city","X"]},{"WhereNeq":["n",2.0]}])",
       "a/b", "T", std::nullopt},
  };
  for (const auto& c : cases) {
    stmt::MatchInsertEdges m = match_insert(c.sql);
    EXPECT_EQ(steps_json(m.steps), c.steps) << c.sql;
    EXPECT_EQ(m.to, c.to) << c.sql;
    EXPECT_EQ(m.edge_type, c.type) << c.sql;
    EXPECT_EQ(m.meta, c.meta) << c.sql;
  }
}

TEST(MatchInsert, RefusedTexts) {
  // A numeric _key is refused with the same message as a missing one. WHERE takes only terms
  // joined by AND, so at OR the filter is over and the parser asks for INSERT.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"MATCH (:people) INSERT (p)-[:T]->(a/b)",
       "expected named node like (p:people) in MATCH source, got `Some(\"people\")`"},
      {"MATCH () INSERT (p)-[:T]->(a/b)", "expected named node like (p:people) in MATCH source, got `None`"},
      {"MATCH (p:people) INSERT (p)-[:T]->(c)",
       "expected named target like (classroom/C) or (:label {_key: val}), got `variable 'c' without label or slug`"},
      {"MATCH (p:people) INSERT (p)-[:T]->()", "expected named target like (classroom/C), got `unnamed node`"},
      // Empty keys would link to "classroom/", which no node can have.
      {"MATCH (p:people) INSERT (p)-[:T]->(:classroom)",
       "invalid value: MATCH ... INSERT target (:classroom) needs a non-empty string _key; "
       "write it as (:classroom {_key: 'key'})"},
      {"MATCH (p:people) INSERT (p)-[:T]->(:classroom {_key: 5})",
       "invalid value: MATCH ... INSERT target (:classroom) needs a non-empty string _key; "
       "write it as (:classroom {_key: 'key'})"},
      // A range filter with a text value used to be dropped, linking every node.
      {"MATCH (p:people) WHERE p.age > 'old' INSERT (p)-[:T]->(a/b)",
       "invalid value: `age` > \"old\": a range comparison needs a number"},
      {"MATCH (p:people) WHERE p.a = 1 OR p.b = 2 INSERT (p)-[:T]->(a/b)",
       "expected INSERT, got `Kw(Or)`"},
      {"MATCH (p:people) WHERE p", "unexpected end of input, expected ."},
      {"MATCH (p:people) WHERE p.a LIKE 'x'", "expected comparison operator, got `Kw(Like)`"},
      {"MATCH (p:people) INSERT (p)", "expected -, got `Eof`"},
      {"MATCH (p:people) INSERT (p)-[]->(a/b)", "expected identifier, got `RBracket`"},
      {"MATCH (p:people) INSERT (p)-[:T]->(a/b) extra", "expected end of statement, got `Ident(\"extra\")`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_statement(c.sql, {}); }).message(), c.message) << c.sql;
}

}  // namespace
}  // namespace quvelon
