/*
 * Checks how a single projection item, such as `p.name AS n` or `SUM(p.a * 2)`, is parsed into an
 * expression and an alias. item parses the text and expects nothing to be left over, and
 * item_error runs the same path and keeps the message. The tests look at the kind and default
 * name, then at the shape of arithmetic, CASE and string expressions, then at errors and the
 * nesting bound. The last one runs expr_mentions_var on parsed items, so it depends on the parser
 * as well.
 */
#include <gtest/gtest.h>

#include "sql/match_expr.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::parser;

// A compact text of an arithmetic tree: Add(p.a, Mul(p.b, 2)).
std::string arith_text(const ArithExpr& e) {
  // Prints each operator as a call around its two sides, recursively, so the nesting itself is
  // compared and not just the order of operands.
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, arith::Num>) return format_f64_plain(n.value);
        else if constexpr (std::is_same_v<T, arith::Field>) return n.var + "." + n.field;
        else {
          // Div is the fallback branch: a further node type with left and right would print as Div
          // until it gets a name here.
          const char* name = std::is_same_v<T, arith::Add>   ? "Add"
                             : std::is_same_v<T, arith::Sub> ? "Sub"
                             : std::is_same_v<T, arith::Mul> ? "Mul"
                                                             : "Div";
          return std::string(name) + "(" + arith_text(*n.left) + ", " + arith_text(*n.right) + ")";
        }
      },
      static_cast<const ArithVariant&>(e));
}

MatchItem item(std::string_view sql, std::vector<JsonValue> params = {}) {
  auto p = parser(sql, std::move(params));
  MatchItem it = parse_projection_expr(p);
  // Text left after the item would otherwise go unnoticed, since the parser stops where the item
  // ends.
  EXPECT_TRUE(p.at_eof()) << sql;
  return it;
}

std::string item_error(std::string_view sql, std::vector<JsonValue> params = {}) {
  // item runs inside the lambda, so errors raised while the parser is being built are captured
  // along with those from parsing.
  return error_of([&] { item(sql, std::move(params)); }).message();
}

TEST(MatchExpr, KindsAndDefaultNames) {
  // A bare `p` is a Field and `p.*` is a Var, though both are named p. COUNT(DISTINCT *) falls
  // back to a plain Count. `CASE END` with no branches is accepted.
  const struct {
    const char* sql;
    MatchExprKind kind;
    // Without AS the name is the function's name in lower case, however it was written, and string
    // expressions are called "text". After AS, a function name such as count or a quoted text will
    // do.
    const char* alias;
  } cases[] = {
      {"p", MatchExprKind::Field, "p"},
      {"p.*", MatchExprKind::Var, "p"},
      {"p.name", MatchExprKind::Field, "p.name"},
      {"p.name AS n", MatchExprKind::Field, "n"},
      {"p.name AS count", MatchExprKind::Field, "count"},
      {"p.name AS 'my name'", MatchExprKind::Field, "my name"},
      {"COUNT(*)", MatchExprKind::Count, "count"},
      {"count(p)", MatchExprKind::Count, "count"},
      {"COUNT(p.age)", MatchExprKind::Count, "count"},
      {"COUNT(DISTINCT p.city)", MatchExprKind::CountDistinct, "count"},
      {"COUNT(DISTINCT *)", MatchExprKind::Count, "count"},
      {"Sum(p)", MatchExprKind::Sum, "sum"},
      {"path_sum(e.w)", MatchExprKind::PathSum, "path_sum"},
      {"PATH_LAST(e.w)", MatchExprKind::PathLast, "path_last"},
      {"JSON_ARRAY_LENGTH(p.tags)", MatchExprKind::JsonArrayLength, "json_array_length"},
      {"AGE_HOURS(p.t)", MatchExprKind::AgeHours, "age_hours"},
      {"NOW()", MatchExprKind::Now, "now"},
      {"LENGTH(path)", MatchExprKind::PathFn, "length"},
      {"relationships(path)", MatchExprKind::PathFn, "relationships"},
      {"CASE END", MatchExprKind::Case, "case"},
      {"p.a || 'x' || LOWER(p.b)", MatchExprKind::Str, "text"},
      {"CONCAT_WS(', ')", MatchExprKind::Str, "text"},
  };
  for (const auto& c : cases) {
    MatchItem it = item(c.sql);
    EXPECT_EQ(it.expr.kind(), c.kind) << c.sql;
    EXPECT_EQ(it.alias, c.alias) << c.sql;
  }
  // item returns a temporary, so the node is taken out by value; a reference into it would dangle.
  // The field "*" stands for the whole variable when no member is named.
  auto cd = std::get<match_expr::CountDistinct>(item("COUNT(DISTINCT p)").expr);
  EXPECT_EQ(cd.field, "*");
  auto s = std::get<match_expr::Str>(item("p.a || 'x' || LOWER(p.b)").expr);
  // A chain of || is one flat Concat with three parts, not pairs inside pairs. parts refers into
  // s, so s has to stay alive.
  auto& parts = std::get<str_expr::Concat>(s.expr).parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].kind(), StrExprKind::Lit);
  EXPECT_EQ(parts[2].kind(), StrExprKind::Lower);
}

