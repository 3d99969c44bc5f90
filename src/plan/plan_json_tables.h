// The field tables of the plan records' struct and tuple variants, shared by
// the writer (plan_json_write.cpp) and the reader (plan_json_read.cpp): one
// row per field, in the order both forms hold them. Private to those files.
//
// `struct_table(tag<T>)` and `tuple_table(tag<T>)` give the table of T where T
// has one; the variants with a newtype or hand-read form have none.
#pragma once

#include <type_traits>

#include "plan/plan_json.h"
#include "util/json/record_table.h"

namespace quvelon::plan_tables {

using json::AnyValue;
using json::Bool;
using json::Custom;
using json::F32;
using json::F64;
using json::field;
using json::List;
using json::Opt;
using json::Str;
using json::U32;
using json::U64;
using json::Usize;

template <class T>
struct Tag {};

using Metrics = Custom<serialize_metric, read_metric>;
using Scores = Custom<serialize_score_expr, read_score_expr>;
using F32s = List<F32>;

// ---- struct variants ------------------------------------------------------------------

constexpr auto struct_table(Tag<score::Bm25>) {
  return json::record_table("struct variant ScoreExpr::Bm25", field<Str>("field", &score::Bm25::field),
                            field<Str>("query", &score::Bm25::query));
}
constexpr auto struct_table(Tag<score::Bm25Norm>) {
  return json::record_table(
      "struct variant ScoreExpr::Bm25Norm", field<Str>("field", &score::Bm25Norm::field),
      field<Str>("query", &score::Bm25Norm::query), field<F64>("k", &score::Bm25Norm::k));
}
constexpr auto struct_table(Tag<score::SearchScore>) {
  return json::record_table("struct variant ScoreExpr::SearchScore",
                            field<Str>("query", &score::SearchScore::query));
}
template <class V>
constexpr auto vector_leaf_table(std::string_view what) {
  return json::record_table(what, field<Str>("field", &V::field), field<F32s>("query", &V::query));
}
constexpr auto struct_table(Tag<score::VectorCosine>) {
  return vector_leaf_table<score::VectorCosine>("struct variant ScoreExpr::VectorCosine");
}
constexpr auto struct_table(Tag<score::VectorL2>) {
  return vector_leaf_table<score::VectorL2>("struct variant ScoreExpr::VectorL2");
}
constexpr auto struct_table(Tag<score::VectorDot>) {
  return vector_leaf_table<score::VectorDot>("struct variant ScoreExpr::VectorDot");
}
constexpr auto struct_table(Tag<score::VectorL1>) {
  return vector_leaf_table<score::VectorL1>("struct variant ScoreExpr::VectorL1");
}
constexpr auto struct_table(Tag<score::StDistance>) {
  return json::record_table(
      "struct variant ScoreExpr::StDistance", field<Str>("field", &score::StDistance::field),
      field<F64>("lat", &score::StDistance::lat), field<F64>("lon", &score::StDistance::lon));
}
constexpr auto struct_table(Tag<step::HopsTyped>) {
  return json::record_table("struct variant Step::HopsTyped",
                            field<U64>("type_hash", &step::HopsTyped::type_hash),
                            field<U32>("min_depth", &step::HopsTyped::min_depth),
                            field<U32>("max_depth", &step::HopsTyped::max_depth));
}
constexpr auto struct_table(Tag<step::VectorNear>) {
  return json::record_table(
      "struct variant Step::VectorNear", field<Str>("field", &step::VectorNear::field),
      field<F32s>("query", &step::VectorNear::query), field<Usize>("k", &step::VectorNear::k));
}
constexpr auto struct_table(Tag<step::SortByVector>) {
  return json::record_table("struct variant Step::SortByVector",
                            field<Str>("field", &step::SortByVector::field),
                            field<F32s>("query", &step::SortByVector::query),
                            field<Metrics>("metric", &step::SortByVector::metric));
}
constexpr auto struct_table(Tag<step::SortByExpr>) {
  return json::record_table("struct variant Step::SortByExpr",
                            field<Scores>("expr", &step::SortByExpr::expr),
                            field<Bool>("ascending", &step::SortByExpr::ascending));
}
constexpr auto struct_table(Tag<CaseCond>) {
  return json::record_table("struct CaseCond", field<Str>("var", &CaseCond::var),
                            field<Str>("field", &CaseCond::field),
                            field<Custom<serialize_cmp_op, read_cmp_op>>("op", &CaseCond::op),
                            field<AnyValue>("val", &CaseCond::val));
}

// ---- tuple variants -------------------------------------------------------------------

template <class V>
constexpr auto field_and_value(std::string_view what) {
  return json::record_table(what, field<Str>("", &V::field), field<AnyValue>("", &V::value));
}
template <class V>
constexpr auto field_and_values(std::string_view what) {
  return json::record_table(what, field<Str>("", &V::field), field<List<AnyValue>>("", &V::values));
}
template <class V>
constexpr auto field_and_number(std::string_view what, double V::*number) {
  return json::record_table(what, field<Str>("", &V::field), field<F64>("", number));
}

constexpr auto tuple_table(Tag<step::WhereEq>) {
  return field_and_value<step::WhereEq>("tuple variant Step::WhereEq");
}
constexpr auto tuple_table(Tag<step::WhereNeq>) {
  return field_and_value<step::WhereNeq>("tuple variant Step::WhereNeq");
}
constexpr auto tuple_table(Tag<step::WhereGt>) {
  return field_and_number("tuple variant Step::WhereGt", &step::WhereGt::bound);
}
constexpr auto tuple_table(Tag<step::WhereLt>) {
  return field_and_number("tuple variant Step::WhereLt", &step::WhereLt::bound);
}
constexpr auto tuple_table(Tag<step::WhereGte>) {
  return field_and_number("tuple variant Step::WhereGte", &step::WhereGte::bound);
}
constexpr auto tuple_table(Tag<step::WhereLte>) {
  return field_and_number("tuple variant Step::WhereLte", &step::WhereLte::bound);
}
constexpr auto tuple_table(Tag<step::WhereBetween>) {
  return json::record_table("tuple variant Step::WhereBetween",
                            field<Str>("", &step::WhereBetween::field),
                            field<F64>("", &step::WhereBetween::low),
                            field<F64>("", &step::WhereBetween::high));
}
constexpr auto tuple_table(Tag<step::WhereIn>) {
  return field_and_values<step::WhereIn>("tuple variant Step::WhereIn");
}
constexpr auto tuple_table(Tag<step::ArrayContains>) {
  return field_and_values<step::ArrayContains>("tuple variant Step::ArrayContains");
}
constexpr auto tuple_table(Tag<step::Like>) {
  return json::record_table("tuple variant Step::Like", field<Str>("", &step::Like::field),
                            field<Str>("", &step::Like::pattern),
                            field<Bool>("", &step::Like::case_insensitive));
}
constexpr auto tuple_table(Tag<step::StDWithin>) {
  return json::record_table("tuple variant Step::StDWithin", field<F64>("", &step::StDWithin::lat),
                            field<F64>("", &step::StDWithin::lon),
                            field<F64>("", &step::StDWithin::radius_m));
}
constexpr auto tuple_table(Tag<step::StContainsPoint>) {
  return json::record_table("tuple variant Step::StContainsPoint",
                            field<F64>("", &step::StContainsPoint::lat),
                            field<F64>("", &step::StContainsPoint::lon));
}
constexpr auto tuple_table(Tag<step::StDistance>) {
  return json::record_table(
      "tuple variant Step::StDistance", field<Str>("", &step::StDistance::field),
      field<F64>("", &step::StDistance::lat), field<F64>("", &step::StDistance::lon),
      field<F64>("", &step::StDistance::limit_m));
}
constexpr auto tuple_table(Tag<step::StLength>) {
  return field_and_number("tuple variant Step::StLength", &step::StLength::limit);
}
constexpr auto tuple_table(Tag<step::StPerimeter>) {
  return field_and_number("tuple variant Step::StPerimeter", &step::StPerimeter::limit);
}
constexpr auto tuple_table(Tag<step::StArea>) {
  return field_and_number("tuple variant Step::StArea", &step::StArea::limit);
}
constexpr auto tuple_table(Tag<step::SearchFilter>) {
  return json::record_table("tuple variant Step::SearchFilter",
                            field<Str>("", &step::SearchFilter::query),
                            field<Opt<U32>>("", &step::SearchFilter::typo_budget));
}
constexpr auto tuple_table(Tag<step::Bm25Filter>) {
  return json::record_table("tuple variant Step::Bm25Filter",
                            field<Str>("", &step::Bm25Filter::field),
                            field<Str>("", &step::Bm25Filter::query),
                            field<F64>("", &step::Bm25Filter::min_score));
}
constexpr auto tuple_table(Tag<step::WhereIsNull>) {
  return json::record_table("tuple variant Step::WhereIsNull",
                            field<Str>("", &step::WhereIsNull::field),
                            field<Bool>("", &step::WhereIsNull::negated));
}

template <class T>
concept HasStructTable = requires { struct_table(Tag<T>{}); };
template <class T>
concept HasTupleTable = requires { tuple_table(Tag<T>{}); };

}  // namespace quvelon::plan_tables
