/*
 * Checks the read side of SELECT from projection keys up to whole queries. The first three tests
 * hand values straight to the key, aggregate and predicate functions and need no database; the
 * later ones fill a Db and run SQL through run_query_sql, then execute_select or render_plan.
 * Results are mostly compared as dumped JSON text, so member order and number spelling (3 against
 * 4.0) are part of what is pinned. The last test ties the chosen road, the rendered plan and the
 * executed rows together for the same statements.
 */
#include "select/select.h"

#include <gtest/gtest.h>

#include "../pipeline/pipeline_fixture.h"
#include "access/projection.h"
#include "util/error.h"
#include "exec/explain.h"
#include "exec/read_query.h"
#include "select/grouping.h"
#include "util/worker_pool.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;

std::vector<std::string> select_rows(const Db& db, std::string_view sql) {
  std::vector<std::string> out;
  for (const Hit& h : execute_select(*db.engine, run_query_sql(*db.engine, sql)))
    out.push_back(h.payload ? h.payload->dump() : "<none>");
  return out;
}

TEST(ColumnLabels, FollowTheKeyForm) {
  // Aliases can nest, joined by \x01, and the outermost one gives the label: n, not m. The C++ hex
  // escape ends here because `_` and `p` are not hex digits; a name starting with a to f or a
  // digit would need a split literal.
  EXPECT_EQ(column_label("__AS__n\x01__AS__m\x01price"), "n");
  EXPECT_EQ(column_label("__AS__n"), "n");
  EXPECT_EQ(column_label("__AGG__countd__x"), "count");
  EXPECT_EQ(column_label("__JP_OBJ__a__b__c"), "c");
  EXPECT_EQ(column_label("__CASE__{}"), "case");
  EXPECT_EQ(column_label("__FUNC__UUIDV4__"), "__FUNC__UUIDV4__");
  JsonValue doc = json::parse(R"({"price":3,"__AS__n":1})");
  // Evaluation goes the other way from labelling: it peels both aliases and reads price, giving 3.
  // Without a \x01 there is nothing to peel, so the next line reads the member literally named
  // __AS__n.
  EXPECT_EQ(eval_projection_key("__AS__n\x01__AS__m\x01price", doc), JsonValue(3));
  EXPECT_EQ(eval_projection_key("__AS__n", doc), JsonValue(1));
  EXPECT_EQ(eval_projection_key("__CASE__not json", doc), JsonValue());
  // The input is a bare number, not an object, and the result tests false. The malformed CASE body
  // above differs: it compares equal to a default JsonValue.
  EXPECT_FALSE(eval_projection_key("__FUNC__UPPER__price", JsonValue(5)));
}

TEST(Aggregates, FinishOverMixedValues) {
  // Five inputs for x: a number, a string, a null, another number and no member at all.
  const char* docs[] = {R"({"x":1})", R"({"x":"a"})", R"({"x":null})", R"({"x":2.5})", "{}"};
  auto finish = [&](const char* fn, const char* arg) {
    AggregateState st(AggregateSpec{fn, arg});
    for (const char* d : docs) {
      JsonValue v = json::parse(d);
      // v dies at the end of each pass, so the state must take what it needs during add and not
      // keep the pointer.
      st.add(v.find("x"));
    }
    return st.finish();
  };
  // COUNT(*) counts all five documents. COUNT(x) drops the null and the missing member and gets 3,
  // the string included.
  EXPECT_EQ(finish("COUNT", "*"), JsonValue(uint64_t{5}));
  EXPECT_EQ(finish("COUNT", "x"), JsonValue(uint64_t{3}));
  EXPECT_EQ(finish("COUNTD", "x"), JsonValue(uint64_t{3}));
  // Numeric aggregates skip the string: 1 + 2.5 = 3.5, and AVG divides by the two numbers, not by
  // COUNT's three, giving 1.75.
  EXPECT_EQ(finish("SUM", "x"), JsonValue(3.5));
  EXPECT_EQ(finish("AVG", "x"), JsonValue(1.75));
  EXPECT_EQ(finish("MIN", "x"), JsonValue(1.0));
  EXPECT_EQ(finish("MAX", "x"), JsonValue(2.5));
  // A function name the state doesn't handle finishes as null instead of raising an error.
  EXPECT_EQ(finish("MEDIAN", "x"), JsonValue());
  // With no input at all AVG is null, so the zero count is not divided by.
  AggregateState none(AggregateSpec{"AVG", "x"});
  EXPECT_EQ(none.finish(), JsonValue());
  AggregateState big(AggregateSpec{"SUM", "x"});
  // Twice 1.7e308 is 3.4e308, above the largest double of about 1.8e308.
  JsonValue huge(1.7e308);
  big.add(&huge);
  big.add(&huge);
  EXPECT_EQ(big.finish(), JsonValue());  // overflowed: not finite
}

TEST(Having, WalkExprAltOnGroupedRows) {
  // In a grouped row the aggregate results are ordinary members whose names are the aggregate
  // keys, so a condition on COUNT(*) is a plain member lookup.
  JsonValue row = json::parse(R"({"__AGG__COUNT__*":2,"city":"x"})");
  EXPECT_TRUE(walk_expr_alt(step::WhereGt{"__AGG__COUNT__*", 1.0}, row));
  // An absent member fails a range test, but it passes the != below and counts as null for
  // WhereIsNull, whose false flag means IS NULL.
  EXPECT_FALSE(walk_expr_alt(step::WhereGt{"__AGG__SUM__v", 1.0}, row));
  EXPECT_TRUE(walk_expr_alt(step::WhereNeq{"missing", JsonValue("x")}, row));
  EXPECT_FALSE(walk_expr_alt(step::WhereNot{Step(step::WhereEq{"city", JsonValue("x")})}, row));
  EXPECT_TRUE(walk_expr_alt(step::WhereIsNull{"missing", false}, row));
  // The first branch is empty and so holds for every row; the second is false because city is "x".
  EXPECT_TRUE(walk_expr_alt(step::WhereOr{{{}, {Step(step::WhereEq{"city", JsonValue("y")})}}}, row));
}