TEST(MatchExpr, ArithmeticUsesUsualPrecedence) {
  // Multiplication binds tighter than addition, and operators of equal rank group from the left: a
  // - b - c is (a - b) - c, and a / b * c divides first. A bare variable prints as p.*.
  const struct {
    const char* sql;
    const char* tree;
  } cases[] = {
      {"SUM(p.a + p.b * 2)", "Add(p.a, Mul(p.b, 2))"},
      {"SUM(p.a + (p.b * 2))", "Add(p.a, Mul(p.b, 2))"},
      {"SUM((p.a + p.b) * 2)", "Mul(Add(p.a, p.b), 2)"},
      {"AVG(p.a - p.b - p.c)", "Sub(Sub(p.a, p.b), p.c)"},
      {"MAX(p.a / p.b * p.c)", "Mul(Div(p.a, p.b), p.c)"},
      {"MIN(p)", "p.*"},
  };
  for (const auto& c : cases) {
    MatchItem it = item(c.sql);
    const ArithExpr* arg = nullptr;
    std::visit(
        [&](const auto& n) {
          // The requires test picks the node types whose arg is an arithmetic expression. Other
          // kinds leave the pointer null, which the assert below reports. The pointer leads into
          // `it`, so it is valid just within this pass.
          if constexpr (requires { n.arg.kind(); }) arg = &n.arg;
        },
        static_cast<const MatchExprVariant&>(it.expr));
    ASSERT_NE(arg, nullptr) << c.sql;
    EXPECT_EQ(arith_text(*arg), c.tree) << c.sql;
  }
  // The parameter's value is put into the tree during parsing, so $1 shows up as the number 2.
  auto withp = item("SUM($1 * p.x)", {JsonValue(2)});
  EXPECT_EQ(arith_text(std::get<match_expr::Sum>(withp.expr).arg), "Mul(2, p.x)");
}

TEST(MatchExpr, CaseBranches) {
  // ELSE may appear more than once and before a later WHEN. The last one wins, so else_val is 2.0
  // and not 1, and the WHEN after it still adds a second branch.
  auto c = std::get<match_expr::Case>(item("CASE WHEN p.age > 18 THEN 'adult' ELSE 1 ELSE 2 WHEN p.x = 'y' THEN 3 END").expr).c;
  ASSERT_EQ(c.branches.size(), 2u);
  EXPECT_EQ(c.branches[0].cond.var, "p");
  EXPECT_EQ(c.branches[0].cond.field, "age");
  EXPECT_EQ(c.branches[0].cond.op, CmpOp::Gt);
  EXPECT_EQ(c.branches[0].then, JsonValue("adult"));
  EXPECT_EQ(c.else_val, JsonValue(2.0));
  // Without an ELSE the fallback value is null.
  EXPECT_TRUE(std::get<match_expr::Case>(item("CASE END").expr).c.else_val.is_null());
}

