// Step: one stage of a query pipeline, run first to last over a working list of node ids.
//
// Every SELECT over collections and every WHERE of UPDATE and DELETE is a pipeline of
// steps. The SQL front end writes them; the step executor runs the source, filter,
// traversal, index-backed, set, ordering and paging steps; the select executor carries out
// ScoreProject, GroupBy, Having, Distinct and Select (the step executor passes over those);
// EXPLAIN renders one row per step; the write-ahead log stores an UPDATE's pipeline as JSON
// (plan_json.h). A Step owns all its fields, is immutable once built, and copying it copies
// every nested step, list and expression.
//
// Conventions shared by the variants:
// - Node, collection and edge-type keys are SeaHash-64 values (util/seahash.h): `One` and
//   `Many` carry node ids, `Collection` the hash of the collection name, `Forward`,
//   `Backward` and `HopsTyped` the hash of the edge type name.
// - A field key of `WhereEq` .. `Like` and `WhereIsNull` is a top-level member name taken
//   whole (dots included), a JSON-path key ("__JP_TEXT__" / "__JP_OBJ__" + keys joined with
//   "->"), or a computed "__FUNC__" key. The spatial filters with a field name the member
//   that holds the geometry; `Bm25Filter` the BM25-indexed field; `VectorNear` and
//   `SortByVector` a vector field.
// - Coordinates are degrees, latitude first, longitude second, everywhere (the SQL text
//   writes POINT(lon lat); the front end swaps). Distances in metres, areas in square
//   metres. StDWithin keeps d <= radius; StDistance keeps d < limit; StLength, StPerimeter
//   and StArea keep values > limit.
// - Comparison filters see numbers as f64; two numbers are equal when their f64 values are.
// - WhereNot and WhereOr hold filter steps evaluated node by node. Intersect, Union and
//   Subtract hold whole pipelines run from an empty working list. Having holds filters over
//   grouped rows (their keys may be aggregate keys "__AGG__{}__{}").
// - The spatial steps, VectorNear, SearchFilter and Bm25Filter narrow the working list;
//   on an empty working list (at the head of a pipeline) they select from the whole store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/metric.h"
#include "plan/score_expr.h"
#include "util/json/value.h"

