// Writers of the plan records' JSON form (grammar in plan_json.h).
#include "plan/plan_json.h"
#include "plan/plan_json_tables.h"
#include "util/json/writer.h"

namespace quvelon {

// The serializers here append to `out` and never clear it, so a caller can write a value in the
// middle of a larger text.
void serialize_metric(std::string& out, Metric m) { json::write_string(out, metric_name(m)); }

void serialize_score_expr(std::string& out, const ScoreExpr& e) {
  json::write_tagged_variant<plan_tables::Tables>(out, score_expr_kind_name(e.kind()), e);
}

// The step's kind name is written as the tag, and the shared tables drive the rest, as for score
// expressions.
void serialize_step(std::string& out, const Step& s) {
  json::write_tagged_variant<plan_tables::Tables>(out, step_kind_name(s.kind()), s);
}

void serialize_pipeline(std::string& out, std::span<const Step> steps) {
  out.push_back('[');
  for (size_t i = 0; i < steps.size(); ++i) {
    // The comma goes before each step but the first, so an empty span gives [] and no trailing
    // comma can appear.
    if (i != 0) out.push_back(',');
    serialize_step(out, steps[i]);
  }
  out.push_back(']');
}

std::string step_json(const Step& s) {
  std::string out;
  serialize_step(out, s);
  return out;
}

std::string pipeline_json(std::span<const Step> steps) {
  std::string out;
  serialize_pipeline(out, steps);
  return out;
}

void serialize_cmp_op(std::string& out, CmpOp op) { json::write_string(out, cmp_op_name(op)); }

void serialize_case_cond(std::string& out, const CaseCond& c) {
  json::write_by_table<plan_tables::Tables>(out, c);
}

void serialize_plain_case(std::string& out, const PlainCase& c) {
  json::write_by_table<plan_tables::Tables>(out, c);
}

std::string case_projection_key(const PlainCase& c) {
  // The key starts as the prefix and the JSON is appended to that same string, so the prefix stays
  // in front.
  std::string key(kCaseKeyPrefix);
  serialize_plain_case(key, c);
  return key;
}

}  // namespace quvelon