TEST(SelectDriver, RowsAndEmptyPipelines) {
  Db db;
  std::vector<Hit> given{Hit{"a/b", JsonValue(1), 7, {}}};
  SelectInput in;
  // Taking zero rows would empty the result if the steps ran. The preset row comes back all the
  // same, so given rows bypass the pipeline.
  in.steps.push_back(step::Take{0});
  in.rows = given;
  auto out = execute_select(*db.engine, std::move(in));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].slug, "a/b");
  EXPECT_TRUE(execute_select(*db.engine, SelectInput{}).empty());
}

TEST(SelectDriver, DistinctAndGrouping) {
  Db db;
  // a alternates between 0 and 1 while b counts up, so group 0 holds b = 0, 2, 4 and group 1 holds
  // 1, 3, 5; hence the maxima 4.0 and 5.0.
  for (int i = 0; i < 6; ++i)
    db.put("t", std::to_string(i),
           "{\"a\":" + std::to_string(i % 2) + ",\"b\":" + std::to_string(i) + "}");
  // The values 10 and 11 make the shared group visible: its max of 11.0 comes from the document
  // without a.
  db.put("t", "nul", R"({"a":null,"b":10})");
  db.put("t", "none", R"({"b":11})");
  EXPECT_EQ(select_rows(db, "SELECT DISTINCT a FROM t LIMIT 2"),
            (std::vector<std::string>{R"({"a":0})", R"({"a":1})"}));
  // A missing member and a null member fall into one group.
  EXPECT_EQ(select_rows(db, "SELECT a, COUNT(*), MAX(b) FROM t GROUP BY a"),
            (std::vector<std::string>{R"({"a":0,"count":3,"max":4.0})",
                                      R"({"a":1,"count":3,"max":5.0})",
                                      R"({"a":null,"count":2,"max":11.0})"}));
  // Offset 1 lands on a = 0, so the descending order is 1, 0, null, with null last.
  EXPECT_EQ(select_rows(db, "SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a DESC LIMIT 1 OFFSET 1"),
            (std::vector<std::string>{R"({"a":0,"count":3})"}));
}

TEST(Explain, RendersEveryStepWithItsPosition) {
  Db db;
  db.put("users", "u1", R"({"age":40})");
  auto rows = render_plan(*db.engine, "SELECT name, age AS y FROM users WHERE age >= 30.5 "
                                      "AND name IS NOT NULL ORDER BY age LIMIT 3");
  std::vector<std::string> got;
  for (const Hit& h : rows) got.push_back(h.payload->dump());
  // The custom delimiter x is needed because the text contains `)"` after "rows", which would end
  // a plain raw string.
  EXPECT_EQ(got[0],
            R"x({"detail":"collection (1 rows)","road":"scored scan","seq":0,"step":"Seq Scan"})x");
  EXPECT_EQ(got[1], R"({"detail":"age >= 30.5","seq":1,"step":"Index Scan"})");
  EXPECT_EQ(got[2], R"({"detail":"name IS NOT NULL","seq":2,"step":"Filter"})");
  EXPECT_EQ(got.back(), R"({"detail":"name, __AS__y\u0001age","seq":5,"step":"Project"})");
  EXPECT_THROW(render_plan(*db.engine, "SELECT FROM"), EngineError);
}

TEST(SelectRoad, NamesTheSplitOfItsScans) {
  Db db;
  for (int i = 0; i < 3; ++i) db.put("t", "k" + std::to_string(i), R"({"n":1})");
  const char* sqls[] = {"SELECT * FROM t", "SELECT * FROM t WHERE _key = 'k1'",
                        "SELECT n, COUNT(*) FROM t WHERE n > 0 GROUP BY n ORDER BY n LIMIT 1"};
  // One thread: no scan splits, and the plan says so on its first row only.
  for (unsigned threads : {8u, 1u}) {
    db.engine->set_scan_parallelism(ScanParallelism{threads, 1});
    // The expectation follows what pool_threads grants, not the number asked for, so the test also
    // holds where a request for 8 yields one thread.
    const bool split = pool_threads(threads) > 1;
    for (const char* sql : sqls) {
      EXPECT_EQ(choose_select_road(*db.engine, run_query_sql(*db.engine, sql).steps).split, split);
      const std::vector<Hit> plan = render_plan(*db.engine, sql);
      for (size_t i = 0; i < plan.size(); ++i)
        EXPECT_EQ(plan[i].payload->dump().find(R"("split":"none")") != std::string::npos,
                  i == 0 && !split)
            << sql << " " << plan[i].payload->dump();
      // The scans under a road that names no split run on the calling thread alone.
      SelectInput named = run_query_sql(*db.engine, sql);
      // The road is chosen first and its split flag cleared afterwards, so the rest of the choice
      // stays the same and the comparison below isolates the effect of splitting: neither the rows
      // nor their order may change.
      named.road = choose_select_road(*db.engine, named.steps);
      named.road.split = false;
      std::vector<std::string> got;
      for (const Hit& h : execute_select(*db.engine, std::move(named)))
        got.push_back(h.payload ? h.payload->dump() : "<none>");
      EXPECT_EQ(got, select_rows(db, sql)) << sql;
    }
  }
}

}  // namespace
}  // namespace quvelon
