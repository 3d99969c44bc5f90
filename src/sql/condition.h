// WHERE and HAVING conditions: their parsed form `Cond`, the parsers that
// read them, and `compile_cond`, which turns each into one pipeline step.
//
// Grammar (keywords in any case; function names compared upper-cased):
//   list       := and-chain { OR and-chain }                parse_where
//   and-chain  := condition { AND condition }               parse_and_conditions
//   condition  := ( list ) | NOT condition                  parse_condition
//               | name IS [NOT] NULL
//               | COUNT|SUM|AVG|MIN|MAX ( arg ) op literal
//               | YEAR|MONTH|...|QUARTER ( field ) comparison
//               | DATE_TRUNC ( 'unit', field ) comparison
//               | BM25 ( field, 'q' ) > n | SEARCH ( 'q' [, typo => n] )
//               | VECTOR_NEAR ( field, vector, k ) | ST_xxx ( ... )
//               | field-or-json-path comparison           parse_comparison
// NOT binds to the one condition after it; AND binds tighter than OR.
//
// `parse_where` returns the top-level list: the conditions of one AND-chain,
// or a single `Cond::Or` when the text has an OR at the top. Nesting (groups,
// NOT) is bounded by the parser's NestingGuard.
//
// Range comparisons (> < >= <=, also after an aggregate) take numbers only: a
// string, bool, null, array or object on their right is refused with
// InvalidValue when parsed, so a filter never silently compares with 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/step.h"
#include "sql/parser.h"
#include "util/json/value.h"

namespace quvelon {

// The operator of `cond::Cmp`. Not the same order as CmpOp.
enum class CondOp : uint8_t { Eq = 0, Neq = 1, Gt = 2, Lt = 3, Gte = 4, Lte = 5 };

struct Cond;

namespace cond {
struct Cmp { std::string field; JsonValue value; CondOp op = CondOp::Eq; };
// The conditions that compile to a step as they stand are that step.
using Between = step::WhereBetween;
using In = step::WhereIn;
using Like = step::Like;
using StDWithin = step::StDWithin;
using StContainsPoint = step::StContainsPoint;
using StWithin = step::StWithin;
using StContains = step::StContains;
using StIntersects = step::StIntersects;
using StDistance = step::StDistance;
using StLength = step::StLength;
using StPerimeter = step::StPerimeter;
using StArea = step::StArea;
// A bare BM25(field, 'q'); only ever seen inside parse_condition.
struct Bm25Func { std::string field; std::string query; };
struct Bm25Filter { std::string field; std::string query; double threshold = 0.0; };
using VectorNear = step::VectorNear;
// negated: IS NOT NULL.
using IsNull = step::WhereIsNull;
using ArrayContains = step::ArrayContains;
struct Not { Box<Cond> inner; };
// AND-chains, any of which may hold.
struct Or { std::vector<std::vector<Cond>> chains; };
struct Search { std::string query; std::optional<uint32_t> typo; };
}  // namespace cond

enum class CondKind : uint8_t {
  Cmp = 0, Between, In, Like, StDWithin, StContainsPoint, StWithin, StContains, StIntersects,
  StDistance, StLength, StPerimeter, StArea, Bm25Func, Bm25Filter, VectorNear, IsNull,
  ArrayContains, Not, Or, Search,
};

using CondVariant =
    std::variant<cond::Cmp, cond::Between, cond::In, cond::Like, cond::StDWithin,
                 cond::StContainsPoint, cond::StWithin, cond::StContains, cond::StIntersects,
                 cond::StDistance, cond::StLength, cond::StPerimeter, cond::StArea,
                 cond::Bm25Func, cond::Bm25Filter, cond::VectorNear, cond::IsNull,
                 cond::ArrayContains, cond::Not, cond::Or, cond::Search>;

struct Cond : CondVariant {
  using CondVariant::CondVariant;
  using CondVariant::operator=;
  CondKind kind() const noexcept { return static_cast<CondKind>(index()); }
};

// Most IN / NOT IN values and the largest VECTOR_NEAR k.
inline constexpr size_t kMaxInList = 1000000;
inline constexpr uint64_t kMaxVectorNearK = 1000000;

// ---- parsing ----------------------------------------------------------------
std::vector<Cond> parse_where(Parser& p);
std::vector<Cond> parse_and_conditions(Parser& p);
Cond parse_condition(Parser& p);
// The operator part after a field key (= != > < >= <= BETWEEN IN NOT IN LIKE
// ILIKE IS @> = ANY(...)).
Cond parse_comparison(Parser& p, std::string field);
// Entered after the name VECTOR_NEAR / BM25.
Cond parse_vector_near(Parser& p);
Cond parse_bm25_call(Parser& p);

// `Cmp` with a range operator refuses a value that is not a JSON number.
Cond make_cmp(std::string field, CondOp op, JsonValue value);

// ---- compilation ------------------------------------------------------------
// One step per condition; Not and Or recurse. Neither a Bm25Func nor a range
// Cmp whose value is not a number can come from the parser: the first is a
// broken invariant (Panic), the second is refused with InvalidValue as the
// parser would.
Step compile_cond(Cond c);

}  // namespace quvelon
