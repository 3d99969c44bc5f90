// The records of the MATCH read forms: what the MATCH parsers build and the graph pattern
// executor runs.
//
//   SELECT items FROM MATCH [p =] (a:c {k: v})-[e:t*1..3 {k: v}]->(b) ...   -> MatchQuery
//   ... UNION SELECT ... FROM MATCH ...                                      -> MatchQuery list
//   SELECT items FROM MATCH SHORTEST (a:c)-[p:t*1..3]->(b:c) WHERE ...       -> ShortestQuery
//   SELECT items FROM MATCH ..., MATCH ..., coll [AS] alias WHERE ...        -> AggregateUnionQuery
//
// Ownership: every record owns its texts, lists and sub-trees (recursive ones through Box);
// copying a record copies the whole tree. The parsers hand them to the caller inside a
// `ParsedQuery`; the executor only reads them.
//
// What the parser guarantees (the executor may rely on it):
//   - `PatternHop::min_hops <= max_hops <= kMaxHopDepth`.
//   - a `_key` equality with a string on the start variable never reaches `conditions`: it
//     is folded into `start_kind = ById` / `start_hash`; a `_key` equality with any other
//     kind of value, or with an empty string, is refused at parse time.
//   - the property map of the first node pattern arrives as `Eq` conditions on `start_var`
//     (a `_key` entry as the start node), exactly like WHERE comparisons.
//   - ordering comparisons (<, >, <=, >=, BETWEEN) carry a number or a string literal.
//   - at most one of `order_key` and `order_score` is set.
//   - a path variable is read only through `match_expr::PathFn`.
//
// Tagged unions are std::variant whose alternative order is the pinned tag (the `...Kind`
// enums); never reorder them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/case_cond.h"
#include "plan/road.h"
#include "plan/score_expr.h"
#include "util/json/value.h"

