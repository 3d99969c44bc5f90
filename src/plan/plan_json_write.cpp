// Writers of the plan records' JSON form (grammar in plan_json.h).
#include <type_traits>

#include "plan/plan_json.h"
#include "plan/plan_json_tables.h"
#include "util/json/writer.h"

namespace quvelon {

namespace {

using json::ArrayWriter;
using json::ObjectWriter;
using json::write_bool;
using json::write_f64;
using json::write_string;
using json::write_u64;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Opens `{"Name":` of a tagged variant; the caller writes the value and calls close_tag.
void open_tag(std::string& out, std::string_view name) {
  out.push_back('{');
  write_string(out, name);
  out.push_back(':');
}
void close_tag(std::string& out) { out.push_back('}'); }

void write_string_list(std::string& out, const std::vector<std::string>& v) {
  ArrayWriter a(out);
  for (const std::string& s : v) {
    a.next();
    write_string(out, s);
  }
  a.end();
}

void write_ring(std::string& out, const std::vector<LatLon>& ring) {
  ArrayWriter a(out);
  for (const LatLon& p : ring) {
    a.next();
    out.push_back('[');
    write_f64(out, p[0]);
    out.push_back(',');
    write_f64(out, p[1]);
    out.push_back(']');
  }
  a.end();
}

// The fields of a tuple variant, comma separated inside "[...]".
struct TupleWriter {
  std::string& out;
  bool first = true;
  explicit TupleWriter(std::string& o) : out(o) { out.push_back('['); }
  TupleWriter& sep() {
    if (!first) out.push_back(',');
    first = false;
    return *this;
  }
  TupleWriter& str(std::string_view s) { sep(); write_string(out, s); return *this; }
  TupleWriter& boolean(bool b) { sep(); write_bool(out, b); return *this; }
  void end() { out.push_back(']'); }
};

}  // namespace

void serialize_metric(std::string& out, Metric m) { write_string(out, metric_name(m)); }

void serialize_score_expr(std::string& out, const ScoreExpr& e) {
  open_tag(out, score_expr_kind_name(e.kind()));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (plan_tables::HasStructTable<T>) {
          static constexpr auto table = struct_table(plan_tables::Tag<T>{});
          json::write_record(out, v, table);
        } else if constexpr (std::is_same_v<T, score::Lit>) {
          write_f64(out, v.value);
        } else if constexpr (std::is_same_v<T, score::Field>) {
          write_string(out, v.name);
        } else if constexpr (std::is_same_v<T, score::Add> || std::is_same_v<T, score::Sub> ||
                             std::is_same_v<T, score::Mul> || std::is_same_v<T, score::Div>) {
          out.push_back('[');
          serialize_score_expr(out, *v.left);
          out.push_back(',');
          serialize_score_expr(out, *v.right);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, score::Neg>) {
          serialize_score_expr(out, *v.operand);
        } else {
          static_assert(kAlwaysFalse<T>, "every ScoreExpr variant is written");
        }
      },
      static_cast<const ScoreExprVariant&>(e));
  close_tag(out);
}

void serialize_pipeline(std::string& out, std::span<const Step> steps) {
  out.push_back('[');
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i != 0) out.push_back(',');
    serialize_step(out, steps[i]);
  }
  out.push_back(']');
}

