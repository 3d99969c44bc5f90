/*
 * Fixes the JSON text form of score expressions, metrics, steps and whole pipelines. Values are
 * written, compared with literal text, parsed and written again, so the bytes serve as the measure
 * of equality. every_step supplies one or more samples for each step kind, and the round-trip test
 * uses it both step by step and as one long pipeline. Other tests cover the looser forms that the
 * reader accepts but the writer does not produce, the exact error messages with their positions,
 * and the nesting limit that keeps recursive parsing bounded.
 */
#include "plan/plan_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quvelon {
namespace {

using namespace std::string_literals;

// The serializer writes into a string passed by reference, so each call here starts from a fresh
// one.
std::string write_step(const Step& s) {
  std::string out;
  serialize_step(out, s);
  return out;
}

std::string write_expr(const ScoreExpr& e) {
  std::string out;
  serialize_score_expr(out, e);
  return out;
}

// Returns the message of a JsonError, or "(no error)" when the read succeeds, so success and
// failure can be checked by the same comparison. Other exceptions pass through and fail the test.
std::string read_error(auto&& read) {
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ScoreExprJsonTest, WritesTheDocumentedForm) {
  using namespace score;
  // Operands are written in order, left first, so the tree shape can be read straight from the
  // nested arrays.
  ScoreExpr e = Add{Mul{Bm25{"body", "graph"}, Lit{2.0}}, Lit{1.0}};
  EXPECT_EQ(write_expr(e),
            R"({"Add":[{"Mul":[{"Bm25":{"field":"body","query":"graph"}},{"Lit":2.0}]},{"Lit":1.0}]})");
  EXPECT_EQ(write_expr(Neg{Field{"a.b"}}), R"({"Neg":{"Field":"a.b"}})");
  // The float 0.1f is written as 0.1, not as the longer digits it would show after widening to
  // double.
  EXPECT_EQ(write_expr(VectorL2{"emb", {0.1f, 1.0f}}),
            R"({"VectorL2":{"field":"emb","query":[0.1,1.0]}})");
  // JSON has no NaN, so null takes its place. The reader refuses null for a number, which means
  // such an expression cannot be read back.
  EXPECT_EQ(write_expr(Lit{std::nan("")}), R"({"Lit":null})");
}

TEST(ScoreExprJsonTest, EveryVariantRoundTrips) {
  using namespace score;
  // The samples include awkward values: an inner quote, an empty vector, a tiny float and one at
  // the top of the float range, and operators nested inside others.
  const std::vector<ScoreExpr> exprs = {
      Lit{-0.5},
      Field{"price"},
      Bm25{"body", "graph \"db\""},
      Bm25Norm{"body", "graph", 0.0},
      SearchScore{"fuzzy"},
      VectorCosine{"emb", {1, -2.5f}},
      VectorL2{"emb", {}},
      VectorDot{"emb", {3}},
      VectorL1{"emb", {1e-7f, 3.4028235e38f}},
      StDistance{"geo", 51.5, -0.12},
      Sub{Lit{1}, Div{Field{"x"}, Lit{3}}},
      Neg{Mul{Lit{2}, SearchScore{"q"}}},
  };
  for (const ScoreExpr& e : exprs) {
    const std::string text = write_expr(e);
    // Comparing the text written before and after parsing needs no equality operator on
    // expressions, and also catches a number that changes its digits.
    EXPECT_EQ(write_expr(parse_score_expr(text)), text);
  }
}

TEST(ScoreExprJsonTest, AcceptsArrayFormsReorderedMembersAndWhitespace) {
  // The array form gives members by position, in the order in which the object form is written.
  EXPECT_EQ(write_expr(parse_score_expr(R"({"Bm25":["body","graph"]})")),
            R"({"Bm25":{"field":"body","query":"graph"}})");
  // Named members may come in another order, and the unknown "x" is skipped together with its
  // nested value.
  EXPECT_EQ(write_expr(parse_score_expr(R"({"Bm25":{"query":"graph","x":[[{}]],"field":"body"}})")),
            R"({"Bm25":{"field":"body","query":"graph"}})");
  // The integer 3 is accepted for a floating-point member and comes back as 3.0.
  EXPECT_EQ(write_expr(parse_score_expr(" {\n \"Lit\" : 3 } \n")), R"({"Lit":3.0})");
}

TEST(ScoreExprJsonTest, ReaderErrors) {
  // The accepted names are listed in the message itself, so adding or reordering a variant means
  // changing this text.
  const std::string names =
      "one of `Lit`, `Field`, `Bm25`, `Bm25Norm`, `SearchScore`, `VectorCosine`, `VectorL2`, "
      "`VectorDot`, `VectorL1`, `StDistance`, `Add`, `Sub`, `Mul`, `Div`, `Neg`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Three shapes of variant have different errors when their data is missing: tuple, newtype and
  // struct. Positions count from 1, so "Add" with its quotes ends at column 5; empty input is
  // reported at column 0.
  const std::vector<Case> cases = {
      {R"("Add")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
      {R"("Lit")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("Bm25")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"("add")", "unknown variant `add`, expected " + names + " at line 1 column 5"},
      {R"({"Add":[{"Lit":1.0}]})",
       "invalid length 1, expected tuple variant ScoreExpr::Add with 2 elements at line 1 column 19"},
      {R"({"Add":[{"Lit":1},{"Lit":2},{"Lit":3}]})", "trailing characters at line 1 column 29"},
      {R"({"Add":{"Lit":1}})", "invalid type: map, expected tuple variant ScoreExpr::Add at line 1 column 8"},
      {R"({"Bm25":{"field":"body"}})", "missing field `query` at line 1 column 24"},
      {R"({"Bm25":{"field":"a","field":"b","query":"q"}})", "duplicate field `field` at line 1 column 28"},
      {R"({"Bm25":["body"]})", "invalid length 1, expected struct variant ScoreExpr::Bm25 with 2 elements at line 1 column 15"},
      {R"({"SearchScore":[]})", "invalid length 0, expected struct variant ScoreExpr::SearchScore with 1 element at line 1 column 16"},
      {R"({"Lit":1.0,"Field":"x"})", "expected value at line 1 column 11"},
      {R"({"Lit":null})", "invalid type: null, expected f64 at line 1 column 11"},
      {R"({"VectorL2":{"field":"e","query":[1,null]}})", "invalid type: null, expected f32 at line 1 column 40"},
      {"7", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error([&] { parse_score_expr(c.text); }), c.error) << c.text;
  }
}

TEST(MetricJsonTest, NamesAndTheNullObjectForm) {
  // A metric may be a bare name or an object whose single member is null. Names are
  // case-sensitive.
  EXPECT_EQ(parse_metric(R"("L2")"), Metric::L2);
  EXPECT_EQ(parse_metric(R"({"L1":null})"), Metric::L1);
  EXPECT_EQ(parse_metric(R"( { "Dot" : null } )"), Metric::Dot);
  const std::string names = "one of `Cosine`, `L2`, `Dot`, `L1`";
  EXPECT_EQ(read_error([] { parse_metric(R"("cosine")"); }),
            "unknown variant `cosine`, expected " + names + " at line 1 column 8");
  EXPECT_EQ(read_error([] { parse_metric(R"("COSINE")"); }),
            "unknown variant `COSINE`, expected " + names + " at line 1 column 8");
  EXPECT_EQ(read_error([] { parse_metric(R"({"L1":0})"); }),
            "invalid type: integer `0`, expected unit at line 1 column 7");
  // The object may hold one member only; the error sits on the comma after the first, at column
  // 11.
  EXPECT_EQ(read_error([] { parse_metric(R"({"L1":null,"L2":null})"); }),
            "expected value at line 1 column 11");
  EXPECT_EQ(read_error([] { parse_metric("1"); }), "expected value at line 1 column 1");
}

// One step of every variant, in variant order, with the text each is written as.
std::vector<std::pair<Step, std::string>> every_step() {
  using namespace step;
  std::vector<std::pair<Step, std::string>> out;
  // Takes both arguments by value and moves them into the list, so the calls below can build steps
  // in place.
  auto add = [&](Step s, std::string text) { out.emplace_back(std::move(s), std::move(text)); };
  // The largest 64-bit value; a detour through double would round it and change the digits.
  add(One{18446744073709551615ull}, R"({"One":18446744073709551615})");
  add(Many{{1, 2}}, R"({"Many":[1,2]})");
  add(Collection{7}, R"({"Collection":7})");
  add(All{}, R"("All")");
  add(Forward{9}, R"({"Forward":9})");
  add(Backward{10}, R"({"Backward":10})");
  // The largest 32-bit value. One more, 4294967296, is refused in the reader error cases.
  add(Hops{4294967295u}, R"({"Hops":4294967295})");
  add(HopsTyped{5, 2, 3}, R"({"HopsTyped":{"type_hash":5,"min_depth":2,"max_depth":3}})");
  add(Leaves{}, R"("Leaves")");
  add(Roots{}, R"("Roots")");
  add(WhereEq{"_collection", JsonValue("cls")}, R"({"WhereEq":["_collection","cls"]})");
  // Object members are written in key order, so b given first still comes out after a.
  add(WhereNeq{"n", JsonValue::object({{"b", -1}, {"a", 1.5}})},
      R"({"WhereNeq":["n",{"a":1.5,"b":-1}]})");
  add(WhereGt{"x", 3.0}, R"({"WhereGt":["x",3.0]})");
  add(WhereLt{"x", -0.25}, R"({"WhereLt":["x",-0.25]})");
  add(WhereGte{"x", 1e300}, R"({"WhereGte":["x",1e+300]})");
  add(WhereLte{"x", 0.1}, R"({"WhereLte":["x",0.1]})");
  add(WhereBetween{"x", 1, 2}, R"({"WhereBetween":["x",1.0,2.0]})");
  add(WhereIn{"x", {JsonValue(1), JsonValue("a"), JsonValue(nullptr)}},
      R"({"WhereIn":["x",[1,"a",null]]})");
  add(ArrayContains{"tags", {}}, R"({"ArrayContains":["tags",[]]})");
  // The pattern holds a real tab and a real quote, and both have to be escaped in the text. The
  // flag follows as the third element.
  add(Like{"name", "AB%\t\"", true}, R"({"Like":["name","AB%\t\"",true]})");
  add(StDWithin{51.5, -0.1, 1000}, R"({"StDWithin":[51.5,-0.1,1000.0]})");
  add(StContainsPoint{1, 2}, R"({"StContainsPoint":[1.0,2.0]})");
  add(StWithin{{{0, 0}, {0, 1}, {1, 1}}}, R"({"StWithin":[[0.0,0.0],[0.0,1.0],[1.0,1.0]]})");
  add(StContains{{{0, 0}}}, R"({"StContains":[[0.0,0.0]]})");
  add(StIntersects{{}}, R"({"StIntersects":[]})");
  add(StDistance{"geo", 1, 2, 3}, R"({"StDistance":["geo",1.0,2.0,3.0]})");
  add(StLength{"geo", 5}, R"({"StLength":["geo",5.0]})");
  add(StPerimeter{"geo", 6}, R"({"StPerimeter":["geo",6.0]})");
  add(StArea{"geo", 7}, R"({"StArea":["geo",7.0]})");
  add(VectorNear{"emb", {0.5f, -1}, 10}, R"({"VectorNear":{"field":"emb","query":[0.5,-1.0],"k":10}})");
  // The optional fourth member is written as "param" when set. The sample before it leaves it
  // unset, and the name is then omitted altogether.
  add(VectorNear{"emb", {2}, 3, 4}, R"({"VectorNear":{"field":"emb","query":[2.0],"k":3,"param":4}})");
  // Here an unset value is written as null instead, because dropping an array element would change
  // the length.
  add(SearchFilter{"grph", std::nullopt}, R"({"SearchFilter":["grph",null]})");
  add(SearchFilter{"grph", 2u}, R"({"SearchFilter":["grph",2]})");
  add(Bm25Filter{"body", "graph", 0.5}, R"({"Bm25Filter":["body","graph",0.5]})");
  add(ScoreProject{{{score::Bm25{"body", "g"}, "s"}, {score::Lit{1}, "one"}}},
      R"({"ScoreProject":[[{"Bm25":{"field":"body","query":"g"}},"s"],[{"Lit":1.0},"one"]]})");
  add(WhereIsNull{"x", true}, R"({"WhereIsNull":["x",true]})");
  // The inner WhereNot is wrapped in Step explicitly; a bare one in the braces could be taken as a
  // copy of the same type, giving one level instead of two.
  add(WhereNot{Step(WhereNot{WhereEq{"a", JsonValue(true)}})},
      R"({"WhereNot":{"WhereNot":{"WhereEq":["a",true]}}})");
  // The empty middle branch has to survive as [], not vanish.
  add(WhereOr{{{WhereGt{"a", 1}}, {}, {WhereLt{"b", 2}, Roots{}}}},
      R"({"WhereOr":[[{"WhereGt":["a",1.0]}],[],[{"WhereLt":["b",2.0]},"Roots"]]})");
  add(Intersect{{All{}, Take{1}}}, R"({"Intersect":["All",{"Take":1}]})");
  add(Union{{Collection{3}}}, R"({"Union":[{"Collection":3}]})");
  add(Subtract{{}}, R"({"Subtract":[]})");
  add(GroupBy{{"city", "__AGG__count__*"}}, R"({"GroupBy":["city","__AGG__count__*"]})");
  add(Having{{WhereGt{"__AGG__count__*", 2}}}, R"({"Having":[{"WhereGt":["__AGG__count__*",2.0]}]})");
  add(Distinct{}, R"("Distinct")");
  add(Sort{{{"a", true}, {"b", false}}}, R"({"Sort":[["a",true],["b",false]]})");
  add(SortByVector{"emb", {1}, Metric::L1}, R"({"SortByVector":{"field":"emb","query":[1.0],"metric":"L1"}})");
  // The expression is nested as an ordinary value, in the same form that serialize_score_expr
  // gives alone.
  add(SortByExpr{score::Neg{score::Field{"p"}}, false},
      R"({"SortByExpr":{"expr":{"Neg":{"Field":"p"}},"ascending":false}})");
  add(Skip{0}, R"({"Skip":0})");
  add(Take{46}, R"({"Take":46})");
  // Selected names are plain strings to the writer and reader: "__CASE__{}" lacks the members of a
  // case but passes unchanged.
  add(Select{{"_key", "__CASE__{}"}}, R"({"Select":["_key","__CASE__{}"]})");
  return out;
}

TEST(StepJsonTest, EveryVariantWritesReadsAndWritesTheSameBytes) {
  const auto steps = every_step();
  // One flag per step kind, indexed by the kind's numeric value.
  std::vector<bool> seen(kStepKindCount);
  Pipeline all;
  for (const auto& [step, text] : steps) {
    seen[static_cast<size_t>(step.kind())] = true;
    EXPECT_EQ(write_step(step), text);
    Step back = parse_step(text);
    // Checked apart from the text, so that a step read as the wrong kind is reported as such.
    EXPECT_EQ(back.kind(), step.kind()) << text;
    EXPECT_EQ(write_step(back), text);
    all.push_back(step);
  }
  // A kind added to the enum without a sample in every_step fails here by name.
  for (int k = 0; k < kStepKindCount; ++k) {
    EXPECT_TRUE(seen[k]) << "no case for " << step_kind_name(static_cast<StepKind>(k));
  }
  // The whole list as one pipeline, then the same text pretty-printed.
  std::string text;
  serialize_pipeline(text, all);
  std::string again;
  serialize_pipeline(again, parse_pipeline(text));
  EXPECT_EQ(again, text);
  std::string pretty;
  // Tracks whether the scan is inside a string, since blanks may be added between tokens but not
  // within a string's contents.
  bool in_string = false, escaped = false;
  for (char c : text) {
    pretty += c;
    if (in_string) {
      // The character after a backslash is taken literally. In the written pattern AB%\t\" the
      // quote after the second backslash therefore does not end the string; the next one does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{' || c == ':') {
      // Newline, spaces and tab go after each opening bracket, comma and colon found outside
      // strings.
      pretty += "\n  \t";
    }
  }
  // Serializing appends to its output, so the earlier result has to be cleared before the string
  // is used again.
  again.clear();
  serialize_pipeline(again, parse_pipeline(" \r\n" + pretty + "\n"));
  EXPECT_EQ(again, text);
}

TEST(StepJsonTest, AlternativeForms) {
  struct Case {
    std::string text;
    std::string as;
  };
  // Each text is parsed and must be written back in the one canonical form. A VectorNear param of
  // null counts as unset and disappears, whereas 0 is a set value and is kept; 1.0E2 comes back as
  // 100.0.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {R"([{"All":null}])", R"(["All"])"},
      {R"([{"HopsTyped":[5,2,3]}])", R"([{"HopsTyped":{"type_hash":5,"min_depth":2,"max_depth":3}}])"},
      {R"([{"HopsTyped":{"max_depth":3,"extra":{"deep":[[[]]]},"type_hash":5,"min_depth":2}}])",
       R"([{"HopsTyped":{"type_hash":5,"min_depth":2,"max_depth":3}}])"},
      {R"([{"WhereGt":["x",3]}])", R"([{"WhereGt":["x",3.0]}])"},
      {R"([{"SortByVector":{"field":"e","query":[1],"metric":{"Cosine":null}}}])",
       R"([{"SortByVector":{"field":"e","query":[1.0],"metric":"Cosine"}}])"},
      {R"([{"WhereEq":["n",1.0E2]}])", R"([{"WhereEq":["n",100.0]}])"},
      // A VectorNear step written before it kept its parameter's place, and its array form.
      {R"([{"VectorNear":["e",[1],2]}])", R"([{"VectorNear":{"field":"e","query":[1.0],"k":2}}])"},
      {R"([{"VectorNear":["e",[1],2,0]}])",
       R"([{"VectorNear":{"field":"e","query":[1.0],"k":2,"param":0}}])"},
      {R"([{"VectorNear":{"param":null,"k":2,"query":[1],"field":"e"}}])",
       R"([{"VectorNear":{"field":"e","query":[1.0],"k":2}}])"},
  };
  for (const Case& c : cases) {
    std::string out;
    serialize_pipeline(out, parse_pipeline(c.text));
    EXPECT_EQ(out, c.as) << c.text;
  }
}

