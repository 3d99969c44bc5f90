/*
 * Checks what parse_query builds from whole read queries over graph patterns: a single MATCH, a
 * UNION of them, a comma-joined FROM and MATCH SHORTEST. Text and parameters go through parse, and
 * small helpers then check that the result has the expected form and move out the member belonging
 * to that form. The tests follow which written parts end up as start node, hops, conditions,
 * filters or query-wide clauses, and tables of refused queries fix the error text. Start nodes and
 * edge types are compared as seahash values, so the expected hash is computed from the very string
 * that should have been hashed.
 */
#include <gtest/gtest.h>

#include "sql/query.h"
#include "sql/select.h"
#include "sql_test_util.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using sqltest::error_of;

ParsedQuery parse(std::string_view sql, std::vector<JsonValue> params = {}) {
  return parse_query(sql, std::move(params));
}

// Both checks are non-fatal, so the function must still return something when they fail: an empty
// list yields a default MatchQuery instead of an out-of-range read, and the caller's own checks
// run on that.
MatchQuery one(std::string_view sql, std::vector<JsonValue> params = {}) {
  ParsedQuery q = parse(sql, std::move(params));
  EXPECT_EQ(q.form, ReadForm::Match) << sql;
  EXPECT_EQ(q.matches.size(), 1u) << sql;
  return q.matches.empty() ? MatchQuery{} : std::move(q.matches[0]);
}

std::string match_error(std::string_view sql, std::vector<JsonValue> params = {}) {
  return error_of([&] { parse(sql, std::move(params)); }).message();
}

// std::get throws when the condition holds another alternative, such as a row reference, so a
// wrong kind of value fails the test instead of being misread. The reference points into the
// condition passed in, which must outlive it.
const JsonValue& lit(const FieldCond& c) { return std::get<cond_value::Literal>(c.value).value; }

TEST(MatchQueryForm, BasicPatternQuery) {
  MatchQuery q = one("SELECT t.name FROM MATCH (p:places)<-[:visited]-(t:tourists)");
  // The start is the first node as written, even though the arrow points back to it. Direction is
  // recorded in the hop's backward flag and the two nodes are not swapped.
  EXPECT_EQ(q.start_kind, StartKind::Collection);
  EXPECT_EQ(q.start_hash, seahash("places"));
  EXPECT_EQ(q.start_var, "p");
  ASSERT_EQ(q.hops.size(), 1u);
  EXPECT_TRUE(q.hops[0].backward);
  EXPECT_EQ(q.hops[0].target_var, "t");
  EXPECT_EQ(q.hops[0].target_collection, "tourists");
  EXPECT_EQ(q.hops[0].edge_type_hash, seahash("visited"));
  ASSERT_EQ(q.returns.size(), 1u);
  // The optional members must be unset, not merely zero, when their clause is absent; this is what
  // lets LIMIT 0 be told apart from no limit.
  EXPECT_FALSE(q.limit || q.offset || q.path_var || q.group_by || q.order_key ||
               q.order_score || q.with_stages);
  EXPECT_TRUE(q.order_asc);
  EXPECT_FALSE(q.distinct || q.graph);
  EXPECT_TRUE(q.filters.empty() && q.conditions.empty());
}