namespace quvelon {

// Deepest repetition of one hop, and the "no upper bound" of {n,}.
inline constexpr uint32_t kMaxHopDepth = 100000;

// Names the parser gives unnamed hop targets and edges with a property map; the
// placeholder is the hop's index within its chain (each chain counts from 0).
inline constexpr std::string_view kAnonHopPrefix = "__anon_hop";
inline constexpr std::string_view kAnonEdgePrefix = "__anon_edge";

// ---- patterns ------------------------------------------------------------------------

// One parenthesised node pattern as written: (var:collection {key: literal, ...}).
// `var` is also the slug text of ('coll/key') and of ($n).
struct NodePattern {
  std::vector<std::pair<std::string, JsonValue>> props;  // written order
  std::optional<std::string> var;
  std::optional<std::string> collection;
  // The parameter ($n - 1) bound to the map's last `_key` entry, when a parameter is.
  std::optional<size_t> key_param;
};

// One hop and the node pattern it leads to.
//   -[...]->, -->   : forward          <-[...]-, <--  : backward = true
//   -[...]-         : undirected = true
struct PatternHop {
  std::string target_var;  // or "__anon_hop{n}"
  // The edge variable; "__anon_edge{n}" for an unnamed edge with a property map.
  std::optional<std::string> edge_var;
  std::optional<std::string> target_collection;
  uint64_t edge_type_hash = 0;  // SeaHash of the type name; 0 = any type
  uint32_t min_hops = 1;
  uint32_t max_hops = 1;
  bool backward = false;
  bool undirected = false;
};

// The right side of a field comparison: a literal, or (WITH stages only) the name of a
// column computed by the stage's WITH items.
namespace cond_value {
struct Literal { JsonValue value; };
struct RowRef { std::string name; };
}  // namespace cond_value
using CondValue = std::variant<cond_value::Literal, cond_value::RowRef>;

// `var`'s document field `field` compared with `value`: doc.field op value.
struct FieldCond {
  std::string var;
  std::string field;
  CondValue value;
  CmpOp op = CmpOp::Eq;
};

// ---- projection expressions -----------------------------------------------------------

struct ArithExpr;
namespace arith {
struct Num { double value = 0.0; };
struct Field { std::string var; std::string field; };  // a bare v gives field "*"
struct Mul { Box<ArithExpr> left; Box<ArithExpr> right; };
struct Add { Box<ArithExpr> left; Box<ArithExpr> right; };
struct Sub { Box<ArithExpr> left; Box<ArithExpr> right; };
struct Div { Box<ArithExpr> left; Box<ArithExpr> right; };
}  // namespace arith
enum class ArithKind : uint8_t { Num = 0, Field = 1, Mul = 2, Add = 3, Sub = 4, Div = 5 };
using ArithVariant =
    std::variant<arith::Num, arith::Field, arith::Mul, arith::Add, arith::Sub, arith::Div>;
// The argument of SUM, AVG, MIN, MAX; usual precedence (* / over + -), left-associative.
struct ArithExpr : ArithVariant {
  using VariantBase = ArithVariant;
  using ArithVariant::ArithVariant;
  using ArithVariant::operator=;
  ArithKind kind() const noexcept { return static_cast<ArithKind>(index()); }
};

struct StrExpr;
namespace str_expr {
struct Field { std::string var; std::string field; };
struct Lit { std::string text; };
struct Concat { std::vector<StrExpr> parts; };  // a || b || c, CONCAT(a, b)
struct ConcatWs { std::string sep; std::vector<StrExpr> parts; };
struct Lower { Box<StrExpr> arg; };
struct Coalesce { std::vector<StrExpr> parts; };
}  // namespace str_expr
enum class StrExprKind : uint8_t {
  Field = 0, Lit = 1, Concat = 2, ConcatWs = 3, Lower = 4, Coalesce = 5,
};
using StrExprVariant = std::variant<str_expr::Field, str_expr::Lit, str_expr::Concat,
                                    str_expr::ConcatWs, str_expr::Lower, str_expr::Coalesce>;
struct StrExpr : StrExprVariant {
  using VariantBase = StrExprVariant;
  using StrExprVariant::StrExprVariant;
  using StrExprVariant::operator=;
  StrExprKind kind() const noexcept { return static_cast<StrExprKind>(index()); }
};

enum class PathFnKind : uint8_t { Length = 0, Nodes = 1, Relationships = 2 };

enum class MatchExprKind : uint8_t {
  Field = 0, Var = 1, CountDistinct = 2, Sum = 3, Count = 4, Avg = 5, Min = 6, Max = 7,
  PathAvg = 8, PathSum = 9, PathMin = 10, PathMax = 11, PathProduct = 12, PathFirst = 13,
  PathLast = 14, Case = 15, AgeDays = 16, AgeHours = 17, Now = 18, JsonArrayLength = 19,
  PathFn = 20, Str = 21,
};
inline constexpr int kMatchExprKindCount = 22;

namespace match_expr {
// A field reference v.f; a bare v gives field "*" (the whole document, like Var).
struct Field { std::string var; std::string field; };
struct Var { std::string var; };  // v.*
// The aggregates over the rows of a group.
struct CountDistinct { std::string var; std::string field; };
struct Sum { ArithExpr arg; };
struct Count {};
struct Avg { ArithExpr arg; };
struct Min { ArithExpr arg; };
struct Max { ArithExpr arg; };
// The aggregates along one matched path: PATH_AVG(v.f), ...
struct PathAvg { std::string var; std::string field; };
struct PathSum { std::string var; std::string field; };
struct PathMin { std::string var; std::string field; };
struct PathMax { std::string var; std::string field; };
struct PathProduct { std::string var; std::string field; };
struct PathFirst { std::string var; std::string field; };
struct PathLast { std::string var; std::string field; };
struct Case { PlainCase c; };
struct AgeDays { std::string var; std::string field; };
struct AgeHours { std::string var; std::string field; };
struct Now {};
struct JsonArrayLength { std::string var; std::string field; };
// LENGTH(p), NODES(p), RELATIONSHIPS(p) of a path variable.
struct PathFn { PathFnKind func = PathFnKind::Length; std::string var; };
struct Str { StrExpr expr; };
}  // namespace match_expr

using MatchExprVariant = std::variant<
    match_expr::Field, match_expr::Var, match_expr::CountDistinct, match_expr::Sum,
    match_expr::Count, match_expr::Avg, match_expr::Min, match_expr::Max, match_expr::PathAvg,
    match_expr::PathSum, match_expr::PathMin, match_expr::PathMax, match_expr::PathProduct,
    match_expr::PathFirst, match_expr::PathLast, match_expr::Case, match_expr::AgeDays,
    match_expr::AgeHours, match_expr::Now, match_expr::JsonArrayLength, match_expr::PathFn,
    match_expr::Str>;
static_assert(std::variant_size_v<MatchExprVariant> == kMatchExprKindCount);

struct MatchExpr : MatchExprVariant {
  using VariantBase = MatchExprVariant;
  using MatchExprVariant::MatchExprVariant;
  using MatchExprVariant::operator=;
  MatchExprKind kind() const noexcept { return static_cast<MatchExprKind>(index()); }
  // Sum, Count, Avg, Min, Max, CountDistinct.
  bool is_group_aggregate() const noexcept {
    return kind() >= MatchExprKind::CountDistinct && kind() <= MatchExprKind::Max;
  }
};

// One select item: the expression and its output name (the AS name, else the default name
// of the kind: "v.f", "v", "count", "sum", ..., "path_avg", ..., "case", "now", "text").
struct MatchItem {
  MatchExpr expr;
  std::string alias;
};

// True when `expr` reads the variable `name` (exact bytes): the var of Field, Var,
// CountDistinct, the PATH_* kinds, AgeDays, AgeHours, JsonArrayLength and PathFn; a v.f
// operand of Sum/Avg/Min/Max; the var of any CASE condition; a v.f part of a Str. Count and
// Now read none.
bool expr_mentions_var(const MatchExpr& expr, std::string_view name) noexcept;
// True when some v.f leaf of `expr` has the variable `name` (exact bytes).
bool arith_mentions_var(const ArithExpr& expr, std::string_view name) noexcept;
// True when some v.f leaf of a string expression has the variable `name`.
bool expr_tree_mentions_name(const StrExpr& expr, std::string_view name) noexcept;

// ---- WHERE filter functions and WITH stages -------------------------------------------

// `var` is the variable whose node a filter tests; empty when the call names a bare field,
// which tests the node the pattern ends in.
namespace match_filter {
// BM25(v.field, 'query') op threshold.
struct Bm25 {
  std::string field;
  std::string query;
  CmpOp op = CmpOp::Gt;
  double threshold = 0.0;
  std::string var;
};
// ST_DWITHIN(v.field, POINT(lon lat), metres); the field is not kept (the node's geometry
// is tested).
struct StDWithin { double lat = 0.0; double lon = 0.0; double radius = 0.0; std::string var; };
}  // namespace match_filter
enum class MatchFilterKind : uint8_t { Bm25 = 0, StDWithin = 1 };
using MatchFilter = std::variant<match_filter::Bm25, match_filter::StDWithin>;

struct WithExpr;
namespace with_expr {
struct Prop { std::string var; std::string field; };
struct Ident { std::string name; };
struct Num { double value = 0.0; };
struct Mul { Box<WithExpr> left; Box<WithExpr> right; };
struct Add { Box<WithExpr> left; Box<WithExpr> right; };
struct Sub { Box<WithExpr> left; Box<WithExpr> right; };
struct Div { Box<WithExpr> left; Box<WithExpr> right; };
}  // namespace with_expr
enum class WithExprKind : uint8_t { Prop = 0, Ident = 1, Num = 2, Mul = 3, Add = 4, Sub = 5, Div = 6 };
using WithExprVariant = std::variant<with_expr::Prop, with_expr::Ident, with_expr::Num,
                                     with_expr::Mul, with_expr::Add, with_expr::Sub,
                                     with_expr::Div>;
struct WithExpr : WithExprVariant {
  using VariantBase = WithExprVariant;
  using WithExprVariant::WithExprVariant;
  using WithExprVariant::operator=;
  WithExprKind kind() const noexcept { return static_cast<WithExprKind>(index()); }
};

namespace with_value {
struct Expr { WithExpr expr; };
struct Sum { WithExpr expr; };
struct Avg { WithExpr expr; };
struct Min { WithExpr expr; };
struct Max { WithExpr expr; };
struct CountStar {};
}  // namespace with_value
enum class WithValueKind : uint8_t { Expr = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, CountStar = 5 };
using WithValue = std::variant<with_value::Expr, with_value::Sum, with_value::Avg,
                               with_value::Min, with_value::Max, with_value::CountStar>;

struct WithItem {
  WithValue value;
  std::string alias;  // always set
};

// How the nodes of the first node pattern are found.
enum class StartKind : uint8_t {
  ById = 0,        // the one node whose id is start_hash
  Collection = 1,  // every node of the collection whose name hashes to start_hash
  AnyNode = 2,     // every node
};

// WITH items MATCH (start)-...-> [WHERE ...]: one further pattern over the rows so far.
struct WithStage {
  StartKind start_kind = StartKind::Collection;  // ById or Collection
  uint64_t start_hash = 0;
  std::vector<WithItem> items;
  std::vector<PatternHop> hops;
  // The stage's WHERE conditions, then the start node's own, then the hops' property maps.
  std::vector<FieldCond> conditions;
  std::optional<std::string> start_var;
};

// ---- the query records ----------------------------------------------------------------

// One SELECT ... FROM MATCH query.
struct MatchQuery {
  std::optional<uint64_t> limit;
  StartKind start_kind = StartKind::AnyNode;
  // ById: the node id; Collection: SeaHash of the collection name; AnyNode: unused (0).
  uint64_t start_hash = 0;
  std::vector<PatternHop> hops;
  std::vector<MatchItem> returns;  // empty in the graph form
  // The first node's property map (on start_var), the hops' property maps, then the
  // WHERE comparisons, in written order.
  std::vector<FieldCond> conditions;
  std::vector<MatchFilter> filters;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<std::string> order_key;  // "var" or "var.field"
  bool order_asc = true;
  std::optional<std::vector<WithStage>> with_stages;  // absent when none was written
  std::optional<std::string> path_var;
  std::optional<std::pair<ScoreExpr, bool>> order_score;  // (expression, ascending)
  // The variable whose node `order_score` scores (the one its fields name);
  // absent: the pattern's last node.
  std::optional<std::string> order_score_var;
  bool distinct = false;
  // SELECT graph FROM MATCH ...: the executor runs its candidate pre-pass over start_var.
  bool graph = false;
  // OFFSET n: rows skipped after ordering, before LIMIT.
  std::optional<uint64_t> offset;
  // The road of the stage runner (match/runner.h `choose_walk_road`); not chosen yet: the
  // runner chooses it when it runs.
  RoadChoice road;
  // The parameter ($n - 1) whose text became the start node's key (`v._key = $n` on the
  // start variable, or `_key: $n` in its property map), when that is the only place a
  // parameter reached; a prepared query reruns the plan with another start for it.
  std::optional<size_t> start_key_param;
};

enum class PathQuantifier : uint8_t { Any = 0, All = 1, None = 2, Single = 3 };

// QUANT(x IN nodes(path_var) WHERE x.field op value).
struct PathPredicate {
  PathQuantifier quantifier = PathQuantifier::All;
  std::string path_var;
  std::string field;
  JsonValue value;
  CmpOp op = CmpOp::Eq;
};

// The shortest path between two keyed nodes:
//   (start_var[:c])-[path_var:type*min..max]->(end_var[:c]) or <-[...]- or -[...]-
struct ShortestQuery {
  std::optional<uint64_t> limit;
  std::string start_key;  // slug "collection/key", or the bare key without a collection
  std::string end_key;
  std::string start_var;
  std::string end_var;
  std::vector<MatchItem> items;
  std::vector<PathPredicate> predicates;
  std::optional<std::string> path_var;
  std::optional<std::string> order_key;
  bool ascending = true;
  // The hop between the two nodes: type (0 = any), depth range and direction.
  uint64_t edge_type_hash = 0;
  uint32_t min_hops = 1;
  uint32_t max_hops = kMaxHopDepth;
  bool backward = false;
  bool undirected = false;
  // WHERE comparisons other than the two key equalities, on start_var or end_var.
  std::vector<FieldCond> conditions;
};

namespace match_arm {
// A MATCH pattern: only start_kind, start_hash, start_var, hops and conditions are set.
struct Pattern { MatchQuery query; };
// MATCH SHORTEST: keys, vars, path_var, hop and conditions; no items, limit or order.
struct Shortest { ShortestQuery query; };
// collection [AS] alias.
struct Collection { std::string alias; uint64_t collection_hash = 0; };
}  // namespace match_arm
enum class MatchArmKind : uint8_t { Pattern = 0, Shortest = 1, Collection = 2 };
using MatchArm = std::variant<match_arm::Pattern, match_arm::Shortest, match_arm::Collection>;

// A WHERE comparison of two variables' fields: var.field op other_var.other_field.
struct JoinCond {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  std::string other_var;
  std::string other_field;
};

// SELECT items FROM source, source, ... [WHERE ...] [ORDER BY ...] [LIMIT n] [OFFSET n]:
// the select list over the union of every source's rows.
struct AggregateUnionQuery {
  std::optional<uint64_t> limit;
  std::vector<MatchArm> arms;  // at least one
  std::vector<MatchItem> returns;
  std::vector<FieldCond> conditions;
  std::vector<JoinCond> join_conditions;  // comparisons between the sources' variables
  std::optional<std::string> order_key;
  bool order_asc = true;
  std::optional<uint64_t> offset;
};

}  // namespace quvelon