TEST(StepJsonTest, ReaderErrors) {
  std::string names;
  for (int k = 0; k < kStepKindCount; ++k) {
    // Builds "one of `One`, `Many`, ..." from the kind names in enum order, so the expected
    // message follows the enum by itself.
    names += (k == 0 ? "one of `" : ", `");
    names += step_kind_name(static_cast<StepKind>(k));
    names += '`';
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // wrong arity
      {R"([{"WhereGt":["x"]}])",
       "invalid length 1, expected tuple variant Step::WhereGt with 2 elements at line 1 column 16"},
      {R"([{"WhereGt":["x",1,2]}])", "trailing characters at line 1 column 20"},
      {R"([{"WhereGt":["x",1,]}])", "trailing comma at line 1 column 20"},
      {R"([{"HopsTyped":[1,2]}])",
       "invalid length 2, expected struct variant Step::HopsTyped with 3 elements at line 1 column 18"},
      {R"([{"Sort":[["a"]]}])", "invalid length 1, expected a tuple of size 2 at line 1 column 14"},
      {R"([{"StWithin":[[1]]}])", "invalid length 1, expected an array of length 2 at line 1 column 16"},
      {R"([{"Sort":["a"]}])", "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 13"},
      {R"([{"StWithin":[1]}])", "invalid type: integer `1`, expected an array of length 2 at line 1 column 15"},
      {R"([{"ScoreProject":[[{"Lit":1}]]}])",
       "invalid length 1, expected a tuple of size 2 at line 1 column 28"},
      {R"([{"ScoreProject":[{"Lit":1}]}])",
       "invalid type: map, expected a tuple of size 2 at line 1 column 19"},
      // wrong type
      {R"([{"WhereGt":"x"}])",
       "invalid type: string \"x\", expected tuple variant Step::WhereGt at line 1 column 15"},
      {R"([{"WhereGt":[1,2]}])", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"([{"Like":["a","b",1]}])", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"([{"Take":3.5}])", "invalid type: floating point `3.5`, expected u64 at line 1 column 12"},
      {R"([{"Take":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"([{"Hops":4294967296}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"([{"VectorNear":{"field":"e","query":[],"k":1.5}}])",
       "invalid type: floating point `1.5`, expected usize at line 1 column 46"},
      {R"([{"VectorNear":{"field":"e","query":[],"k":1,"param":-1}}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 55"},
      {R"([{"WhereGt":["x",null]}])", "invalid type: null, expected f64 at line 1 column 21"},
      {R"([{"Many":{}}])", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"([{"All":0}])", "invalid type: integer `0`, expected unit at line 1 column 9"},
      // unknown variant, case-sensitive
      {R"(["one"])", "unknown variant `one`, expected " + names + " at line 1 column 6"},
      {R"([{"take":1}])", "unknown variant `take`, expected " + names + " at line 1 column 8"},
      // unit given for a variant with data
      {R"(["Take"])", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"(["WhereEq"])", "invalid type: unit variant, expected tuple variant at line 1 column 10"},
      {R"(["SortByExpr"])", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      // object form of a record
      {R"([{"HopsTyped":{"type_hash":1,"max_depth":2}}])", "missing field `min_depth` at line 1 column 43"},
      {R"([{"HopsTyped":{"type_hash":1,"type_hash":1}}])", "duplicate field `type_hash` at line 1 column 40"},
      {R"([{"Take":1,"Skip":1}])", "expected value at line 1 column 11"},
      {R"([{}])", "expected value at line 1 column 3"},
      {R"([{1:2}])", "key must be a string at line 1 column 3"},
      {R"([{"Take":1)", "EOF while parsing an object at line 1 column 10"},
      {R"([{"Take" 1}])", "expected `:` at line 1 column 10"},
      {R"([7])", "expected value at line 1 column 2"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\n  {\"Take\": \"1\"}]", "invalid type: string \"1\", expected u64 at line 2 column 14"},
  };
  // The input is printed on failure, because many rows share similar messages.
  for (const Case& c : cases) {
    EXPECT_EQ(read_error([&] { parse_pipeline(c.text); }), c.error) << c.text;
  }
}

TEST(StepJsonTest, DeepNestingIsAnErrorNotACrash) {
  // Far beyond any stack: every level opens an object, so the reader's limit stops it.
  constexpr int kDeep = 200000;
  std::string not_text = "[";
  // Each level is an object whose only member opens the next one, so depth grows by one per pass.
  for (int i = 0; i < kDeep; ++i) not_text += R"({"WhereNot":)";
  not_text += R"("All")";
  for (int i = 0; i < kDeep; ++i) not_text += "}";
  not_text += "]";
  // Only the core of the message is matched, leaving the position where the limit strikes out of
  // the check.
  EXPECT_NE(read_error([&] { parse_pipeline(not_text); }).find("recursion limit exceeded"),
            std::string::npos);

  std::string or_text = "[";
  // Never closed: the limit must be hit long before the end of the text, or the error would be
  // about the end of input instead. Each pass opens an object and two arrays.
  for (int i = 0; i < kDeep; ++i) or_text += R"({"WhereOr":[[)";
  EXPECT_NE(read_error([&] { parse_pipeline(or_text); }).find("recursion limit exceeded"),
            std::string::npos);

  std::string neg_text;
  // Score expressions have their own entry point, so the limit is checked there as well.
  for (int i = 0; i < kDeep; ++i) neg_text += R"({"Neg":)";
  EXPECT_NE(read_error([&] { parse_score_expr(neg_text); }).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(StepJsonTest, NestingLimitSitsAtTheDocumentedDepth) {
  // A left-grouped sum of n terms in a SortByExpr step: list, step object, member object,
  // then per Add an object and an array.
  auto sort_by_sum = [](int adds) {
    std::string e = R"({"Lit":1.0})";
    // The previous sum becomes the left operand, so each pass puts the whole expression two levels
    // deeper, while the right operand stays flat.
    for (int i = 0; i < adds; ++i) e = R"({"Add":[)" + e + R"(,{"Lit":1.0}]})";
    return R"([{"SortByExpr":{"expr":)" + e + R"(,"ascending":true}}])";
  };
  // With 61 terms added, the depth is 3 outer levels + 61 * 2 + 1 for the innermost Lit object =
  // 126, which is accepted. One more Add makes 128, which is refused.
  EXPECT_EQ(read_error([&] { parse_pipeline(sort_by_sum(61)); }), "(no error)");
  EXPECT_NE(read_error([&] { parse_pipeline(sort_by_sum(62)); }).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(StepJsonTest, NonFiniteNumbersAreWrittenAsNullAndRefusedOnRead) {
  // The writer does not reject infinity, so the failure shows up only when the text is read back.
  const std::string text = write_step(step::WhereGt{"x", std::numeric_limits<double>::infinity()});
  EXPECT_EQ(text, R"({"WhereGt":["x",null]})");
  // Column 20 is the last letter of null, the point where the value has been read and found to be
  // of the wrong type.
  EXPECT_EQ(read_error([&] { parse_step(text); }), "invalid type: null, expected f64 at line 1 column 20");
}

TEST(StepTest, CopyIsDeep) {
  Step a = step::WhereNot{step::WhereEq{"a", JsonValue(1)}};
  // The inner step is held through a pointer-like member, so a shallow copy would leave a and b
  // sharing one WhereEq.
  Step b = a;
  // Changes the nested step through b; a must still hold its own "a" afterwards.
  std::get<step::WhereEq>(*std::get<step::WhereNot>(b).inner).field = "b";
  EXPECT_EQ(std::get<step::WhereEq>(*std::get<step::WhereNot>(a).inner).field, "a");
}

}  // namespace
}  // namespace quvelon