TEST(MatchQueryForm, StartNodes) {
  // A start node chosen by id is hashed as collection, slash and key when a collection is written,
  // so `(u:users)` with `_key = 'u1'` gives the hash of users/u1. Without a collection the key is
  // hashed alone, as in `(u)` with 'k'. A bare `(x)` with no key condition uses the variable's own
  // name as the id. An empty node has no variable and hash 0.
  const struct {
    const char* sql;
    StartKind kind;
    uint64_t hash;
    std::optional<std::string> var;
  } cases[] = {
      {"SELECT n FROM MATCH ('places/old-town')-->(n)", StartKind::ById,
       seahash("places/old-town"), "places/old-town"},
      {"SELECT n FROM MATCH (x)-->(n)", StartKind::ById, seahash("x"), "x"},
      {"SELECT n FROM MATCH ()-->(n)", StartKind::AnyNode, 0, std::nullopt},
      {"SELECT n FROM MATCH (:places)-->(n)", StartKind::Collection, seahash("places"),
       std::nullopt},
      {"SELECT t FROM MATCH (p:places)<--(t) WHERE p._key = 'old-town'", StartKind::ById,
       seahash("places/old-town"), "p"},
      {"SELECT v FROM MATCH (u:users)-->(v) WHERE u._key='u1'", StartKind::ById,
       seahash("users/u1"), "u"},
      {"SELECT v FROM MATCH (u)-->(v) WHERE u._key = 'k'", StartKind::ById, seahash("k"), "u"},
      // The property map of the first node is honoured: its _key selects the start node.
      {"SELECT v FROM MATCH (u:users {_key: 'u1'})-->(v)", StartKind::ById,
       seahash("users/u1"), "u"},
  };
  for (const auto& c : cases) {
    MatchQuery q = one(c.sql);
    EXPECT_EQ(q.start_kind, c.kind) << c.sql;
    EXPECT_EQ(q.start_hash, c.hash) << c.sql;
    EXPECT_EQ(q.start_var, c.var) << c.sql;
    // The `_key` comparison is used up in choosing the start node. Left in the list, it would be a
    // second test of something already settled.
    EXPECT_TRUE(q.conditions.empty()) << c.sql;
  }
  MatchQuery bound = one("SELECT n FROM MATCH ($1)-->(n)", {JsonValue("places/old-town")});
  EXPECT_EQ(bound.start_hash, seahash("places/old-town"));
}

TEST(MatchQueryForm, WhereConditionsAndFilters) {
  MatchQuery q = one(
      "SELECT v FROM MATCH (u:users)-[:follows]->(v {k: 1}) WHERE u._key = 'u1' AND v.age >= 18 "
      "AND BM25(v.bio, 'x') > 1 AND v.age BETWEEN 18 AND 30 AND "
      "ST_DWITHIN(v.geo, POINT(115.2 -8.6), 500) AND v._key = 'z'");
  EXPECT_EQ(q.start_kind, StartKind::ById);
  // Five remain from the written terms: k = 1 from the property map, age >= 18, the two halves of
  // BETWEEN (>= 18 and <= 30), and v._key = 'z'. The u._key term went into the start node, and the
  // two function calls went into filters.
  ASSERT_EQ(q.conditions.size(), 5u);
  EXPECT_EQ(q.conditions[0].var, "v");  // the pattern's own conditions come first
  EXPECT_EQ(q.conditions[0].field, "k");
  EXPECT_EQ(q.conditions[1].op, CmpOp::Gte);
  EXPECT_EQ(lit(q.conditions[1]), JsonValue(18.0));
  EXPECT_EQ(q.conditions[2].op, CmpOp::Gte);
  EXPECT_EQ(q.conditions[3].op, CmpOp::Lte);
  EXPECT_EQ(lit(q.conditions[3]), JsonValue(30.0));
  EXPECT_EQ(q.conditions[4].field, "_key");  // not the start variable: an ordinary condition
  ASSERT_EQ(q.filters.size(), 2u);
  auto bm = std::get<match_filter::Bm25>(q.filters[0]);
  EXPECT_EQ(bm.field, "bio");
  EXPECT_EQ(bm.query, "x");
  EXPECT_EQ(bm.op, CmpOp::Gt);
  auto geo = std::get<match_filter::StDWithin>(q.filters[1]);
  // POINT takes longitude first, so 115.2 is the longitude and -8.6 the latitude; swapping them
  // would still compile and parse.
  EXPECT_DOUBLE_EQ(geo.lat, -8.6);
  EXPECT_DOUBLE_EQ(geo.lon, 115.2);
  EXPECT_DOUBLE_EQ(geo.radius, 500);
  // The first node's property map becomes conditions on the start variable.
  MatchQuery m = one("SELECT a FROM MATCH (a:places {city: 'Rome'})-->(b)");
  ASSERT_EQ(m.conditions.size(), 1u);
  EXPECT_EQ(m.conditions[0].var, "a");
  EXPECT_EQ(m.conditions[0].field, "city");
  EXPECT_EQ(m.start_kind, StartKind::Collection);
}

