// Readers of the plan records' JSON form (grammar in plan_json.h), built on the shared
// record reader so that they share its rules and messages.
//
// The readers recurse once per nested step or expression, and every such level opens a
// JSON array or object first, so the reader's nesting limit bounds the recursion.
#include <array>
#include <optional>
#include <string>

#include "plan/plan_json.h"
#include "plan/plan_json_tables.h"
#include "util/json/reader.h"
#include "util/json/record.h"

namespace quvelon {

namespace {

using json::FieldSpec;
using json::Reader;
using json::VariantShape;
using json::VariantSpec;

constexpr VariantShape kUnit = VariantShape::Unit;
constexpr VariantShape kNewtype = VariantShape::Newtype;
constexpr VariantShape kTuple = VariantShape::Tuple;
constexpr VariantShape kStruct = VariantShape::Struct;

// In variant order; the order of the unknown-variant message.
constexpr std::array<VariantSpec, kStepKindCount> kStepVariants = {{
    {"One", kNewtype},          {"Many", kNewtype},          {"Collection", kNewtype},
    {"All", kUnit},             {"Forward", kNewtype},       {"Backward", kNewtype},
    {"Hops", kNewtype},         {"HopsTyped", kStruct},      {"Leaves", kUnit},
    {"Roots", kUnit},           {"WhereEq", kTuple},         {"WhereNeq", kTuple},
    {"WhereGt", kTuple},        {"WhereLt", kTuple},         {"WhereGte", kTuple},
    {"WhereLte", kTuple},       {"WhereBetween", kTuple},    {"WhereIn", kTuple},
    {"ArrayContains", kTuple},  {"Like", kTuple},            {"StDWithin", kTuple},
    {"StContainsPoint", kTuple}, {"StWithin", kNewtype},     {"StContains", kNewtype},
    {"StIntersects", kNewtype}, {"StDistance", kTuple},      {"StLength", kTuple},
    {"StPerimeter", kTuple},    {"StArea", kTuple},          {"VectorNear", kStruct},
    {"SearchFilter", kTuple},   {"Bm25Filter", kTuple},      {"ScoreProject", kNewtype},
    {"WhereIsNull", kTuple},    {"WhereNot", kNewtype},      {"WhereOr", kNewtype},
    {"Intersect", kNewtype},    {"Union", kNewtype},         {"Subtract", kNewtype},
    {"GroupBy", kNewtype},      {"Having", kNewtype},        {"Distinct", kUnit},
    {"Sort", kNewtype},         {"SortByVector", kStruct},   {"SortByExpr", kStruct},
    {"Skip", kNewtype},         {"Take", kNewtype},          {"Select", kNewtype},
}};

constexpr std::array<VariantSpec, kScoreExprKindCount> kScoreVariants = {{
    {"Lit", kNewtype},        {"Field", kNewtype},     {"Bm25", kStruct},
    {"Bm25Norm", kStruct},    {"SearchScore", kStruct}, {"VectorCosine", kStruct},
    {"VectorL2", kStruct},    {"VectorDot", kStruct},  {"VectorL1", kStruct},
    {"StDistance", kStruct},  {"Add", kTuple},         {"Sub", kTuple},
    {"Mul", kTuple},          {"Div", kTuple},         {"Neg", kNewtype},
}};

constexpr std::array<VariantSpec, kMetricCount> kMetricVariants = {{
    {"Cosine", kUnit}, {"L2", kUnit}, {"Dot", kUnit}, {"L1", kUnit},
}};

constexpr std::array<VariantSpec, kCmpOpCount> kCmpOpVariants = {{
    {"Eq", kUnit}, {"Neq", kUnit}, {"Lt", kUnit}, {"Gt", kUnit},
    {"Lte", kUnit}, {"Gte", kUnit}, {"ILike", kUnit},
}};

// The message texts that name a variant: "tuple variant Step::WhereGt", and with its
// element count "tuple variant Step::WhereGt with 2 elements". Built only on failure paths
// and for fields of compound variants, which are rare outside replay.
std::string variant_text(std::string_view shape, std::string_view record, std::string_view name) {
  std::string out(shape);
  out += " variant ";
  out += record;
  out += "::";
  out += name;
  return out;
}

class PlanReader {
 public:
  explicit PlanReader(Reader& r) : r_(r) {}