namespace quvelon {

struct Step;

// An ordered list of steps; an empty pipeline is valid.
using Pipeline = std::vector<Step>;

// One vertex of a polygon ring: {latitude, longitude} in degrees.
using LatLon = std::array<double, 2>;

namespace step {

// --- sources ---
// The working list becomes this node, or empty when no node has the id.
struct One { uint64_t id = 0; };
// The working list becomes those ids that name existing nodes.
struct Many { std::vector<uint64_t> ids; };
// The member nodes of the collection whose name hashes to `key`.
struct Collection { uint64_t key = 0; };
// Every node of the store.
struct All {};

// --- traversals ---
// Distinct existing targets of the out-edges of that type of all listed nodes.
struct Forward { uint64_t type_hash = 0; };
// Distinct existing sources of the in-edges of that type of all listed nodes.
struct Backward { uint64_t type_hash = 0; };
// The listed nodes plus everything reached over out-edges of any type in <= count hops.
struct Hops { uint32_t count = 0; };
// Nodes reached over out-edges of one type at a depth d (1 = direct neighbours) with
// min_depth <= d <= max_depth, each at the depth where it is first reached.
struct HopsTyped {
  uint64_t type_hash = 0;
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
};
// Keep the listed nodes without out-edges / without in-edges.
struct Leaves {};
struct Roots {};

// --- filters on a field ---
// Equal: two numbers compare as f64, anything else by JSON equality.
struct WhereEq { std::string field; JsonValue value; };
// Not equal; a node without the field is kept.
struct WhereNeq { std::string field; JsonValue value; };
// The field is a number compared with the bound; any other kind never passes.
struct WhereGt { std::string field; double bound = 0.0; };
struct WhereLt { std::string field; double bound = 0.0; };
struct WhereGte { std::string field; double bound = 0.0; };
struct WhereLte { std::string field; double bound = 0.0; };
// low <= x <= high.
struct WhereBetween { std::string field; double low = 0.0; double high = 0.0; };
// Equal to one of the values (as WhereEq).
struct WhereIn { std::string field; std::vector<JsonValue> values; };
// The field is an array holding every listed value; an empty list keeps every array.
struct ArrayContains { std::string field; std::vector<JsonValue> values; };
// The field is a string matching the pattern ("%" is the only wildcard);
// case_insensitive = ILIKE.
struct Like { std::string field; std::string pattern; bool case_insensitive = false; };

// --- spatial ---
// Geometry within `radius_m` metres of the point (inclusive).
struct StDWithin { double lat = 0.0; double lon = 0.0; double radius_m = 0.0; };
// Geometry contains the point.
struct StContainsPoint { double lat = 0.0; double lon = 0.0; };
// Geometry within / containing / intersecting the polygon ring.
struct StWithin { std::vector<LatLon> ring; };
struct StContains { std::vector<LatLon> ring; };
struct StIntersects { std::vector<LatLon> ring; };
// Geometry in `field` at a distance strictly below `limit_m` from the point.
struct StDistance { std::string field; double lat = 0.0; double lon = 0.0; double limit_m = 0.0; };
// Geometry in `field` with a length / perimeter (metres) / area (square metres) above limit.
struct StLength { std::string field; double limit = 0.0; };
struct StPerimeter { std::string field; double limit = 0.0; };
struct StArea { std::string field; double limit = 0.0; };

// --- index-backed ---
// The k nodes nearest to `query` under the metric of the field's vector index; on a
// non-empty working list only listed nodes compete. `param`: the parameter ($n - 1) that
// `query` was read from, when the text wrote one there; a prepared statement puts each
// run's vector into `query` through it (exec/prepared_vector.h). Running reads only `query`.
struct VectorNear {
  std::string field;
  std::vector<float> query;
  uint64_t k = 0;
  std::optional<uint64_t> param = std::nullopt;
};
// Fuzzy search-index match. Without a budget: terms under 5 bytes match exactly, 5..8
// bytes within 1 edit, longer within 2; an exact term match is preferred to edits.
struct SearchFilter { std::string query; std::optional<uint32_t> typo_budget; };
// BM25 score over the field's index strictly above `min_score`.
struct Bm25Filter { std::string field; std::string query; double min_score = 0.0; };

// --- projection and row shaping (carried out by the select executor) ---
struct ScoreColumn {
  ScoreExpr expr;
  std::string alias;
};
// Adds each column's value under its alias to every result row.
struct ScoreProject { std::vector<ScoreColumn> columns; };

// false = IS NULL (missing or null), true = IS NOT NULL.
struct WhereIsNull { std::string field; bool negated = false; };
// Keeps the nodes that the inner filter rejects. Nest through a Step:
// WhereNot{Step(WhereNot{x})}, since WhereNot{WhereNot{x}} is a copy of the inner one.
struct WhereNot { Box<Step> inner; };
// Keeps the nodes for which at least one branch has all its filters satisfied.
struct WhereOr { std::vector<Pipeline> branches; };

// --- set operations over an independent inner pipeline ---
// Keep the listed nodes that the inner pipeline also yields.
struct Intersect { Pipeline steps; };
// Append, in its order, the inner nodes not already listed.
struct Union { Pipeline steps; };
// Drop the listed nodes that the inner pipeline yields.
struct Subtract { Pipeline steps; };

struct GroupBy { std::vector<std::string> keys; };
// Filters applied to grouped rows.
struct Having { Pipeline filters; };
struct Distinct {};

// --- ordering and paging ---
struct SortKey {
  std::string key;
  bool ascending = true;
};
// By the first key, ties by the next.
struct Sort { std::vector<SortKey> keys; };
// Nearest first; a node without a vector in the field sorts last (kMissingVectorDistance).
struct SortByVector { std::string field; std::vector<float> query; Metric metric = Metric::Cosine; };
struct SortByExpr { ScoreExpr expr; bool ascending = true; };
// Drop the first `count` entries (all when count >= length).
struct Skip { uint64_t count = 0; };
// Keep at most the first `count` entries.
struct Take { uint64_t count = 0; };
// Project each result row onto these projection keys.
struct Select { std::vector<std::string> keys; };

}  // namespace step

// The variant index. It is the index used by the JSON reader and writer and the position of
// the name in the reader's unknown-variant message. Never reorder.
enum class StepKind : uint8_t {
  One = 0,
  Many = 1,
  Collection = 2,
  All = 3,
  Forward = 4,
  Backward = 5,
  Hops = 6,
  HopsTyped = 7,
  Leaves = 8,
  Roots = 9,
  WhereEq = 10,
  WhereNeq = 11,
  WhereGt = 12,
  WhereLt = 13,
  WhereGte = 14,
  WhereLte = 15,
  WhereBetween = 16,
  WhereIn = 17,
  ArrayContains = 18,
  Like = 19,
  StDWithin = 20,
  StContainsPoint = 21,
  StWithin = 22,
  StContains = 23,
  StIntersects = 24,
  StDistance = 25,
  StLength = 26,
  StPerimeter = 27,
  StArea = 28,
  VectorNear = 29,
  SearchFilter = 30,
  Bm25Filter = 31,
  ScoreProject = 32,
  WhereIsNull = 33,
  WhereNot = 34,
  WhereOr = 35,
  Intersect = 36,
  Union = 37,
  Subtract = 38,
  GroupBy = 39,
  Having = 40,
  Distinct = 41,
  Sort = 42,
  SortByVector = 43,
  SortByExpr = 44,
  Skip = 45,
  Take = 46,
  Select = 47,
};

// The geometry tests and measures (ST_*): one contiguous run of kinds.
constexpr bool is_spatial_step(StepKind k) noexcept {
  return k >= StepKind::StDWithin && k <= StepKind::StArea;
}


inline constexpr int kStepKindCount = 48;

using StepVariant = std::variant<
    step::One, step::Many, step::Collection, step::All, step::Forward, step::Backward,
    step::Hops, step::HopsTyped, step::Leaves, step::Roots, step::WhereEq, step::WhereNeq,
    step::WhereGt, step::WhereLt, step::WhereGte, step::WhereLte, step::WhereBetween,
    step::WhereIn, step::ArrayContains, step::Like, step::StDWithin, step::StContainsPoint,
    step::StWithin, step::StContains, step::StIntersects, step::StDistance, step::StLength,
    step::StPerimeter, step::StArea, step::VectorNear, step::SearchFilter, step::Bm25Filter,
    step::ScoreProject, step::WhereIsNull, step::WhereNot, step::WhereOr, step::Intersect,
    step::Union, step::Subtract, step::GroupBy, step::Having, step::Distinct, step::Sort,
    step::SortByVector, step::SortByExpr, step::Skip, step::Take, step::Select>;

// A Step is its variant: use std::visit, std::get_if and std::holds_alternative on it
// directly, and build one from any alternative (Step s = step::Take{10};).
struct Step : StepVariant {
  using VariantBase = StepVariant;
  using StepVariant::StepVariant;
  using StepVariant::operator=;

  StepKind kind() const noexcept { return static_cast<StepKind>(index()); }
};

static_assert(std::variant_size_v<StepVariant> == kStepKindCount);

// The variant's name ("WhereEq", "SortByVector", ...), as written in JSON and EXPLAIN.
std::string_view step_kind_name(StepKind kind) noexcept;

// Exact, case-sensitive lookup of a variant name.
std::optional<StepKind> step_kind_from_name(std::string_view name) noexcept;

}  // namespace quvelon