TEST(MatchQueryForm, ClausesAndFlags) {
  // GRAPH standing alone before FROM is a flag and leaves returns empty. Followed by a comma, as
  // in the next query, the same word is an ordinary return item, so two items are expected there.
  MatchQuery g = one("SELECT GRAPH FROM MATCH (a:x)-->(b)");
  EXPECT_TRUE(g.graph);
  EXPECT_TRUE(g.returns.empty());
  EXPECT_EQ(one("SELECT graph, b FROM MATCH (a:x)-->(b)").returns.size(), 2u);
  EXPECT_TRUE(one("SELECT DISTINCT b.city FROM MATCH (a:x)-->(b)").distinct);

  MatchQuery o = one("SELECT u FROM MATCH (u:users) ORDER BY u.age DESC LIMIT 5 OFFSET 10");
  EXPECT_EQ(o.order_key, "u.age");
  EXPECT_FALSE(o.order_asc);
  EXPECT_EQ(o.limit, 5u);
  EXPECT_EQ(o.offset, 10u);  // OFFSET is honoured
  // The limit is an optional, so this comparison fails if LIMIT 0 is treated as no limit at all.
  EXPECT_EQ(one("SELECT u FROM MATCH (u:users) LIMIT 0").limit, 0u);
  MatchQuery s = one("SELECT d FROM MATCH (d:docs) ORDER BY VECTOR_COSINE(d.emb, [1, 0]) DESC");
  // Ordering by a score fills order_score in place of order_key. The second half of the pair is
  // the ascending flag, hence false for DESC.
  ASSERT_TRUE(s.order_score);
  EXPECT_FALSE(s.order_score->second);
  EXPECT_FALSE(s.order_key);

  // The grouped field, an aggregate and the whole variable u may all be selected together. A
  // different field of u, as in the u.name query further down, is refused with the NotGrouped
  // kind.
  MatchQuery gb = one("SELECT u.city, COUNT(*), u FROM MATCH (u:users) GROUP BY u.city");
  ASSERT_TRUE(gb.group_by);
  EXPECT_EQ((*gb.group_by)[0], (std::pair<std::string, std::string>{"u", "city"}));
  EXPECT_EQ(error_of([] { parse("SELECT u.city, u.name FROM MATCH (u:users) GROUP BY u.city"); })
                .kind(),
            EngineErrorKind::NotGrouped);

  // The name written before the equals sign is the path variable, and passing it to LENGTH is one
  // of the permitted ways to read it.
  MatchQuery pv = one("SELECT LENGTH(p) FROM MATCH p = (a:x)-[:r*1..3]->(b)");
  EXPECT_EQ(pv.path_var, "p");
}