  Metric metric() {
    return static_cast<Metric>(json::read_enum(r_, kMetricVariants, [](Reader&, size_t) {}));
  }
  CmpOp cmp_op() {
    return static_cast<CmpOp>(json::read_enum(r_, kCmpOpVariants, [](Reader&, size_t) {}));
  }

  ScoreExpr score_expr() {
    std::optional<ScoreExpr> out;
    json::read_enum(r_, kScoreVariants, [&](Reader&, size_t i) {
      out.emplace(score_value(static_cast<ScoreExprKind>(i)));
    });
    // Every variant carries data, so read_enum either read it or refused the input.
    return std::move(*out);
  }

  Step step() {
    std::optional<Step> out;
    const size_t i = json::read_enum(r_, kStepVariants, [&](Reader&, size_t k) {
      out.emplace(step_value(static_cast<StepKind>(k)));
    });
    if (!out) out.emplace(unit_step(static_cast<StepKind>(i)));
    return std::move(*out);
  }

  Pipeline pipeline() {
    Pipeline out;
    json::read_seq(r_, [&](Reader&) { out.push_back(step()); });
    return out;
  }

  CaseCond case_cond();
  PlainCase plain_case();

 private:
  // A tuple variant's fields: read_elem(i) reads field i.
  template <class F>
  void tuple(std::string_view record, std::string_view name, size_t n, F&& read_elem) {
    const std::string what = variant_text("tuple", record, name);
    json::read_tuple(r_, what, json::with_elements(what, n), n,
                     [&](Reader&, size_t i) { read_elem(i); });
  }

  // A pair: a ring point, a Sort entry, a ScoreProject column, a CASE branch.
  template <class F>
  void pair(std::string_view what, F&& read_elem) {
    json::read_tuple(r_, what, what, 2, [&](Reader&, size_t i) { read_elem(i); });
  }

  std::vector<std::string> string_list() {
    std::vector<std::string> out;
    json::read_seq(r_, [&](Reader& r) { out.push_back(r.read_string()); });
    return out;
  }
  std::vector<LatLon> ring() {
    std::vector<LatLon> out;
    json::read_seq(r_, [&](Reader&) {
      LatLon p{};
      pair("an array of length 2", [&](size_t i) { p[i] = r_.read_f64(); });
      out.push_back(p);
    });
    return out;
  }

  template <class Op>
  ScoreExpr binary(std::string_view name) {
    std::optional<ScoreExpr> left, right;
    tuple("ScoreExpr", name, 2, [&](size_t i) { (i == 0 ? left : right).emplace(score_expr()); });
    return Op{std::move(*left), std::move(*right)};
  }

  // A variant read by its field table (plan_json_tables.h).
  template <class V>
  V by_struct_table() {
    static constexpr auto table = struct_table(plan_tables::Tag<V>{});
    V v;
    json::read_record_into(r_, v, table);
    return v;
  }
  template <class V>
  V by_tuple_table() {
    static constexpr auto table = tuple_table(plan_tables::Tag<V>{});
    V v;
    json::read_tuple_into(r_, v, table);
    return v;
  }

  ScoreExpr score_value(ScoreExprKind kind);
  Step step_value(StepKind kind);
  static Step unit_step(StepKind kind);

