// The engine's read entries, called as the binding calls them.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "hit_texts.h"
#include "select/select.h"
#include "sql/lexer.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Two rows put into an empty engine are read back through the query, token, SHOW, EXPLAIN and DDL
// entries in turn. A literal, a bound parameter and a pre-tokenized statement must all give the
// same row text. The steps share one engine, so their order matters: the table is declared last.
TEST(Entry, QueryShowExplainAndDdlAreOneCallEach) {
  auto engine = Engine::new_empty();
  engine->put("a/1", R"({"_collection":"a","_key":"1","n":1})");
  engine->put("a/2", R"({"_collection":"a","_key":"2","n":2})");
  const std::vector<std::string> two = {R"({"n":2})"};
  EXPECT_EQ(texts(engine->query("SELECT n FROM a WHERE n = 2")), two);
  std::vector<json::Value> params;
  params.emplace_back(static_cast<long long>(2));
  EXPECT_EQ(texts(engine->query("SELECT n FROM a WHERE n = $1", params)), two);
  EXPECT_EQ(texts(engine->query_tokens(tokenize("SELECT n FROM a WHERE n = $1"), params)), two);
  // Without parameters a SHOW text is answered as SHOW answers it.
  EXPECT_EQ(texts(engine->query("show tables")), texts(engine->show("SHOW TABLES")));
  EXPECT_EQ(engine->show("SHOW TABLES").size(), 1u);
  const std::vector<Hit> plan = engine->explain("SELECT n FROM a", true);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.back().payload->find("step")->dump(), R"("Actual Results")");
  // The flag adds exactly one closing row to the plan, the "Actual Results" step checked above.
  EXPECT_EQ(engine->explain("SELECT n FROM a", false).size() + 1, plan.size());
  // Putting rows is enough for SHOW TABLES to list one entry, yet there is no DDL until CREATE
  // TABLE runs.
  EXPECT_FALSE(engine->schema_ddl("a").has_value());
  engine->execute("CREATE TABLE a (n INTEGER)", {});
  EXPECT_TRUE(engine->schema_ddl("a").has_value());
}

}  // namespace
}  // namespace quvelon