TEST(MatchQueryForm, WithStages) {
  MatchQuery q = one(
      "SELECT p FROM MATCH (u:users) WITH u.age, name, COUNT(*) AS n, SUM(u.a + u.b * 2) AS s "
      "MATCH (p:posts WHERE _key = 'k1' AND author = uid) WHERE p.x BETWEEN 1 AND 2 "
      "WITH 3 AS three MATCH (q) WHERE q._key = 'z'");
  ASSERT_TRUE(q.with_stages);
  ASSERT_EQ(q.with_stages->size(), 2u);
  const WithStage& st = (*q.with_stages)[0];
  ASSERT_EQ(st.items.size(), 4u);
  // Without AS, a plain field takes its last name as alias, so u.age becomes age. Aggregates have
  // no such name and need an explicit AS, which the COUNT(*) error further down checks.
  EXPECT_EQ(st.items[0].alias, "age");
  EXPECT_EQ(st.items[1].alias, "name");
  EXPECT_EQ(st.items[2].alias, "n");
  auto sum = std::get<with_value::Sum>(st.items[3].value);
  // Multiplication binds tighter than addition: `u.a + u.b * 2` must have Add at the root with Mul
  // as its right side. The pointer refers into the local copy sum, so that copy has to stay alive
  // while add is used.
  auto* add = std::get_if<with_expr::Add>(&sum.expr);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->right->kind(), WithExprKind::Mul);
  EXPECT_EQ(st.start_kind, StartKind::ById);
  // The `_key` term written inside the node's own parentheses selects the start node, and the
  // collection posts is put in front of it.
  EXPECT_EQ(st.start_hash, seahash("posts/k1"));
  ASSERT_EQ(st.conditions.size(), 3u);  // WHERE first, then the start node's own
  EXPECT_EQ(st.conditions[0].op, CmpOp::Gte);
  EXPECT_EQ(st.conditions[2].field, "author");
  // A bare identifier on the right-hand side is kept as a reference to a name in the incoming row,
  // not as a string literal.
  EXPECT_EQ(std::get<cond_value::RowRef>(st.conditions[2].value).name, "uid");
  const WithStage& st2 = (*q.with_stages)[1];
  EXPECT_EQ(st2.start_kind, StartKind::ById);
  // The node q has no collection, so the key is hashed without a prefix. This key comes from the
  // WHERE after the pattern, which shows that both places can select a stage's start node.
  EXPECT_EQ(st2.start_hash, seahash("z"));

  EXPECT_EQ(match_error("SELECT a FROM MATCH (a:x) WITH COUNT(*) MATCH (b)"),
            "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`");
  EXPECT_EQ(match_error("SELECT a FROM MATCH (a:x) WITH 'x' AS s MATCH (b)"),
            "expected number, identifier, or ( in WITH expression, got `Str(\"x\")`");
  EXPECT_EQ(match_error("SELECT a FROM MATCH (a:x) WITH a MATCH (b:y WHERE k = [1])"),
            "expected literal or row reference in WHERE, got `LBracket`");
}

TEST(MatchQueryForm, UnionAndTheWholeText) {
  // The WHERE sits in the middle arm, so it also has to end at the following UNION for the third
  // arm to be found.
  ParsedQuery u = parse(
      "SELECT a.x FROM MATCH (a:c)-->(b) UNION SELECT a.x FROM MATCH (a:d) WHERE a.y = 1 "
      "UNION SELECT a.x FROM MATCH (a:e)");
  EXPECT_EQ(u.form, ReadForm::MatchUnion);
  ASSERT_EQ(u.matches.size(), 3u);
  EXPECT_EQ(u.matches[1].start_hash, seahash("d"));
  // Text after the last clause is refused, so a misspelt or misplaced clause cannot be silently
  // ignored.
  EXPECT_EQ(match_error("SELECT a FROM MATCH (a:c) LIMIT 5 garbage"),
            "expected end of query, got `Ident(\"garbage\")`");
  EXPECT_EQ(match_error("SELECT a FROM MATCH (a:c) UNION"), "unexpected end of input, expected SELECT");
}

