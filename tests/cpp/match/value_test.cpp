#include "match/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

namespace quvelon {
namespace {

using matchtest::J;
using matchtest::row;

constexpr CmpOp kOps[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt,
                          CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};

// The outcome of every operator on one pair, as seven letters T/F in the order
// Eq Neq Lt Gt Lte Gte ILike.
std::string outcomes(const JsonValue& left, const JsonValue& right) {
  std::string s;
  for (CmpOp op : kOps) s += cmp_op_test(op, left, right) ? 'T' : 'F';
  return s;
}

TEST(MatchCmpOpTest, KindsNeverConvert) {
  struct Case { const char* left; const char* right; const char* want; };
  const Case cases[] = {
      // numbers of every stored form compare as doubles
      {"30", "30", "TFFFTTF"},
      {"30.0", "30", "TFFFTTF"},
      {"3e1", "30", "TFFFTTF"},
      {"-2", "1.5", "FTTFTFF"},
      {"18446744073709551615", "1.8446744073709552e19", "TFFFTTF"},
      // text: bytes, a prefix first; uppercase bytes before lowercase
      {R"("a")", R"("b")", "FTTFTFF"},
      {R"("Zed")", R"("b")", "FTTFTFF"},
      {R"("")", R"("b")", "FTTFTFF"},
      {R"("ba")", R"("b")", "FTFTFTT"},  // ILike: the pattern occurs in the text
      {R"("b")", R"("b")", "TFFFTTT"},
      // null equals only null; one null side makes only Neq true
      {"null", "null", "TFFFFFF"},
      {"null", "30", "FTFFFFF"},
      {"30", "null", "FTFFFFF"},
      {"[1]", "null", "FTFFFFF"},
      // booleans: equality only
      {"true", "true", "TFFFFFF"},
      {"true", "false", "FTFFFFF"},
      // mixed kinds are neither equal nor unequal
      {R"("30")", "30", "FFFFFFF"},
      {"30", R"("30")", "FFFFFFF"},
      {"true", "1", "FFFFFFF"},
      {R"(["x"])", R"("x")", "FFFFFFF"},
      {"[1]", "[1]", "FFFFFFF"},
      {R"({"a":1})", R"({"a":1})", "FFFFFFF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcomes(J(c.left), J(c.right)), c.want) << c.left << " vs " << c.right;
}

TEST(MatchCmpOpTest, ILikeMatchesStoredTextCaseInsensitively) {
  EXPECT_TRUE(cmp_op_test(CmpOp::ILike, J(R"("Grand Canyon")"), J(R"("%CANYON%")")));
  EXPECT_TRUE(cmp_op_test(CmpOp::ILike, J(R"("ÉCOLE")"), J(R"("%école%")")));
  EXPECT_FALSE(cmp_op_test(CmpOp::ILike, J(R"("Grand")"), J(R"("%canyon%")")));
  // the stored value is the text, the operand the pattern
  EXPECT_FALSE(cmp_op_test(CmpOp::ILike, J(R"("a")"), J(R"("%ab%")")));
  EXPECT_FALSE(cmp_op_test(CmpOp::ILike, J("12"), J(R"("%1%")")));
}

TEST(MatchCmpOpTest, NaNFollowsIeeeOperators) {
  JsonValue nan(std::nan(""));
  EXPECT_EQ(outcomes(nan, J("1")), "FTFFFFF");
}

FieldCond cond(std::string var, std::string field, CmpOp op, std::string_view literal) {
  return FieldCond{std::move(var), std::move(field), cond_value::Literal{J(literal)}, op};
}
FieldCond row_ref(std::string var, std::string field, std::string name) {
  return FieldCond{std::move(var), std::move(field), cond_value::RowRef{std::move(name)},
                   CmpOp::Eq};
}

TEST(MatchConditionsTest, EachConditionNeedsBoundObjectHoldingTheField) {
  BoundRow r = row({{"a", R"({"age":30,"name":"Ann","nick":null})"}, {"n", "5"}});
  struct Case { FieldCond c; bool want; };
  const Case cases[] = {
      {cond("a", "age", CmpOp::Eq, "30"), true},
      {cond("a", "age", CmpOp::Eq, R"("30")"), false},
      {cond("a", "missing", CmpOp::Neq, "30"), false},  // a missing field fails any operator
      {cond("a", "nick", CmpOp::Neq, "30"), true},      // a stored null is unequal to 30
      {cond("b", "age", CmpOp::Eq, "30"), false},       // unbound variable
      {cond("n", "age", CmpOp::Neq, "1"), false},       // bound to a number, not an object
      {cond("a", "name", CmpOp::ILike, R"("%an%")"), true},
  };
  for (const Case& c : cases) {
    std::vector<FieldCond> list{c.c};
    EXPECT_EQ(doc_matches_conditions(list, r), c.want) << c.c.var << "." << c.c.field;
  }
}

TEST(MatchConditionsTest, ListIsConjunctionAndRowRefsArePassedOver) {
  BoundRow r = row({{"a", R"({"age":30})"}});
  std::vector<FieldCond> between{cond("a", "age", CmpOp::Gte, "30"),
                                 cond("a", "age", CmpOp::Lte, "40")};
  EXPECT_TRUE(doc_matches_conditions(between, r));
  EXPECT_TRUE(doc_matches_conditions(between, row({{"a", R"({"age":40})"}})));
  EXPECT_FALSE(doc_matches_conditions(between, row({{"a", R"({"age":41})"}})));

  std::vector<FieldCond> refs{row_ref("a", "age", "x"), row_ref("zz", "q", "y")};
  EXPECT_TRUE(doc_matches_conditions(refs, r));
  EXPECT_TRUE(doc_matches_conditions(refs, BoundRow{}));
  EXPECT_TRUE(doc_matches_conditions({}, BoundRow{}));

  std::vector<FieldCond> mixed{row_ref("a", "age", "x"), cond("a", "age", CmpOp::Eq, "30")};
  EXPECT_TRUE(doc_matches_conditions(mixed, r));
  EXPECT_FALSE(doc_matches_conditions(mixed, BoundRow{}));
}

}  // namespace
}  // namespace quvelon
