// Readers of the plan records' JSON form (grammar in plan_json.h).
//
// Each record is read in one pass over the token-level json::Reader, so that every refusal
// carries the position where reading stopped. The readers recurse once per nested step or
// expression, and every such level opens a JSON array or object first, so the reader's
// nesting limit bounds the recursion.
#include <array>
#include <string>

#include "plan/plan_json.h"
#include "util/json/reader.h"

namespace quvelon {

namespace {

using json::Reader;

// "one of `A`, `B`, ..." (or a single name, or "`A` or `B`"), the expected part of the
// unknown-variant message.
template <size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  std::string out;
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (N > 2) out = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

template <size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

template <size_t N>
std::array<std::string_view, N> names_of(std::string_view (*name)(int)) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = name(static_cast<int>(i));
  return out;
}

const std::array<std::string_view, kStepKindCount>& step_names() {
  static const auto names = names_of<kStepKindCount>(
      [](int i) { return step_kind_name(static_cast<StepKind>(i)); });
  return names;
}
const std::array<std::string_view, kScoreExprKindCount>& score_names() {
  static const auto names = names_of<kScoreExprKindCount>(
      [](int i) { return score_expr_kind_name(static_cast<ScoreExprKind>(i)); });
  return names;
}
const std::array<std::string_view, kMetricCount>& metric_names() {
  static const auto names =
      names_of<kMetricCount>([](int i) { return metric_name(static_cast<Metric>(i)); });
  return names;
}
const std::array<std::string_view, kCmpOpCount>& cmp_op_names() {
  static const auto names =
      names_of<kCmpOpCount>([](int i) { return cmp_op_name(static_cast<CmpOp>(i)); });
  return names;
}

std::string element_count(size_t n) {
  return " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The shape of a variant's value, for "invalid type: unit variant, expected {} variant" and
// the "{kind} variant Record::Name" texts.
enum class Shape : uint8_t { Unit, Newtype, Tuple, Struct };

std::string_view shape_word(Shape s) {
  switch (s) {
    case Shape::Unit: return "unit";
    case Shape::Newtype: return "newtype";
    case Shape::Tuple: return "tuple";
    case Shape::Struct: return "struct";
  }
  return "unit";
}

Shape step_shape(StepKind k) {
  switch (k) {
    case StepKind::All:
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::Distinct:
      return Shape::Unit;
    case StepKind::HopsTyped:
    case StepKind::VectorNear:
    case StepKind::SortByVector:
    case StepKind::SortByExpr:
      return Shape::Struct;
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::Like:
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StPerimeter:
    case StepKind::StArea:
    case StepKind::SearchFilter:
    case StepKind::Bm25Filter:
    case StepKind::WhereIsNull:
      return Shape::Tuple;
    default:
      return Shape::Newtype;
  }
}

Shape score_shape(ScoreExprKind k) {
  switch (k) {
    case ScoreExprKind::Lit:
    case ScoreExprKind::Field:
    case ScoreExprKind::Neg:
      return Shape::Newtype;
    case ScoreExprKind::Add:
    case ScoreExprKind::Sub:
    case ScoreExprKind::Mul:
    case ScoreExprKind::Div:
      return Shape::Tuple;
    default:
      return Shape::Struct;
  }
}

// Names a record or variant in messages: "tuple variant Step::WhereGt" and, with its field
// count, "tuple variant Step::WhereGt with 2 elements". Built only when a message needs it.
// A plain text (`counts` false) names the value the same way in both messages.
struct RecordText {
  std::string_view prefix;  // "tuple variant Step::", "struct "
  std::string_view name;
  size_t fields = 0;
  bool counts = true;

  std::string kind() const { return std::string(prefix) + std::string(name); }
  std::string counted() const { return counts ? kind() + element_count(fields) : kind(); }
};

constexpr RecordText kArrayOfTwo{"an array of length 2", "", 2, false};
constexpr RecordText kTupleOfTwo{"a tuple of size 2", "", 2, false};

RecordText variant_text(Shape shape, std::string_view record, std::string_view name,
                        size_t fields) {
  // The prefixes are static texts: "{shape} variant {record}::".
  static const std::string kPrefixes[2][4] = {
      {"unit variant Step::", "newtype variant Step::", "tuple variant Step::",
       "struct variant Step::"},
      {"unit variant ScoreExpr::", "newtype variant ScoreExpr::", "tuple variant ScoreExpr::",
       "struct variant ScoreExpr::"}};
  const int r = record == "Step" ? 0 : 1;
  return RecordText{kPrefixes[r][static_cast<int>(shape)], name, fields};
}

std::string invalid_length(size_t n, const RecordText& t) {
  return "invalid length " + std::to_string(n) + ", expected " + t.counted();
}

class PlanReader {
 public:
  explicit PlanReader(Reader& r) : r_(r) {}

  Metric metric() {
    const int i = unit_enum(metric_names());
    return static_cast<Metric>(i);
  }

  CmpOp cmp_op() {
    const int i = unit_enum(cmp_op_names());
    return static_cast<CmpOp>(i);
  }

  ScoreExpr score_expr();
  Step step();
  Pipeline pipeline() {
    Pipeline out;
    sequence([&] { out.push_back(step()); });
    return out;
  }
  CaseCond case_cond();
  PlainCase plain_case();

 private:
  // --- enums ---

  // Reads the tag of an externally tagged enum whose variants all carry data: the object
  // `{"Name":` (returns the index; the caller reads the value and calls close_variant) or a
  // bare string, which names no variant of such an enum.
  template <size_t N>
  int open_variant(const std::array<std::string_view, N>& names, Shape (*shape)(int),
                   bool* bare) {
    const int c = r_.peek();
    if (c == '"') {
      std::string_view s = r_.read_str();
      const int i = find_name(names, s);
      if (i < 0) unknown_variant(s, names);
      *bare = true;
      const Shape sh = shape(i);
      if (sh != Shape::Unit) {
        r_.fail_here("invalid type: unit variant, expected " + std::string(shape_word(sh)) +
                     " variant");
      }
      return i;
    }
    if (c == '{') {
      r_.begin_object();
      std::string_view key;
      if (!r_.next_key(true, &key)) r_.fail_here("expected value");
      const int i = find_name(names, key);
      if (i < 0) unknown_variant(key, names);
      r_.colon();
      *bare = false;
      return i;
    }
    if (c < 0) r_.fail_at_peek("EOF while parsing a value");
    r_.fail_at_peek("expected value");
  }

  // The `}` that must follow the one member of a variant object.
  void close_variant() {
    const int c = r_.peek();
    if (c == '}') {
      std::string_view key;
      r_.next_key(false, &key);
      return;
    }
    if (c < 0) r_.fail_here("EOF while parsing an object");
    r_.fail_here("expected value");
  }

  // An enum of unit variants: its name as a string, or `{"Name":null}`.
  template <size_t N>
  int unit_enum(const std::array<std::string_view, N>& names) {
    const int c = r_.peek();
    if (c == '"') {
      std::string_view s = r_.read_str();
      const int i = find_name(names, s);
      if (i < 0) unknown_variant(s, names);
      return i;
    }
    if (c == '{') {
      r_.begin_object();
      std::string_view key;
      if (!r_.next_key(true, &key)) r_.fail_here("expected value");
      const int i = find_name(names, key);
      if (i < 0) unknown_variant(key, names);
      r_.colon();
      unit_value();
      close_variant();
      return i;
    }
    if (c < 0) r_.fail_at_peek("EOF while parsing a value");
    r_.fail_at_peek("expected value");
  }

  // The null value of a unit variant written in the object form.
  void unit_value() {
    if (!r_.read_null()) r_.invalid_type("unit");
  }

  template <size_t N>
  [[noreturn]] void unknown_variant(std::string_view name,
                                    const std::array<std::string_view, N>& names) {
    r_.fail_here("unknown variant `" + std::string(name) + "`, expected " +
                 expected_names(names));
  }

  // --- compound values ---

  // A JSON array of any length; `each` reads one element.
  template <class F>
  void sequence(F&& each) {
    if (r_.peek() != '[') r_.invalid_type("a sequence");
    r_.begin_array();
    for (bool first = true; r_.next_element(first); first = false) each();
  }

  // A fixed-length array form: call next() before each field, then end().
  class Fixed {
   public:
    Fixed(Reader& r, const RecordText& text) : r_(r), text_(text) {
      if (r_.peek() != '[') r_.invalid_type(text_.kind());
      r_.begin_array();
    }
    void next() {
      if (!r_.next_element(i_ == 0)) r_.fail_here(invalid_length(i_, text_));
      ++i_;
    }
    void end() { r_.end_fixed_array(); }

   private:
    Reader& r_;
    RecordText text_;
    size_t i_ = 0;
  };

  // A record of N named fields, from an object (any order, unknown keys skipped) or from
  // the array of its values in order. read_field(i) reads field i at the cursor.
  template <size_t N, class F>
  void record(const RecordText& text, const std::array<std::string_view, N>& fields,
              F&& read_field) {
    const int c = r_.peek();
    if (c == '[') {
      r_.begin_array();
      for (size_t i = 0; i < N; ++i) {
        if (!r_.next_element(i == 0)) r_.fail_here(invalid_length(i, text));
        read_field(i);
      }
      r_.end_fixed_array();
      return;
    }
    if (c != '{') r_.invalid_type(text.kind());
    r_.begin_object();
    std::array<bool, N> seen{};
    std::string_view key;
    for (bool first = true; r_.next_key(first, &key); first = false) {
      const int i = find_name(fields, key);
      if (i < 0) {
        r_.colon();
        r_.skip_value();
        continue;
      }
      if (seen[i]) r_.fail_here("duplicate field `" + std::string(fields[i]) + "`");
      seen[i] = true;
      r_.colon();
      read_field(static_cast<size_t>(i));
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) r_.fail_here("missing field `" + std::string(fields[i]) + "`");
    }
  }

  std::vector<float> f32_list() {
    std::vector<float> out;
    sequence([&] { out.push_back(r_.read_f32()); });
    return out;
  }
  std::vector<std::string> string_list() {
    std::vector<std::string> out;
    sequence([&] { out.push_back(r_.read_string()); });
    return out;
  }
  std::vector<JsonValue> value_list() {
    std::vector<JsonValue> out;
    sequence([&] { out.push_back(r_.read_value()); });
    return out;
  }
  std::vector<LatLon> ring() {
    std::vector<LatLon> out;
    sequence([&] {
      Fixed p(r_, kArrayOfTwo);
      LatLon ll{};
      p.next();
      ll[0] = r_.read_f64();
      p.next();
      ll[1] = r_.read_f64();
      p.end();
      out.push_back(ll);
    });
    return out;
  }

  Step step_value(StepKind kind);
  ScoreExpr score_value(ScoreExprKind kind);

  template <class Op>
  ScoreExpr binary(std::string_view name) {
    Fixed t(r_, variant_text(Shape::Tuple, "ScoreExpr", name, 2));
    t.next();
    ScoreExpr left = score_expr();
    t.next();
    ScoreExpr right = score_expr();
    t.end();
    return Op{std::move(left), std::move(right)};
  }

  Reader& r_;
};

// --- score expressions ---

ScoreExpr PlanReader::score_expr() {
  bool bare = false;
  const int i = open_variant(score_names(),
                             [](int k) { return score_shape(static_cast<ScoreExprKind>(k)); },
                             &bare);
  ScoreExpr e = score_value(static_cast<ScoreExprKind>(i));
  close_variant();
  return e;
}

ScoreExpr PlanReader::score_value(ScoreExprKind kind) {
  const std::string_view name = score_expr_kind_name(kind);
  auto struct_text = [&](size_t n) {
    return variant_text(Shape::Struct, "ScoreExpr", name, n);
  };
  auto vector_leaf = [&](auto leaf) -> ScoreExpr {
    static constexpr std::array<std::string_view, 2> kFields{"field", "query"};
    record(struct_text(2), kFields, [&](size_t f) {
      if (f == 0) leaf.field = r_.read_string(); else leaf.query = f32_list();
    });
    return leaf;
  };
  switch (kind) {
    case ScoreExprKind::Lit: return score::Lit{r_.read_f64()};
    case ScoreExprKind::Field: return score::Field{r_.read_string()};
    case ScoreExprKind::Bm25: {
      static constexpr std::array<std::string_view, 2> kFields{"field", "query"};
      score::Bm25 v;
      record(struct_text(2), kFields, [&](size_t f) {
        (f == 0 ? v.field : v.query) = r_.read_string();
      });
      return v;
    }
    case ScoreExprKind::Bm25Norm: {
      static constexpr std::array<std::string_view, 3> kFields{"field", "query", "k"};
      score::Bm25Norm v;
      record(struct_text(3), kFields, [&](size_t f) {
        if (f == 2) v.k = r_.read_f64(); else (f == 0 ? v.field : v.query) = r_.read_string();
      });
      return v;
    }
    case ScoreExprKind::SearchScore: {
      static constexpr std::array<std::string_view, 1> kFields{"query"};
      score::SearchScore v;
      record(struct_text(1), kFields, [&](size_t) { v.query = r_.read_string(); });
      return v;
    }
    case ScoreExprKind::VectorCosine: return vector_leaf(score::VectorCosine{});
    case ScoreExprKind::VectorL2: return vector_leaf(score::VectorL2{});
    case ScoreExprKind::VectorDot: return vector_leaf(score::VectorDot{});
    case ScoreExprKind::VectorL1: return vector_leaf(score::VectorL1{});
    case ScoreExprKind::StDistance: {
      static constexpr std::array<std::string_view, 3> kFields{"field", "lat", "lon"};
      score::StDistance v;
      record(struct_text(3), kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string();
        else (f == 1 ? v.lat : v.lon) = r_.read_f64();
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

Step PlanReader::step() {
  bool bare = false;
  const int i = open_variant(step_names(),
                             [](int k) { return step_shape(static_cast<StepKind>(k)); }, &bare);
  const auto kind = static_cast<StepKind>(i);
  if (bare) return step_value(kind);  // a unit variant by name
  if (step_shape(kind) == Shape::Unit) unit_value();
  Step s = step_value(kind);
  close_variant();
  return s;
}

// Reads the value of a variant with data at the cursor; for a unit variant it reads nothing.
Step PlanReader::step_value(StepKind kind) {
  using namespace step;
  const std::string_view name = step_kind_name(kind);
  auto tuple = [&](size_t n) { return Fixed(r_, variant_text(Shape::Tuple, "Step", name, n)); };
  auto struct_text = [&](size_t n) { return variant_text(Shape::Struct, "Step", name, n); };
  auto field_and_number = [&](std::string& field, double& number) {
    Fixed t = tuple(2);
    t.next();
    field = r_.read_string();
    t.next();
    number = r_.read_f64();
    t.end();
  };
  auto field_and_value = [&](std::string& field, JsonValue& value) {
    Fixed t = tuple(2);
    t.next();
    field = r_.read_string();
    t.next();
    value = r_.read_value();
    t.end();
  };
  auto field_and_values = [&](std::string& field, std::vector<JsonValue>& values) {
    Fixed t = tuple(2);
    t.next();
    field = r_.read_string();
    t.next();
    values = value_list();
    t.end();
  };

  switch (kind) {
    case StepKind::One: return One{r_.read_u64()};
    case StepKind::Many: {
      Many v;
      sequence([&] { v.ids.push_back(r_.read_u64()); });
      return v;
    }
    case StepKind::Collection: return Collection{r_.read_u64()};
    case StepKind::All: return All{};
    case StepKind::Forward: return Forward{r_.read_u64()};
    case StepKind::Backward: return Backward{r_.read_u64()};
    case StepKind::Hops: return Hops{r_.read_u32()};
    case StepKind::HopsTyped: {
      static constexpr std::array<std::string_view, 3> kFields{"type_hash", "min_depth",
                                                               "max_depth"};
      HopsTyped v;
      record(struct_text(3), kFields, [&](size_t f) {
        if (f == 0) v.type_hash = r_.read_u64();
        else (f == 1 ? v.min_depth : v.max_depth) = r_.read_u32();
      });
      return v;
    }
    case StepKind::Leaves: return Leaves{};
    case StepKind::Roots: return Roots{};
    case StepKind::WhereEq: {
      WhereEq v;
      field_and_value(v.field, v.value);
      return v;
    }
    case StepKind::WhereNeq: {
      WhereNeq v;
      field_and_value(v.field, v.value);
      return v;
    }
    case StepKind::WhereGt: {
      WhereGt v;
      field_and_number(v.field, v.bound);
      return v;
    }
    case StepKind::WhereLt: {
      WhereLt v;
      field_and_number(v.field, v.bound);
      return v;
    }
    case StepKind::WhereGte: {
      WhereGte v;
      field_and_number(v.field, v.bound);
      return v;
    }
    case StepKind::WhereLte: {
      WhereLte v;
      field_and_number(v.field, v.bound);
      return v;
    }
    case StepKind::WhereBetween: {
      WhereBetween v;
      Fixed t = tuple(3);
      t.next();
      v.field = r_.read_string();
      t.next();
      v.low = r_.read_f64();
      t.next();
      v.high = r_.read_f64();
      t.end();
      return v;
    }
    case StepKind::WhereIn: {
      WhereIn v;
      field_and_values(v.field, v.values);
      return v;
    }
    case StepKind::ArrayContains: {
      ArrayContains v;
      field_and_values(v.field, v.values);
      return v;
    }
    case StepKind::Like: {
      Like v;
      Fixed t = tuple(3);
      t.next();
      v.field = r_.read_string();
      t.next();
      v.pattern = r_.read_string();
      t.next();
      v.case_insensitive = r_.read_bool();
      t.end();
      return v;
    }
    case StepKind::StDWithin: {
      StDWithin v;
      Fixed t = tuple(3);
      t.next();
      v.lat = r_.read_f64();
      t.next();
      v.lon = r_.read_f64();
      t.next();
      v.radius_m = r_.read_f64();
      t.end();
      return v;
    }
    case StepKind::StContainsPoint: {
      StContainsPoint v;
      Fixed t = tuple(2);
      t.next();
      v.lat = r_.read_f64();
      t.next();
      v.lon = r_.read_f64();
      t.end();
      return v;
    }
    case StepKind::StWithin: return StWithin{ring()};
    case StepKind::StContains: return StContains{ring()};
    case StepKind::StIntersects: return StIntersects{ring()};
    case StepKind::StDistance: {
      StDistance v;
      Fixed t = tuple(4);
      t.next();
      v.field = r_.read_string();
      t.next();
      v.lat = r_.read_f64();
      t.next();
      v.lon = r_.read_f64();
      t.next();
      v.limit_m = r_.read_f64();
      t.end();
      return v;
    }
    case StepKind::StLength: {
      StLength v;
      field_and_number(v.field, v.limit);
      return v;
    }
    case StepKind::StPerimeter: {
      StPerimeter v;
      field_and_number(v.field, v.limit);
      return v;
    }
    case StepKind::StArea: {
      StArea v;
      field_and_number(v.field, v.limit);
      return v;
    }
    case StepKind::VectorNear: {
      static constexpr std::array<std::string_view, 3> kFields{"field", "query", "k"};
      VectorNear v;
      record(struct_text(3), kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string();
        else if (f == 1) v.query = f32_list();
        else v.k = r_.read_usize();
      });
      return v;
    }
    case StepKind::SearchFilter: {
      SearchFilter v;
      Fixed t = tuple(2);
      t.next();
      v.query = r_.read_string();
      t.next();
      if (!r_.read_null()) v.typo_budget = r_.read_u32();
      t.end();
      return v;
    }
    case StepKind::Bm25Filter: {
      Bm25Filter v;
      Fixed t = tuple(3);
      t.next();
      v.field = r_.read_string();
      t.next();
      v.query = r_.read_string();
      t.next();
      v.min_score = r_.read_f64();
      t.end();
      return v;
    }
    case StepKind::ScoreProject: {
      ScoreProject v;
      sequence([&] {
        Fixed pair(r_, kTupleOfTwo);
        pair.next();
        ScoreExpr e = score_expr();
        pair.next();
        std::string alias = r_.read_string();
        pair.end();
        v.columns.push_back(ScoreColumn{std::move(e), std::move(alias)});
      });
      return v;
    }
    case StepKind::WhereIsNull: {
      WhereIsNull v;
      Fixed t = tuple(2);
      t.next();
      v.field = r_.read_string();
      t.next();
      v.negated = r_.read_bool();
      t.end();
      return v;
    }
    case StepKind::WhereNot: return WhereNot{step()};
    case StepKind::WhereOr: {
      WhereOr v;
      sequence([&] { v.branches.push_back(pipeline()); });
      return v;
    }
    case StepKind::Intersect: return Intersect{pipeline()};
    case StepKind::Union: return Union{pipeline()};
    case StepKind::Subtract: return Subtract{pipeline()};
    case StepKind::GroupBy: return GroupBy{string_list()};
    case StepKind::Having: return Having{pipeline()};
    case StepKind::Distinct: return Distinct{};
    case StepKind::Sort: {
      Sort v;
      sequence([&] {
        Fixed pair(r_, kTupleOfTwo);
        SortKey k;
        pair.next();
        k.key = r_.read_string();
        pair.next();
        k.ascending = r_.read_bool();
        pair.end();
        v.keys.push_back(std::move(k));
      });
      return v;
    }
    case StepKind::SortByVector: {
      static constexpr std::array<std::string_view, 3> kFields{"field", "query", "metric"};
      SortByVector v;
      record(struct_text(3), kFields, [&](size_t f) {
        if (f == 0) v.field = r_.read_string();
        else if (f == 1) v.query = f32_list();
        else v.metric = metric();
      });
      return v;
    }
    case StepKind::SortByExpr: {
      static constexpr std::array<std::string_view, 2> kFields{"expr", "ascending"};
      // The expression has no default; keep it empty until read.
      std::optional<ScoreExpr> expr;
      bool ascending = true;
      record(struct_text(2), kFields, [&](size_t f) {
        if (f == 0) expr.emplace(score_expr()); else ascending = r_.read_bool();
      });
      return SortByExpr{std::move(*expr), ascending};
    }
    case StepKind::Skip: return Skip{r_.read_u64()};
    case StepKind::Take: return Take{r_.read_u64()};
    case StepKind::Select: return Select{string_list()};
  }
  return All{};
}

// --- CASE records ---

CaseCond PlanReader::case_cond() {
  static constexpr std::array<std::string_view, 4> kFields{"var", "field", "op", "val"};
  CaseCond c;
  record(RecordText{"struct ", "CaseCond", 4}, kFields, [&](size_t f) {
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
  static constexpr std::array<std::string_view, 2> kFields{"branches", "else_val"};
  PlainCase c;
  record(RecordText{"struct ", "PlainCase", 2}, kFields, [&](size_t f) {
    if (f == 1) {
      c.else_val = r_.read_value();
      return;
    }
    c.branches.clear();
    sequence([&] {
      Fixed pair(r_, kTupleOfTwo);
      pair.next();
      CaseCond cond = case_cond();
      pair.next();
      JsonValue then = r_.read_value();
      pair.end();
      c.branches.push_back(CaseBranch{std::move(cond), std::move(then)});
    });
  });
  return c;
}

// One whole document: the value, then nothing but whitespace.
template <class F>
auto whole(std::string_view text, F&& read) {
  Reader r(text);
  PlanReader p(r);
  auto v = read(p);
  r.finish();
  return v;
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