TEST(MatchExpr, Errors) {
  // Shared by the two cases below that fail at the very first token, where nothing an item can
  // begin with was found.
  const std::string item_expected =
      "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
      "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)";
  EXPECT_EQ(item_error("'x'"), "expected " + item_expected + ", got `Str(\"x\")`");
  EXPECT_EQ(item_error("FROM"), "expected " + item_expected + ", got `Kw(From)`");
  // The name is quoted in upper case although the text had it in lower case.
  EXPECT_EQ(item_error("path_foo(e.w)"), "expected known PATH_* or time function, got `PATH_FOO`");
  EXPECT_EQ(item_error("PATH_SUM(e)"), "expected ., got `RParen`");
  EXPECT_EQ(item_error("NOW"), "unexpected end of input, expected (");
  EXPECT_EQ(item_error("LENGTH(p.x)"), "expected ), got `Dot`");
  EXPECT_EQ(item_error("COUNT(p.*)"), "expected identifier, got `Star`");
  EXPECT_EQ(item_error("LOWER(p.a, p.b)"), "expected ), got `Comma`");
  EXPECT_EQ(item_error("SUM(p.a + 'x')"), "expected number, var.field, or (expr), got `Str(\"x\")`");
  // A bare q is a valid item by itself, but next to || an operand has to name a field or call a
  // string function.
  EXPECT_EQ(item_error("p.a || q"), "expected var.field or a string function, got `q`");
  EXPECT_EQ(item_error("p.a || 5"),
            "expected string expression (var.field, 'literal', concat_ws, lower, coalesce), got "
            "`Num(5.0)`");
  // A bound value is checked while parsing: arithmetic takes numbers, so a string is refused
  // before any row is read.
  EXPECT_EQ(item_error("SUM($1 * p.x)", {JsonValue("a")}), "parameter $1: expected number");
  EXPECT_EQ(item_error("SUM($3)", {JsonValue(1), JsonValue(2)}),
            "parameter $3 out of range (only 2 parameter(s) provided)");
  // 600 levels are over the bound of 512, so this must fail with an error before the recursion
  // gets too deep.
  std::string deep = "SUM(" + std::string(600, '(') + "p.a" + std::string(600, ')') + ")";
  EXPECT_EQ(error_of([&] { item(deep); }).kind(), EngineErrorKind::InvalidValue);
  // Long operator chains count toward the same bound as parentheses.
  std::string chain = "SUM(p.a";
  // Each `+` puts the tree so far on its left side, so 600 terms make a tree just as deep as
  // nested parentheses would, without a single inner one.
  for (int i = 0; i < 600; ++i) chain += " + p.a * 2";
  EXPECT_EQ(item_error(chain + ")"),
            "invalid value: query nesting too deep (> 512 levels of nested expressions)");
}

TEST(MatchExpr, MentionsVar) {
  // COUNT(p) does not count as a mention, although COUNT(DISTINCT p.x) does. The other cases need
  // the walk to go down into arithmetic, CASE conditions and nested string functions: in
  // `COALESCE(q.a, LOWER(p.b))` p appears just in the inner call.
  const struct {
    const char* sql;
    bool mentions_p;
  } cases[] = {
      {"p.name", true},         {"q.name", false},        {"p", true},
      {"COUNT(p)", false},      {"NOW()", false},         {"SUM(q.a + p.b * 2)", true},
      {"SUM(q.a)", false},      {"LENGTH(p)", true},      {"PATH_SUM(p.w)", true},
      {"CASE WHEN p.a = 1 THEN 2 END", true},             {"LOWER(q.a) ", false},
      {"COALESCE(q.a, LOWER(p.b))", true},                {"COUNT(DISTINCT p.x)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_mentions_var(item(c.sql).expr, "p"), c.mentions_p) << c.sql;
}

}  // namespace
}  // namespace quvelon