TEST(MatchQueryForm, Errors) {
  // One message serves four rows: dotted access to a path variable is refused in the select list,
  // in WHERE, in GROUP BY and inside an aggregate.
  const std::string pv =
      "invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
      "relationships(p), not dotted field access";
  // The message is a std::string so that rows can use the shared pv text beside plain literals.
  // Values appear in messages the way the parser holds them, which is why a written 5 is reported
  // as 5.0.
  const struct {
    const char* sql;
    std::string message;
  } cases[] = {
      {"MATCH (a)-->(b)",
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement \u2014 write it as "
       "`SELECT ... FROM MATCH (...)``"},
      {"SELECT p.name FROM MATCH p = (a:x)-[:r*1..3]->(b)", pv},
      {"SELECT b FROM MATCH p = (a:x)-->(b) WHERE p.len > 1", pv},
      {"SELECT b FROM MATCH p = (a:x)-->(b) GROUP BY p.x", pv},
      {"SELECT SUM(p.w) FROM MATCH p = (a:x)-->(b)", pv},
      {"SELECT a FROM MATCH (a:x) LIMIT -1", "invalid value: expected non-negative integer, got -1"},
      {"SELECT a FROM MATCH (a:x)-->(b) WHERE a.name = b.name",
       "expected value, got `Ident(\"b\")`"},
      // OR is refused, never dropped.
      {"SELECT a FROM MATCH (a:x) WHERE a.x = 1 OR a.y = 2",
       "invalid value: OR is not supported in a MATCH WHERE clause (conditions are joined with "
       "AND); write the alternatives as SELECT ... UNION SELECT ..."},
      // A _key on the start variable must name one node.
      {"SELECT a FROM MATCH (a:x) WHERE a._key = 5",
       "invalid value: `_key` of the start node must be compared with a string, got 5.0"},
      {"SELECT a FROM MATCH (a:x) WHERE a._key = ''",
       "invalid value: `_key` of the start node must not be empty; compare it with the key of a "
       "stored node"},
      {"SELECT a FROM MATCH (a:x {_key: true})",
       "invalid value: `_key` of the start node must be compared with a string, got true"},
      {"SELECT a FROM MATCH (a:x) WITH a MATCH (b:y) WHERE b._key = 5",
       "invalid value: `_key` of the start node must be compared with a string, got 5.0"},
      {"SELECT b FROM MATCH (:x {k: 1})-->(b)",
       "invalid value: a property map on the first node needs a variable, as in "
       "(v:collection {...})"},
      // Ordering against a value no field can be ordered with.
      {"SELECT a FROM MATCH (a:x) WHERE a.age > true",
       "invalid value: ordering comparison of a.age needs a number or a string, got true"},
      {"SELECT a FROM MATCH (a:x) WHERE a.age BETWEEN NULL AND 3",
       "invalid value: ordering comparison of a.age needs a number or a string, got null"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_error(c.sql), c.message) << c.sql;
  // Text ranges are comparisons the executor defines (bytewise).
  EXPECT_EQ(one("SELECT a FROM MATCH (a:x) WHERE a.name > 'M'").conditions.size(), 1u);
}

// ---- comma-joined FROM ----------------------------------------------------------------

AggregateUnionQuery multi(std::string_view sql) {
  ParsedQuery q = parse(sql);
  EXPECT_EQ(q.form, ReadForm::MatchAggregateUnion) << sql;
  // The form check above does not stop the test, so an empty result is returned when there is no
  // comma-joined query to move out.
  return q.aggregate_union ? std::move(*q.aggregate_union) : AggregateUnionQuery{};
}

TEST(MatchCommaFrom, Sources) {
  AggregateUnionQuery a = multi(
      "SELECT COUNT(*) FROM MATCH (a:places)-->(b), MATCH (c:tourists)-[:visited]->(d) WHERE "
      "b.rating > 3 AND b rating < 9 ORDER BY b.name DESC LIMIT 5 OFFSET 2");
  ASSERT_EQ(a.arms.size(), 2u);
  auto& p0 = std::get<match_arm::Pattern>(a.arms[0]).query;
  EXPECT_EQ(p0.start_kind, StartKind::Collection);
  EXPECT_EQ(p0.start_var, "a");
  EXPECT_EQ(p0.hops.size(), 1u);
  // ORDER BY, LIMIT and OFFSET after the last arm belong to the joined query as a whole. The arm's
  // own fields must stay unset, otherwise rows would be cut or sorted per arm.
  EXPECT_FALSE(p0.limit || p0.order_key || p0.with_stages || p0.distinct);
  ASSERT_EQ(a.conditions.size(), 2u);
  EXPECT_EQ(a.conditions[1].field, "rating");  // the dot may be left out
  EXPECT_EQ(a.order_key, "b.name");
  EXPECT_FALSE(a.order_asc);
  EXPECT_EQ(a.limit, 5u);
  EXPECT_EQ(a.offset, 2u);

  // A collection arm without an alias is known by its collection name. The hash is built from the
  // collection and not from the alias, so it is the same in all three rows.
  const struct {
    const char* sql;
    const char* alias0;
    const char* alias1;
  } cols[] = {
      {"SELECT p.name FROM places AS p, tourists AS t", "p", "t"},
      {"SELECT p.name FROM places, tourists", "places", "tourists"},
      // Every arm is read: an alias without AS is an alias.
      {"SELECT p.name FROM places p, tourists t", "p", "t"},
  };
  for (const auto& c : cols) {
    AggregateUnionQuery m = multi(c.sql);
    ASSERT_EQ(m.arms.size(), 2u) << c.sql;
    EXPECT_EQ(std::get<match_arm::Collection>(m.arms[0]).alias, c.alias0) << c.sql;
    EXPECT_EQ(std::get<match_arm::Collection>(m.arms[0]).collection_hash, seahash("places"));
    EXPECT_EQ(std::get<match_arm::Collection>(m.arms[1]).alias, c.alias1) << c.sql;
  }
  AggregateUnionQuery k = multi("SELECT a FROM x, y WHERE a._key = 'k'");
  EXPECT_EQ(k.conditions.size(), 1u);  // no start rule here: an ordinary condition
}

TEST(MatchCommaFrom, ShortestSource) {
  AggregateUnionQuery a = multi(
      "SELECT COUNT(*) FROM MATCH SHORTEST (a:u)-[p:knows*1..3]->(b:u) WHERE a._key = '1' AND "
      "b._key = '2' AND b.age > 3, MATCH (c:x)-->(d)");
  // The WHERE of a shortest-path arm stops at the comma that follows it, so the second arm is
  // still seen.
  ASSERT_EQ(a.arms.size(), 2u);
  const ShortestQuery& s = std::get<match_arm::Shortest>(a.arms[0]).query;
  EXPECT_EQ(s.start_key, "u/1");
  EXPECT_EQ(s.end_key, "u/2");
  // In MATCH SHORTEST the name inside the brackets goes to path_var, whereas in a plain pattern
  // the same position names the edge.
  EXPECT_EQ(s.path_var, "p");
  EXPECT_EQ(s.edge_type_hash, seahash("knows"));
  EXPECT_EQ(s.min_hops, 1u);
  EXPECT_EQ(s.max_hops, 3u);
  // Of the three terms, the two `_key` comparisons became start_key and end_key, which leaves
  // b.age > 3.
  ASSERT_EQ(s.conditions.size(), 1u);  // kept, not dropped
  EXPECT_EQ(std::get<match_arm::Pattern>(a.arms[1]).query.start_hash, seahash("x"));
  // The query is held in a named variable because back refers into its arms; taking the reference
  // from a temporary would leave it dangling.
  AggregateUnionQuery back_q = multi(
      "SELECT x FROM MATCH SHORTEST (a:u)<-[p]-(b:u) WHERE a._key = '1' AND b._key = '2', places");
  const ShortestQuery& back = std::get<match_arm::Shortest>(back_q.arms[0]).query;
  EXPECT_TRUE(back.backward);  // the direction is read, not assumed

  // The wording here is specific to a shortest-path arm inside a comma list: a missing key is
  // reported as "end _key", while the standalone form says "end node _key condition". Path
  // predicates such as ALL(...) are not accepted in such an arm, though the standalone form takes
  // them.
  const struct {
    const char* sql;
    const char* message;
  } errors[] = {
      {"SELECT x FROM 5, places", "expected MATCH or collection name, got `Num(5.0)`"},
      {"SELECT x FROM places,", "expected MATCH or collection name, got `Eof`"},
      {"SELECT x FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = '1', places",
       "unexpected end of input, expected end _key"},
      {"SELECT x FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE b._key = '1', places",
       "unexpected end of input, expected start _key"},
      {"SELECT x FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key > '1', places",
       "expected =, got `Gt`"},
      {"SELECT x FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 5 AND b._key = '2', places",
       "invalid value: `_key` of a must be compared with a string, got 5.0"},
      {"SELECT x FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = '1' AND b._key = '2' AND "
       "ALL(n IN nodes(p) WHERE n.x = 1), places",
       "expected end of query, got `Kw(All)`"},
      {"SELECT x FROM a, b WHERE a.x = 1 OR a.y = 2",
       "invalid value: OR is not supported in a MATCH WHERE clause (conditions are joined with "
       "AND); write the alternatives as SELECT ... UNION SELECT ..."},
      {"SELECT x FROM a, b LIMIT 1 extra", "expected end of query, got `Ident(\"extra\")`"},
  };
  for (const auto& e : errors) EXPECT_EQ(match_error(e.sql), e.message) << e.sql;
}

TEST(MatchCommaFrom, CommaScanEndsAtUnionAndWith) {
  // A comma after the first FROM does not by itself make a comma-joined query. In the UNION it
  // belongs to the second select list `a.x, a.y`, and in the second query to the WITH list `u.age,
  // u.name`. Counting either as an arm separator would change the form.
  ParsedQuery u = parse(
      "SELECT a.x, a.y FROM MATCH (a:c) UNION SELECT a.x, a.y FROM MATCH (a:d)");
  EXPECT_EQ(u.form, ReadForm::MatchUnion);
  ASSERT_EQ(u.matches.size(), 2u);
  EXPECT_EQ(u.matches[1].returns.size(), 2u);
  ParsedQuery w = parse("SELECT p FROM MATCH (u:users) WITH u.age, u.name MATCH (p:posts)");
  EXPECT_EQ(w.form, ReadForm::Match);
  ASSERT_TRUE(w.matches[0].with_stages);
  EXPECT_EQ((*w.matches[0].with_stages)[0].items.size(), 2u);
}

// ---- MATCH SHORTEST -------------------------------------------------------------------

ShortestQuery shortest(std::string_view sql) {
  ParsedQuery q = parse(sql);
  EXPECT_EQ(q.form, ReadForm::MatchShortest) << sql;
  // As in the other helpers, a wrong form is reported without stopping, so a default value stands
  // in for a missing result.
  return q.shortest ? std::move(*q.shortest) : ShortestQuery{};
}

TEST(MatchShortest, Records) {
  ShortestQuery s = shortest(
      "SELECT a, b FROM MATCH SHORTEST (a:users)-[]->(b:users) WHERE a._key = 'u1' AND "
      "b._key = 'u2'");
  EXPECT_EQ(s.start_key, "users/u1");
  EXPECT_EQ(s.end_key, "users/u2");
  EXPECT_EQ(s.start_var, "a");
  EXPECT_EQ(s.end_var, "b");
  // Empty brackets leave the path variable unset and the edge type hash at 0, which means no type
  // was written.
  EXPECT_FALSE(s.path_var);
  EXPECT_TRUE(s.predicates.empty());
  EXPECT_EQ(s.edge_type_hash, 0u);
  EXPECT_EQ(s.min_hops, 1u);
  EXPECT_EQ(s.max_hops, kMaxHopDepth);  // unbounded unless a range is written
  EXPECT_FALSE(s.backward || s.undirected);
  EXPECT_EQ(s.items.size(), 2u);

  // Nodes without a collection keep their keys as written, with no prefix. The query also shows
  // that the word SHORTEST may be in lower case.
  ShortestQuery bare = shortest(
      "SELECT a FROM MATCH shortest (a)-[]->(b) WHERE a._key = 'u1' AND b._key = 'u2'");
  EXPECT_EQ(bare.start_key, "u1");
  EXPECT_EQ(bare.end_key, "u2");

  ShortestQuery full = shortest(
      "SELECT LENGTH(p) FROM MATCH SHORTEST (a:u)-[p:knows*2..4]-(b:u) WHERE a._key = 'u1' AND "
      "b.name = 'z' AND b._key = 'u2' AND ALL(n IN nodes(p) WHERE n.age > 18) AND "
      "NONE(n IN Nodes(p) WHERE n.banned = true) ORDER BY b.name DESC LIMIT 3");
  // The terms of WHERE are sorted by kind and not by position: both keys are taken out although
  // another term stands between them, b.name = 'z' stays as the one condition, and ALL and NONE
  // become predicates in written order.
  EXPECT_EQ(full.path_var, "p");
  EXPECT_EQ(full.edge_type_hash, seahash("knows"));
  EXPECT_EQ(full.min_hops, 2u);
  EXPECT_EQ(full.max_hops, 4u);
  EXPECT_TRUE(full.undirected);
  ASSERT_EQ(full.conditions.size(), 1u);
  EXPECT_EQ(full.conditions[0].field, "name");
  ASSERT_EQ(full.predicates.size(), 2u);
  EXPECT_EQ(full.predicates[0].quantifier, PathQuantifier::All);
  EXPECT_EQ(full.predicates[0].op, CmpOp::Gt);
  EXPECT_EQ(full.predicates[1].quantifier, PathQuantifier::None);
  EXPECT_EQ(full.predicates[1].value, JsonValue(true));
  EXPECT_EQ(full.order_key, "b.name");
  EXPECT_FALSE(full.ascending);
  EXPECT_EQ(full.limit, 3u);

  // The range has no lower bound, and the arrow head on the left sets backward just as it does in
  // a plain pattern.
  EXPECT_TRUE(shortest("SELECT a FROM MATCH SHORTEST (a)<-[:t*..2]-(b) WHERE a._key = 'x' AND "
                       "b._key = 'y'")
                  .backward);
  ShortestQuery typed = shortest(
      "SELECT a FROM MATCH SHORTEST (a)-[:knows]->(b) WHERE a._key = 'x' AND b._key = 'y'");
  EXPECT_FALSE(typed.path_var);
  EXPECT_EQ(typed.edge_type_hash, seahash("knows"));
}

TEST(MatchShortest, Errors) {
  const std::string head = "SELECT a FROM MATCH SHORTEST ";
  // The brackets are compulsory here, so `-->` is refused although a plain MATCH accepts it. Both
  // ends need a `_key` compared by equality with a non-empty string, and OFFSET is not part of
  // this form. The text is a std::string because most rows are built by appending to head.
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {head + "(a:u)=[]->(b:u) WHERE a._key = 'u1' AND b._key = 'u2'", "expected -, got `Eq`"},
      {head + "(a:u)-->(b:u) WHERE a._key = 'u1' AND b._key = 'u2'", "expected [, got `Arrow`"},
      {head + "(a)-[]->(b) WHERE a._key = 'u1'",
       "unexpected end of input, expected end node _key condition"},
      {head + "(a)-[]->(b) WHERE b._key = 'u1'",
       "unexpected end of input, expected start node _key condition"},
      {head + "(a)-[]->(b) WHERE a._key >= 'u1' AND b._key = 'u2'", "expected =, got `Gte`"},
      {head + "(a:users)-[]->(b) WHERE a._key = 5 AND b._key = 'u2'",
       "invalid value: `_key` of a must be compared with a string, got 5.0"},
      {head + "(a)-[]->(b) WHERE a._key = 'x' AND b._key = ''",
       "invalid value: `_key` of b must not be empty; compare it with the key of a stored node"},
      {head + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND ANY(n IN path(p) WHERE "
              "n.x = 1)",
       "expected nodes(path_var), got `path`"},
      {"SELECT p.name FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       "invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
       "relationships(p), not dotted field access"},
      {head + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' LIMIT 1 OFFSET 2",
       "expected end of query, got `Kw(Offset)`"},
      {head + "(a)-[]->(b) WHERE a._key = 'x' OR b._key = 'y'",
       "invalid value: OR is not supported in a MATCH WHERE clause (conditions are joined with "
       "AND); write the alternatives as SELECT ... UNION SELECT ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(match_error(c.sql), c.message) << c.sql;
}

}  // namespace
}  // namespace quvelon