void serialize_step(std::string& out, const Step& s) {
  const std::string_view name = step_kind_name(s.kind());
  if (std::holds_alternative<step::All>(s) || std::holds_alternative<step::Leaves>(s) ||
      std::holds_alternative<step::Roots>(s) || std::holds_alternative<step::Distinct>(s)) {
    write_string(out, name);
    return;
  }
  open_tag(out, name);
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        using namespace step;
        if constexpr (plan_tables::HasStructTable<T>) {
          static constexpr auto table = struct_table(plan_tables::Tag<T>{});
          json::write_record(out, v, table);
        } else if constexpr (plan_tables::HasTupleTable<T>) {
          static constexpr auto table = tuple_table(plan_tables::Tag<T>{});
          json::write_tuple(out, v, table);
        } else if constexpr (std::is_same_v<T, One>) {
          write_u64(out, v.id);
        } else if constexpr (std::is_same_v<T, Many>) {
          ArrayWriter a(out);
          for (uint64_t id : v.ids) { a.next(); write_u64(out, id); }
          a.end();
        } else if constexpr (std::is_same_v<T, Collection>) {
          write_u64(out, v.key);
        } else if constexpr (std::is_same_v<T, Forward> || std::is_same_v<T, Backward>) {
          write_u64(out, v.type_hash);
        } else if constexpr (std::is_same_v<T, Hops>) {
          write_u64(out, v.count);
        } else if constexpr (std::is_same_v<T, StWithin> || std::is_same_v<T, StContains> ||
                             std::is_same_v<T, StIntersects>) {
          write_ring(out, v.ring);
        } else if constexpr (std::is_same_v<T, ScoreProject>) {
          ArrayWriter a(out);
          for (const ScoreColumn& c : v.columns) {
            a.next();
            out.push_back('[');
            serialize_score_expr(out, c.expr);
            out.push_back(',');
            write_string(out, c.alias);
            out.push_back(']');
          }
          a.end();
        } else if constexpr (std::is_same_v<T, WhereNot>) {
          serialize_step(out, *v.inner);
        } else if constexpr (std::is_same_v<T, WhereOr>) {
          ArrayWriter a(out);
          for (const Pipeline& branch : v.branches) { a.next(); serialize_pipeline(out, branch); }
          a.end();
        } else if constexpr (std::is_same_v<T, Intersect> || std::is_same_v<T, Union> ||
                             std::is_same_v<T, Subtract>) {
          serialize_pipeline(out, v.steps);
        } else if constexpr (std::is_same_v<T, GroupBy> || std::is_same_v<T, Select>) {
          write_string_list(out, v.keys);
        } else if constexpr (std::is_same_v<T, Having>) {
          serialize_pipeline(out, v.filters);
        } else if constexpr (std::is_same_v<T, Sort>) {
          ArrayWriter a(out);
          for (const SortKey& k : v.keys) {
            a.next();
            TupleWriter(out).str(k.key).boolean(k.ascending).end();
          }
          a.end();
        } else if constexpr (std::is_same_v<T, Skip> || std::is_same_v<T, Take>) {
          write_u64(out, v.count);
        } else if constexpr (std::is_same_v<T, All> || std::is_same_v<T, Leaves> ||
                             std::is_same_v<T, Roots> || std::is_same_v<T, Distinct>) {
          // Unit variants are written as bare names above.
        } else {
          static_assert(kAlwaysFalse<T>, "every Step variant is written");
        }
      },
      static_cast<const StepVariant&>(s));
  close_tag(out);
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

void serialize_cmp_op(std::string& out, CmpOp op) { write_string(out, cmp_op_name(op)); }

void serialize_case_cond(std::string& out, const CaseCond& c) {
  static constexpr auto table = struct_table(plan_tables::Tag<CaseCond>{});
  json::write_record(out, c, table);
}

void serialize_plain_case(std::string& out, const PlainCase& c) {
  ObjectWriter o(out);
  o.key("branches");
  ArrayWriter a(out);
  for (const CaseBranch& b : c.branches) {
    a.next();
    out.push_back('[');
    serialize_case_cond(out, b.cond);
    out.push_back(',');
    json::write(out, b.then);
    out.push_back(']');
  }
  a.end();
  o.key("else_val");
  json::write(out, c.else_val);
  o.end();
}

std::string case_projection_key(const PlainCase& c) {
  std::string key(kCaseKeyPrefix);
  serialize_plain_case(key, c);
  return key;
}

}  // namespace quvelon