  Reader& r_;
};

// --- score expressions ---

ScoreExpr PlanReader::score_value(ScoreExprKind kind) {
  const std::string_view name = score_expr_kind_name(kind);
  switch (kind) {
    case ScoreExprKind::Lit: return score::Lit{r_.read_f64()};
    case ScoreExprKind::Field: return score::Field{r_.read_string()};
    case ScoreExprKind::Bm25: return by_struct_table<score::Bm25>();
    case ScoreExprKind::Bm25Norm: return by_struct_table<score::Bm25Norm>();
    case ScoreExprKind::SearchScore: return by_struct_table<score::SearchScore>();
    case ScoreExprKind::VectorCosine: return by_struct_table<score::VectorCosine>();
    case ScoreExprKind::VectorL2: return by_struct_table<score::VectorL2>();
    case ScoreExprKind::VectorDot: return by_struct_table<score::VectorDot>();
    case ScoreExprKind::VectorL1: return by_struct_table<score::VectorL1>();
    case ScoreExprKind::StDistance: return by_struct_table<score::StDistance>();
    case ScoreExprKind::Add: return binary<score::Add>(name);
    case ScoreExprKind::Sub: return binary<score::Sub>(name);
    case ScoreExprKind::Mul: return binary<score::Mul>(name);
    case ScoreExprKind::Div: return binary<score::Div>(name);
    case ScoreExprKind::Neg: return score::Neg{score_expr()};
  }
  return score::Lit{};
}

// --- steps ---

Step PlanReader::unit_step(StepKind kind) {
  switch (kind) {
    case StepKind::Leaves: return step::Leaves{};
    case StepKind::Roots: return step::Roots{};
    case StepKind::Distinct: return step::Distinct{};
    default: return step::All{};
  }
}

Step PlanReader::step_value(StepKind kind) {
  using namespace step;
  switch (kind) {
    case StepKind::One: return One{r_.read_u64()};
    case StepKind::Many: {
      Many v;
      json::read_seq(r_, [&](Reader& r) { v.ids.push_back(r.read_u64()); });
      return v;
    }
    case StepKind::Collection: return Collection{r_.read_u64()};
    case StepKind::Forward: return Forward{r_.read_u64()};
    case StepKind::Backward: return Backward{r_.read_u64()};
    case StepKind::Hops: return Hops{r_.read_u32()};
    case StepKind::HopsTyped: return by_struct_table<HopsTyped>();
    case StepKind::WhereEq: return by_tuple_table<WhereEq>();
    case StepKind::WhereNeq: return by_tuple_table<WhereNeq>();
    case StepKind::WhereGt: return by_tuple_table<WhereGt>();
    case StepKind::WhereLt: return by_tuple_table<WhereLt>();
    case StepKind::WhereGte: return by_tuple_table<WhereGte>();
    case StepKind::WhereLte: return by_tuple_table<WhereLte>();
    case StepKind::WhereBetween: return by_tuple_table<WhereBetween>();
    case StepKind::WhereIn: return by_tuple_table<WhereIn>();
    case StepKind::ArrayContains: return by_tuple_table<ArrayContains>();
    case StepKind::Like: return by_tuple_table<Like>();
    case StepKind::StDWithin: return by_tuple_table<StDWithin>();
    case StepKind::StContainsPoint: return by_tuple_table<StContainsPoint>();
    case StepKind::StWithin: return StWithin{ring()};
    case StepKind::StContains: return StContains{ring()};
    case StepKind::StIntersects: return StIntersects{ring()};
    case StepKind::StDistance: return by_tuple_table<StDistance>();
    case StepKind::StLength: return by_tuple_table<StLength>();
    case StepKind::StPerimeter: return by_tuple_table<StPerimeter>();
    case StepKind::StArea: return by_tuple_table<StArea>();
    case StepKind::VectorNear: return by_struct_table<VectorNear>();
    case StepKind::SearchFilter: return by_tuple_table<SearchFilter>();
    case StepKind::Bm25Filter: return by_tuple_table<Bm25Filter>();
    case StepKind::ScoreProject: {
      ScoreProject v;
      json::read_seq(r_, [&](Reader&) {
        std::optional<ScoreExpr> expr;
        std::string alias;
        pair("a tuple of size 2", [&](size_t i) {
          if (i == 0) expr.emplace(score_expr()); else alias = r_.read_string();
        });
        v.columns.push_back(ScoreColumn{std::move(*expr), std::move(alias)});
      });
      return v;
    }
    case StepKind::WhereIsNull: return by_tuple_table<WhereIsNull>();
    case StepKind::WhereNot: return WhereNot{step()};
    case StepKind::WhereOr: {
      WhereOr v;
      json::read_seq(r_, [&](Reader&) { v.branches.push_back(pipeline()); });
      return v;
    }
    case StepKind::Intersect: return Intersect{pipeline()};
    case StepKind::Union: return Union{pipeline()};
    case StepKind::Subtract: return Subtract{pipeline()};
    case StepKind::GroupBy: return GroupBy{string_list()};
    case StepKind::Having: return Having{pipeline()};
    case StepKind::Sort: {
      Sort v;
      json::read_seq(r_, [&](Reader&) {
        SortKey k;
        pair("a tuple of size 2", [&](size_t i) {
          if (i == 0) k.key = r_.read_string(); else k.ascending = r_.read_bool();
        });
        v.keys.push_back(std::move(k));
      });
      return v;
    }
    case StepKind::SortByVector: return by_struct_table<SortByVector>();
    case StepKind::SortByExpr: return by_struct_table<SortByExpr>();
    case StepKind::Skip: return Skip{r_.read_u64()};
    case StepKind::Take: return Take{r_.read_u64()};
    case StepKind::Select: return Select{string_list()};
    case StepKind::All:
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::Distinct:
      break;  // unit variants carry no value
  }
  return unit_step(kind);
}

// --- CASE records ---

CaseCond PlanReader::case_cond() { return by_struct_table<CaseCond>(); }

PlainCase PlanReader::plain_case() {
  static constexpr FieldSpec kFields[] = {{"branches"}, {"else_val"}};
  PlainCase c;
  json::read_record(r_, "struct PlainCase", kFields, [&](Reader&, size_t f) {
    if (f == 1) {
      c.else_val = r_.read_value();
      return;
    }
    json::read_seq(r_, [&](Reader&) {
      CaseBranch b;
      pair("a tuple of size 2", [&](size_t i) {
        if (i == 0) b.cond = case_cond(); else b.then = r_.read_value();
      });
      c.branches.push_back(std::move(b));
    });
  });
  return c;
}

template <class F>
auto whole(std::string_view text, F&& read) {
  return json::read_document(text, [&](Reader& r) {
    PlanReader p(r);
    return read(p);
  });
}

}  // namespace

Metric read_metric(json::Reader& r) { return PlanReader(r).metric(); }
ScoreExpr read_score_expr(json::Reader& r) { return PlanReader(r).score_expr(); }
Step read_step(json::Reader& r) { return PlanReader(r).step(); }
Pipeline read_pipeline(json::Reader& r) { return PlanReader(r).pipeline(); }
CmpOp read_cmp_op(json::Reader& r) { return PlanReader(r).cmp_op(); }
PlainCase read_plain_case(json::Reader& r) { return PlanReader(r).plain_case(); }

Metric parse_metric(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.metric(); });
}
ScoreExpr parse_score_expr(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.score_expr(); });
}
Step parse_step(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.step(); });
}
Pipeline parse_pipeline(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.pipeline(); });
}
CmpOp parse_cmp_op(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.cmp_op(); });
}
CaseCond parse_case_cond(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.case_cond(); });
}
PlainCase parse_plain_case(std::string_view text) {
  return whole(text, [](PlanReader& p) { return p.plain_case(); });
}

std::optional<PlainCase> read_case_projection_key(std::string_view key) {
  if (!key.starts_with(kCaseKeyPrefix)) return std::nullopt;
  try {
    return parse_plain_case(key.substr(kCaseKeyPrefix.size()));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace quvelon
