// Readers of the plan records' JSON form (grammar in plan_json.h), built on the shared
// record reader so that they share its rules and messages.
//
// The readers recurse once per nested step or expression, and every such level opens a
// JSON array or object first, so the reader's nesting limit bounds the recursion.
#include <array>
#include <string>

#include "plan/plan_json.h"
#include "plan/plan_json_tables.h"
#include "util/json/reader.h"
#include "util/json/record.h"

namespace quvelon {

namespace {

using json::Reader;
using json::VariantShape;
using json::VariantSpec;

// metric() casts the index of the matched row to Metric, so row i must name the metric numbered i:
// "Dot" in row 2 becomes Metric::Dot.
constexpr std::array<VariantSpec, kMetricCount> kMetricVariants = {{
    {"Cosine", VariantShape::Unit}, {"L2", VariantShape::Unit},
    {"Dot", VariantShape::Unit},    {"L1", VariantShape::Unit},
}};

// The rows must follow the numbering of CmpOp, because cmp_op() casts the row index straight to
// the enum.
constexpr std::array<VariantSpec, kCmpOpCount> kCmpOpVariants = {{
    {"Eq", VariantShape::Unit},  {"Neq", VariantShape::Unit}, {"Lt", VariantShape::Unit},
    {"Gt", VariantShape::Unit},  {"Lte", VariantShape::Unit}, {"Gte", VariantShape::Unit},
    {"ILike", VariantShape::Unit},
}};

// Reads one plan value per call from a borrowed json::Reader, which must outlive this object. It
// holds no other state, so a temporary is enough for a single read.
class PlanReader {
 public:
  explicit PlanReader(Reader& r) : r_(r) {}

  Metric metric() {
    // Every row is a Unit variant, with no value after its name, hence the empty payload callback.
    return static_cast<Metric>(json::read_enum(r_, kMetricVariants, [](Reader&, size_t) {}));
  }
  CmpOp cmp_op() {
    return static_cast<CmpOp>(json::read_enum(r_, kCmpOpVariants, [](Reader&, size_t) {}));
  }

  ScoreExpr score_expr() {
    // Built once, on the first call. Row i gets its name from score_expr_kind_name for kind i,
    // while Tables supplies the JSON shape and fields, so the kind numbers and the alternatives of
    // ScoreExpr must stay in step.
    static const auto kVariants = json::variant_specs<plan_tables::Tables, ScoreExpr>(
        [](size_t i) { return score_expr_kind_name(static_cast<ScoreExprKind>(i)); });
    return json::read_tagged_variant<plan_tables::Tables, ScoreExpr>(r_, kVariants);
  }

  Step step() {
    static const auto kVariants = json::variant_specs<plan_tables::Tables, Step>(
        [](size_t i) { return step_kind_name(static_cast<StepKind>(i)); });
    return json::read_tagged_variant<plan_tables::Tables, Step>(r_, kVariants);
  }

  Pipeline pipeline() {
    Pipeline out;
    // Each element goes through step(), which can come back here by way of read_pipeline for a
    // nested pipeline; `[]` leaves the result empty.
    json::read_seq(r_, [&](Reader&) { out.push_back(step()); });
    return out;
  }

  CaseCond case_cond() { return json::read_by_table<plan_tables::Tables, CaseCond>(r_); }
  PlainCase plain_case() { return json::read_by_table<plan_tables::Tables, PlainCase>(r_); }

 private:
  Reader& r_;
};

template <class F>
auto whole(std::string_view text, F&& read) {
  // The PlanReader lives only inside this callback, so `read` has to return its result by value,
  // never a reference into `p`.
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
    // The prefix check above guarantees that substr starts within the key. A key that is the bare
    // prefix leaves an empty text, which is no JSON value and so ends as nullopt.
    return parse_plain_case(key.substr(kCaseKeyPrefix.size()));
  } catch (const JsonError&) {
    // Only JsonError is turned into nullopt; other exceptions, such as a failed allocation, still
    // reach the caller.
    return std::nullopt;
  }
}

}  // namespace quvelon
