/*
 * Covers CASE expressions from comparison to text and back. A table fixes what each operator does
 * for pairs of JSON values; the same comparison, with ilike_match passed in for the text pattern
 * operator, then decides which branch of a PlainCase a row takes. The case is also written to a
 * projection key and read from it, so evaluation is tested on a case that has made that round
 * trip. Reader errors are compared as whole messages, including line and column.
 */
#include "plan/case_cond.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/plan_json.h"
#include "text_index/like.h"

namespace quvelon {
namespace {

// Only JsonError is turned into text; another exception type escapes and fails the test. A read
// that succeeds gives "(no error)", which cannot be mistaken for an expected message.
std::string error_of(auto&& read) {
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(no error)";
}

// Each row names an operator, two operands and whether the comparison holds. The outcome depends
// on the pair of kinds first: two numbers, two texts, or anything else, where only Eq and Neq can
// hold.
TEST(CmpOpTest, ComparisonTable) {
  // one and one_f differ in JSON form but not in value, which is what the numeric rows rely on.
  const JsonValue one(1), one_f(1.0), two(2.5), a("a"), ab("ab"), b("b"), null_v, t(true);
  struct Case {
    CmpOp op;
    JsonValue left, right;
    bool holds;
  };
  const std::vector<Case> cases = {
      // numbers compare as doubles across integer and float forms
      {CmpOp::Eq, one, one_f, true},   {CmpOp::Neq, one, one_f, false},
      {CmpOp::Lt, one, two, true},     {CmpOp::Gt, one, two, false},
      {CmpOp::Lte, one, one_f, true},  {CmpOp::Gte, JsonValue(-3), one, false},
      {CmpOp::ILike, one, one, false},
      // texts bytewise, a proper prefix first
      {CmpOp::Lt, a, ab, true},        {CmpOp::Gt, b, ab, true},
      {CmpOp::Lte, ab, ab, true},      {CmpOp::Gte, a, b, false},
      {CmpOp::Lt, JsonValue("z"), JsonValue("\xc3\xa9"), true},  // bytes are unsigned
      {CmpOp::ILike, JsonValue("Hello World"), JsonValue("hello%"), true},
      {CmpOp::ILike, JsonValue("Hello"), JsonValue("x%"), false},
      // any other pair: JSON equality only
      {CmpOp::Eq, null_v, null_v, true},  {CmpOp::Neq, null_v, null_v, false},
      {CmpOp::Eq, one, JsonValue("1"), false}, {CmpOp::Neq, one, JsonValue("1"), true},
      {CmpOp::Lt, one, JsonValue("1"), false}, {CmpOp::Gt, JsonValue("1"), one, false},
      {CmpOp::Lte, null_v, null_v, false}, {CmpOp::Gte, t, t, false},
      {CmpOp::ILike, JsonValue("1"), one, false},
      {CmpOp::Gt, null_v, JsonValue(0), false}, {CmpOp::Neq, null_v, JsonValue(1), true},
  };
  for (const Case& c : cases) {
    // The operands are printed on failure because the loop would otherwise not show which row
    // broke.
    EXPECT_EQ(cmp_op_matches(c.op, c.left, c.right, &ilike_match), c.holds)
        << cmp_op_name(c.op) << " " << c.left.dump() << " " << c.right.dump();
  }
}

// The stricter bound has to come first. With 10 ahead of 30, a row holding 31 would stop at "some
// protein" and never reach the higher label.
PlainCase protein_case() {
  PlainCase c;
  c.branches.push_back({CaseCond{"", "d.protein_g", CmpOp::Gte, JsonValue(30)},
                        JsonValue("high protein")});
  c.branches.push_back({CaseCond{"", "d.protein_g", CmpOp::Gte, JsonValue(10)},
                        JsonValue("some protein")});
  c.else_val = JsonValue("light");
  return c;
}

TEST(PlainCaseTest, WritesTheProjectionKey) {
  // Compared byte for byte: members keep a fixed order and no spaces are written, and the empty
  // var is written too.
  EXPECT_EQ(case_projection_key(protein_case()),
            R"(__CASE__{"branches":[[{"var":"","field":"d.protein_g","op":"Gte","val":30},)"
            R"("high protein"],[{"var":"","field":"d.protein_g","op":"Gte","val":10},)"
            R"("some protein"]],"else_val":"light"})");
  // Leaves else_val unset, which is written as null rather than left out.
  PlainCase no_else;
  no_else.branches.push_back({CaseCond{"", "x", CmpOp::Eq, JsonValue()}, JsonValue(1)});
  std::string text;
  serialize_plain_case(text, no_else);
  EXPECT_EQ(text, R"({"branches":[[{"var":"","field":"x","op":"Eq","val":null},1]],"else_val":null})");
}

TEST(PlainCaseTest, EvaluatesFirstHoldingBranchPerRow) {
  // Goes through the key on purpose, so the rows below also test that reading restores branches,
  // operators and values.
  const auto c = read_case_projection_key(case_projection_key(protein_case()));
  ASSERT_TRUE(c.has_value());
  auto eval = [&](const char* row) { return eval_plain_case(*c, json::parse(row), &ilike_match).dump(); };
  EXPECT_EQ(eval(R"({"d.protein_g":31})"), R"("high protein")");  // both hold: first wins
  EXPECT_EQ(eval(R"({"d.protein_g":12.5})"), R"("some protein")");
  // A text against the number 30 has no order, so both Gte conditions fail and the else value is
  // used.
  EXPECT_EQ(eval(R"({"d.protein_g":"40"})"), R"("light")");
  EXPECT_EQ(eval(R"({"d":{"protein_g":40}})"), R"("light")");  // the name is not a path
  // A row that is not an object has no fields to find and also ends at the else value.
  EXPECT_EQ(eval(R"([1])"), R"("light")");

  // A missing field compares as null.
  PlainCase nulls;
  nulls.branches.push_back({CaseCond{"", "x", CmpOp::Gt, JsonValue(0)}, JsonValue("gt")});
  nulls.branches.push_back({CaseCond{"", "x", CmpOp::Eq, JsonValue()}, JsonValue("null")});
  // null > 0 does not hold, so the first branch is passed over; the second compares null with null
  // and wins.
  EXPECT_EQ(eval_plain_case(nulls, json::parse("{}"), &ilike_match).dump(), R"("null")");
  EXPECT_EQ(eval_plain_case(nulls, json::parse(R"({"x":1})"), &ilike_match).dump(), R"("gt")");
  // Neither -1 > 0 nor -1 = null holds, and with no else value set the result is null.
  EXPECT_EQ(eval_plain_case(nulls, json::parse(R"({"x":-1})"), &ilike_match).dump(), "null");
}

TEST(PlainCaseTest, ReaderFormsAndErrors) {
  // Keys in any order, unknown keys skipped, the array form of both records, the object
  // form of the operator.
  const PlainCase c = parse_plain_case(
      R"({"else_val":0,"junk":[{}],"branches":[[["","n",{"Lt":null},5],"small"]]})");
  // The operand 5 is in last place in the array form, after var, field and operator.
  ASSERT_EQ(c.branches.size(), 1u);
  EXPECT_EQ(c.branches[0].cond.op, CmpOp::Lt);
  EXPECT_EQ(c.branches[0].then.dump(), R"("small")");
  EXPECT_EQ(c.else_val.dump(), "0");
  EXPECT_EQ(parse_cmp_op(R"({"ILike":null})"), CmpOp::ILike);

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read. In the duplicate case, column 25 is
  // the closing quote of the second "branches".
  const std::vector<Case> cases = {
      {R"({"branches":[]})", "missing field `else_val` at line 1 column 15"},
      {R"({"branches":[],"branches":[],"else_val":1})", "duplicate field `branches` at line 1 column 25"},
      {R"([[]])", "invalid length 1, expected struct PlainCase with 2 elements at line 1 column 3"},
      {R"({"branches":[[["","n","Lt"],1]],"else_val":1})",
       "invalid length 3, expected struct CaseCond with 4 elements at line 1 column 26"},
      {R"({"branches":[[{"var":"","field":"n","op":"Lt","val":1}]],"else_val":1})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 54"},
      {R"({"branches":[1],"else_val":1})",
       "invalid type: integer `1`, expected a tuple of size 2 at line 1 column 14"},
      {R"({"branches":[[["","n","lt",1],1]],"else_val":1})",
       "unknown variant `lt`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, `ILike` at line 1 column 26"},
      {R"("x")", "invalid type: string \"x\", expected struct PlainCase at line 1 column 3"},
  };
  for (const Case& k : cases) {
    // The lambda delays the parse until error_of has entered its try block.
    EXPECT_EQ(error_of([&] { parse_plain_case(k.text); }), k.error) << k.text;
  }
  // An unreadable CASE key yields nothing, and never throws.
  EXPECT_FALSE(read_case_projection_key(R"(__CASE__{"branches":)"));
  // Unlike the strict reader, this one reports failure through an empty optional.
  EXPECT_FALSE(read_case_projection_key(R"(__CASE__[] x)"));
  EXPECT_FALSE(read_case_projection_key(R"(name)"));
  // Blanks around the JSON text are accepted, and a case with no branches is still a valid case.
  EXPECT_TRUE(read_case_projection_key(R"(__CASE__ {"branches":[],"else_val":null} )"));
}

}  // namespace
}  // namespace quvelon
