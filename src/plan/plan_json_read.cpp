// Readers of the plan records' JSON form (grammar in plan_json.h), built on the shared
// record reader so that they share its rules and messages.
//
// The readers recurse once per nested step or expression, and every such level opens a
// JSON array or object first, so the reader's nesting limit bounds the recursion.
#include <array>
#include <optional>
#include <string>

#include "plan/plan_json.h"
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

  // A struct variant's named fields, from an object or an array.
  template <class F>
  void fields(std::string_view record, std::string_view name,
              std::span<const FieldSpec> specs, F&& read_field) {
    json::read_record(r_, variant_text("struct", record, name), specs,
                      [&](Reader&, size_t i) { read_field(i); });
  }

  // A pair: a ring point, a Sort entry, a ScoreProject column, a CASE branch.
  template <class F>
  void pair(std::string_view what, F&& read_elem) {
    json::read_tuple(r_, what, what, 2, [&](Reader&, size_t i) { read_elem(i); });
  }

  std::vector<float> f32_list() {
    std::vector<float> out;
    json::read_seq(r_, [&](Reader& r) { out.push_back(r.read_f32()); });
    return out;
  }
  std::vector<std::string> string_list() {
    std::vector<std::string> out;
    json::read_seq(r_, [&](Reader& r) { out.push_back(r.read_string()); });
    return out;
  }
  std::vector<JsonValue> value_list() {
    std::vector<JsonValue> out;
    json::read_seq(r_, [&](Reader& r) { out.push_back(r.read_value()); });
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

  template <class V>
  ScoreExpr vector_leaf(std::string_view name) {
    static constexpr FieldSpec kFields[] = {{"field"}, {"query"}};
    V v;
    fields("ScoreExpr", name, kFields, [&](size_t f) {
      if (f == 0) v.field = r_.read_string(); else v.query = f32_list();
    });
    return v;
  }

  template <class Op>
  ScoreExpr binary(std::string_view name) {
    std::optional<ScoreExpr> left, right;
    tuple("ScoreExpr", name, 2, [&](size_t i) { (i == 0 ? left : right).emplace(score_expr()); });
    return Op{std::move(*left), std::move(*right)};
  }

  template <class V>
  Step field_and_value(std::string_view name) {
    V v;
    tuple("Step", name, 2, [&](size_t i) {
      if (i == 0) v.field = r_.read_string(); else v.value = r_.read_value();
    });
    return v;
  }
  template <class V>
  Step field_and_values(std::string_view name) {
    V v;
    tuple("Step", name, 2, [&](size_t i) {
      if (i == 0) v.field = r_.read_string(); else v.values = value_list();
    });
    return v;
  }
  // (field, number) tuples; `number` selects the member that holds the number.
  template <class V>
  Step field_and_number(std::string_view name, double V::*number) {
    V v;
    tuple("Step", name, 2, [&](size_t i) {
      if (i == 0) v.field = r_.read_string(); else v.*number = r_.read_f64();
    });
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
    case ScoreExprKind::Bm25: {
      static constexpr FieldSpec kFields[] = {{"field"}, {"query"}};
      score::Bm25 v;
      fields("ScoreExpr", name, kFields, [&](size_t f) {
        (f == 0 ? v.field : v.query) = r_.read_string();
      });
      return v;
    }
    case ScoreExprKind::Bm25Norm: {
      static constexpr FieldSpec kFields[] = {{"field"}, {"query"}, {"k"}};
      score::Bm25Norm v;
      fields("ScoreExpr", name, kFields, [&](size_t f) {
        if (f == 2) v.k = r_.read_f64(); else (f == 0 ? v.field : v.query) = r_.read_string();
      });
      return v;
    }
    case ScoreExprKind::SearchScore: {
      static constexpr FieldSpec kFields[] = {{"query"}};
      score::SearchScore v;
      fields("ScoreExpr", name, kFields, [&](size_t) { v.query = r_.read_string(); });
      return v;
    }
    case ScoreExprKind::VectorCosine: return vector_leaf<score::VectorCosine>(name);
    case ScoreExprKind::VectorL2: return vector_leaf<score::VectorL2>(name);
    case ScoreExprKind::VectorDot: return vector_leaf<score::VectorDot>(name);
    case ScoreExprKind::VectorL1: return vector_leaf<score::VectorL1>(name);
    case ScoreExprKind::StDistance: {
      static constexpr FieldSpec kFields[] = {{"field"}, {"lat"}, {"lon"}};
      score::StDistance v;
      fields("ScoreExpr", name, kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string(); else (f == 1 ? v.lat : v.lon) = r_.read_f64();
      });
      return v;
    }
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
  const std::string_view name = step_kind_name(kind);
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
    case StepKind::HopsTyped: {
      static constexpr FieldSpec kFields[] = {{"type_hash"}, {"min_depth"}, {"max_depth"}};
      HopsTyped v;
      fields("Step", name, kFields, [&](size_t f) {
        if (f == 0) v.type_hash = r_.read_u64();
        else (f == 1 ? v.min_depth : v.max_depth) = r_.read_u32();
      });
      return v;
    }
    case StepKind::WhereEq: return field_and_value<WhereEq>(name);
    case StepKind::WhereNeq: return field_and_value<WhereNeq>(name);
    case StepKind::WhereGt: return field_and_number(name, &WhereGt::bound);
    case StepKind::WhereLt: return field_and_number(name, &WhereLt::bound);
    case StepKind::WhereGte: return field_and_number(name, &WhereGte::bound);
    case StepKind::WhereLte: return field_and_number(name, &WhereLte::bound);
    case StepKind::WhereBetween: {
      WhereBetween v;
      tuple("Step", name, 3, [&](size_t i) {
        if (i == 0) v.field = r_.read_string(); else (i == 1 ? v.low : v.high) = r_.read_f64();
      });
      return v;
    }
    case StepKind::WhereIn: return field_and_values<WhereIn>(name);
    case StepKind::ArrayContains: return field_and_values<ArrayContains>(name);
    case StepKind::Like: {
      Like v;
      tuple("Step", name, 3, [&](size_t i) {
        if (i == 2) v.case_insensitive = r_.read_bool();
        else (i == 0 ? v.field : v.pattern) = r_.read_string();
      });
      return v;
    }
    case StepKind::StDWithin: {
      StDWithin v;
      double* slots[] = {&v.lat, &v.lon, &v.radius_m};
      tuple("Step", name, 3, [&](size_t i) { *slots[i] = r_.read_f64(); });
      return v;
    }
    case StepKind::StContainsPoint: {
      StContainsPoint v;
      double* slots[] = {&v.lat, &v.lon};
      tuple("Step", name, 2, [&](size_t i) { *slots[i] = r_.read_f64(); });
      return v;
    }
    case StepKind::StWithin: return StWithin{ring()};
    case StepKind::StContains: return StContains{ring()};
    case StepKind::StIntersects: return StIntersects{ring()};
    case StepKind::StDistance: {
      StDistance v;
      double* slots[] = {nullptr, &v.lat, &v.lon, &v.limit_m};
      tuple("Step", name, 4, [&](size_t i) {
        if (i == 0) v.field = r_.read_string(); else *slots[i] = r_.read_f64();
      });
      return v;
    }
    case StepKind::StLength: return field_and_number(name, &StLength::limit);
    case StepKind::StPerimeter: return field_and_number(name, &StPerimeter::limit);
    case StepKind::StArea: return field_and_number(name, &StArea::limit);
    case StepKind::VectorNear: {
      static constexpr FieldSpec kFields[] = {{"field"}, {"query"}, {"k"}};
      VectorNear v;
      fields("Step", name, kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string();
        else if (f == 1) v.query = f32_list();
        else v.k = r_.read_usize();
      });
      return v;
    }
    case StepKind::SearchFilter: {
      SearchFilter v;
      tuple("Step", name, 2, [&](size_t i) {
        if (i == 0) v.query = r_.read_string();
        else if (!r_.read_null()) v.typo_budget = r_.read_u32();
      });
      return v;
    }
    case StepKind::Bm25Filter: {
      Bm25Filter v;
      tuple("Step", name, 3, [&](size_t i) {
        if (i == 2) v.min_score = r_.read_f64();
        else (i == 0 ? v.field : v.query) = r_.read_string();
      });
      return v;
    }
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
    case StepKind::WhereIsNull: {
      WhereIsNull v;
      tuple("Step", name, 2, [&](size_t i) {
        if (i == 0) v.field = r_.read_string(); else v.negated = r_.read_bool();
      });
      return v;
    }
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
    case StepKind::SortByVector: {
      static constexpr FieldSpec kFields[] = {{"field"}, {"query"}, {"metric"}};
      SortByVector v;
      fields("Step", name, kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string();
        else if (f == 1) v.query = f32_list();
        else v.metric = metric();
      });
      return v;
    }
    case StepKind::SortByExpr: {
      static constexpr FieldSpec kFields[] = {{"expr"}, {"ascending"}};
      std::optional<ScoreExpr> expr;  // required: read_record refuses its absence
      bool ascending = true;
      fields("Step", name, kFields, [&](size_t f) {
        if (f == 0) expr.emplace(score_expr()); else ascending = r_.read_bool();
      });
      return SortByExpr{std::move(*expr), ascending};
    }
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

CaseCond PlanReader::case_cond() {
  static constexpr FieldSpec kFields[] = {{"var"}, {"field"}, {"op"}, {"val"}};
  CaseCond c;
  json::read_record(r_, "struct CaseCond", kFields, [&](Reader&, size_t f) {
    switch (f) {
      case 0: c.var = r_.read_string(); break;
      case 1: c.field = r_.read_string(); break;
      case 2: c.op = cmp_op(); break;
      default: c.val = r_.read_value(); break;
    }
  });
  return c;
}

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
