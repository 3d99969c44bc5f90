// The field tables of the plan records' struct and tuple variants, shared by
// the writer (plan_json_write.cpp) and the reader (plan_json_read.cpp): one
// row per field, in the order both forms hold them. Private to those files.
//
// `Tables` holds them for util/json/record_table.h's tagged variants:
// `struct_table(Tag<T>)`, `tuple_table(Tag<T>)` and `newtype_table(Tag<T>)`
// give the table of a variant T by its JSON shape (a variant with none of
// them is a unit variant); `pair_table(Tag<T>)` is the table of a pair inside
// a variant (a Sort key, a ScoreProject column, a CASE branch).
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
using json::Pointee;
using json::Str;
using json::Tag;
using json::U32;
using json::U64;
using json::Usize;

using Metrics = Custom<serialize_metric, read_metric>;
using Scores = Custom<serialize_score_expr, read_score_expr>;
using Steps = Custom<serialize_step, read_step>;
using Pipelines = Custom<serialize_pipeline, read_pipeline>;
using F32s = List<F32>;
using Strs = List<Str>;
using Ring = List<json::FixedArray<F64, 2>>;

// A nested record by its struct table or its pair table.
template <class T>
struct StructOf;
// Only declared here because the tables below name StructOf and PairOf as codecs, while their
// bodies call functions of Tables whose deduced return types are known only once that class is
// complete.
template <class T>
struct PairOf;

// Stateless overload sets: the empty Tag<T> argument picks the table for T at compile time. Which
// function name carries the overload also decides the JSON shape, so moving a variant from
// tuple_table to struct_table changes its stored form, not just its code.
struct Tables {
  // ---- struct variants ------------------------------------------------------------------

  static constexpr auto struct_table(Tag<score::Bm25>) {
    // The quoted keys are the JSON names and are independent of the C++ members. Renaming a member
    // is harmless, but changing a key stops text that was already written from reading back.
    return json::record_table("struct variant ScoreExpr::Bm25", field<Str>("field", &score::Bm25::field),
                              field<Str>("query", &score::Bm25::query));
  }
  static constexpr auto struct_table(Tag<score::Bm25Norm>) {
    // `k` uses the F64 codec because it is a fractional parameter here; the `k` of VectorNear is a
    // count and uses Usize.
    return json::record_table(
        "struct variant ScoreExpr::Bm25Norm", field<Str>("field", &score::Bm25Norm::field),
        field<Str>("query", &score::Bm25Norm::query), field<F64>("k", &score::Bm25Norm::k));
  }
  static constexpr auto struct_table(Tag<score::SearchScore>) {
    return json::record_table("struct variant ScoreExpr::SearchScore",
                              field<Str>("query", &score::SearchScore::query));
  }
  template <class V>
  static constexpr auto vector_leaf_table(std::string_view what) {
    // Shared by the four vector leaves, which differ only in the text passed as `what`. V must
    // have members named `field` and `query`; a leaf that gains another member needs its own
    // table.
    return json::record_table(what, field<Str>("field", &V::field), field<F32s>("query", &V::query));
  }
  static constexpr auto struct_table(Tag<score::VectorCosine>) {
    return vector_leaf_table<score::VectorCosine>("struct variant ScoreExpr::VectorCosine");
  }
  static constexpr auto struct_table(Tag<score::VectorL2>) {
    return vector_leaf_table<score::VectorL2>("struct variant ScoreExpr::VectorL2");
  }
  static constexpr auto struct_table(Tag<score::VectorDot>) {
    return vector_leaf_table<score::VectorDot>("struct variant ScoreExpr::VectorDot");
  }
  static constexpr auto struct_table(Tag<score::VectorL1>) {
    return vector_leaf_table<score::VectorL1>("struct variant ScoreExpr::VectorL1");
  }
  static constexpr auto struct_table(Tag<score::StDistance>) {
    return json::record_table(
        "struct variant ScoreExpr::StDistance", field<Str>("field", &score::StDistance::field),
        field<F64>("lat", &score::StDistance::lat), field<F64>("lon", &score::StDistance::lon));
  }
  static constexpr auto struct_table(Tag<step::HopsTyped>) {
    // Rows are in output order, so a step with hash 7 and depths 1 to 3 has the form
    // {"HopsTyped":{"type_hash":7,"min_depth":1,"max_depth":3}}. The table does not compare the
    // two depths.
    return json::record_table("struct variant Step::HopsTyped",
                              field<U64>("type_hash", &step::HopsTyped::type_hash),
                              field<U32>("min_depth", &step::HopsTyped::min_depth),
                              field<U32>("max_depth", &step::HopsTyped::max_depth));
  }
  static constexpr auto struct_table(Tag<step::VectorNear>) {
    return json::record_table(
        "struct variant Step::VectorNear", field<Str>("field", &step::VectorNear::field),
        field<F32s>("query", &step::VectorNear::query), field<Usize>("k", &step::VectorNear::k),
        // Written only when the query came from a parameter; a form without it (one written
        // before the step kept the place, in either form) reads as one that did not.
        field<Opt<U64>>("param", &step::VectorNear::param, json::FieldMode::Defaulted,
                        json::WriteRule::IfPresent));
  }
  static constexpr auto struct_table(Tag<step::SortByVector>) {
    // Metrics goes through serialize_metric and read_metric, so the metric appears by name, as in
    // "metric":"L2", and not by its number.
    return json::record_table("struct variant Step::SortByVector",
                              field<Str>("field", &step::SortByVector::field),
                              field<F32s>("query", &step::SortByVector::query),
                              field<Metrics>("metric", &step::SortByVector::metric));
  }
  static constexpr auto struct_table(Tag<step::SortByExpr>) {
    // Scores hands the expression to read_score_expr, which opens a nested tagged record:
    // {"SortByExpr":{"expr":{"Field":"age"},"ascending":true}}.
    return json::record_table("struct variant Step::SortByExpr",
                              field<Scores>("expr", &step::SortByExpr::expr),
                              field<Bool>("ascending", &step::SortByExpr::ascending));
  }
  static constexpr auto struct_table(Tag<CaseCond>) {
    // CaseCond is a plain record and not a variant, so no variant name wraps it:
    // {"var":"n","field":"age","op":"Gt","val":30}. It is reached through StructOf inside a CASE
    // branch, or directly by parse_case_cond.
    return json::record_table("struct CaseCond", field<Str>("var", &CaseCond::var),
                              field<Str>("field", &CaseCond::field),
                              field<Custom<serialize_cmp_op, read_cmp_op>>("op", &CaseCond::op),
                              field<AnyValue>("val", &CaseCond::val));
  }

  // ---- tuple variants -------------------------------------------------------------------

  template <class V>
  static constexpr auto field_and_value(std::string_view what) {
    // Tuple rows have empty names because position alone identifies a value:
    // {"WhereEq":["age",30]} puts "age" in `field` and 30 in `value`. AnyValue leaves the type of
    // the second element open.
    return json::record_table(what, field<Str>("", &V::field), field<AnyValue>("", &V::value));
  }
  template <class V>
  static constexpr auto field_and_values(std::string_view what) {
    // The values form one nested array in second place and are not spread over the outer one:
    // {"WhereIn":["tag",["a","b"]]}. The outer array therefore has two elements however many
    // values there are.
    return json::record_table(what, field<Str>("", &V::field), field<List<AnyValue>>("", &V::values));
  }
  template <class V>
  static constexpr auto field_and_number(std::string_view what, double V::*number) {
    // The member is passed as a pointer because the steps name it differently, `bound` in the
    // comparisons and `limit` in the geometry steps. Passing it also lets V be deduced, so callers
    // need no template argument.
    return json::record_table(what, field<Str>("", &V::field), field<F64>("", number));
  }

  static constexpr auto tuple_table(Tag<step::WhereEq>) {
    return field_and_value<step::WhereEq>("tuple variant Step::WhereEq");
  }
  static constexpr auto tuple_table(Tag<step::WhereNeq>) {
    return field_and_value<step::WhereNeq>("tuple variant Step::WhereNeq");
  }
  static constexpr auto tuple_table(Tag<step::WhereGt>) {
    return field_and_number("tuple variant Step::WhereGt", &step::WhereGt::bound);
  }
  static constexpr auto tuple_table(Tag<step::WhereLt>) {
    return field_and_number("tuple variant Step::WhereLt", &step::WhereLt::bound);
  }
  static constexpr auto tuple_table(Tag<step::WhereGte>) {
    return field_and_number("tuple variant Step::WhereGte", &step::WhereGte::bound);
  }
  static constexpr auto tuple_table(Tag<step::WhereLte>) {
    return field_and_number("tuple variant Step::WhereLte", &step::WhereLte::bound);
  }
  static constexpr auto tuple_table(Tag<step::WhereBetween>) {
    // Both bounds are unnamed numbers, so only their order tells them apart:
    // {"WhereBetween":["age",18,65]} gives low 18 and high 65. Swapping these rows would still
    // compile and would silently exchange the bounds of stored steps.
    return json::record_table("tuple variant Step::WhereBetween",
                              field<Str>("", &step::WhereBetween::field),
                              field<F64>("", &step::WhereBetween::low),
                              field<F64>("", &step::WhereBetween::high));
  }
  static constexpr auto tuple_table(Tag<step::WhereIn>) {
    return field_and_values<step::WhereIn>("tuple variant Step::WhereIn");
  }
  static constexpr auto tuple_table(Tag<step::ArrayContains>) {
    return field_and_values<step::ArrayContains>("tuple variant Step::ArrayContains");
  }
  static constexpr auto tuple_table(Tag<step::Like>) {
    // The flag comes last and is a JSON boolean, as in {"Like":["name","a%",true]} for a match
    // that ignores case.
    return json::record_table("tuple variant Step::Like", field<Str>("", &step::Like::field),
                              field<Str>("", &step::Like::pattern),
                              field<Bool>("", &step::Like::case_insensitive));
  }
  static constexpr auto tuple_table(Tag<step::StDWithin>) {
    // Three bare numbers in the order latitude, longitude, radius. Unlike StDistance below, the
    // step carries no field name, so the array starts directly with the latitude.
    return json::record_table("tuple variant Step::StDWithin", field<F64>("", &step::StDWithin::lat),
                              field<F64>("", &step::StDWithin::lon),
                              field<F64>("", &step::StDWithin::radius_m));
  }
  static constexpr auto tuple_table(Tag<step::StContainsPoint>) {
    return json::record_table("tuple variant Step::StContainsPoint",
                              field<F64>("", &step::StContainsPoint::lat),
                              field<F64>("", &step::StContainsPoint::lon));
  }
  static constexpr auto tuple_table(Tag<step::StDistance>) {
    // The field name comes first and the limit last, with the point between them. This is the
    // filter step; the score expression of the same name is a struct variant with named keys and
    // no limit.
    return json::record_table(
        "tuple variant Step::StDistance", field<Str>("", &step::StDistance::field),
        field<F64>("", &step::StDistance::lat), field<F64>("", &step::StDistance::lon),
        field<F64>("", &step::StDistance::limit_m));
  }
  static constexpr auto tuple_table(Tag<step::StLength>) {
    return field_and_number("tuple variant Step::StLength", &step::StLength::limit);
  }
  static constexpr auto tuple_table(Tag<step::StPerimeter>) {
    return field_and_number("tuple variant Step::StPerimeter", &step::StPerimeter::limit);
  }
  static constexpr auto tuple_table(Tag<step::StArea>) {
    return field_and_number("tuple variant Step::StArea", &step::StArea::limit);
  }
  static constexpr auto tuple_table(Tag<step::SearchFilter>) {
    // The optional budget is held by position, so it has neither the Defaulted mode nor the
    // IfPresent rule that VectorNear gives its `param`.
    return json::record_table("tuple variant Step::SearchFilter",
                              field<Str>("", &step::SearchFilter::query),
                              field<Opt<U32>>("", &step::SearchFilter::typo_budget));
  }
  static constexpr auto tuple_table(Tag<step::Bm25Filter>) {
    // Two strings stand side by side here, the field before the query, so exchanging them would
    // pass the type checks and search for the wrong text.
    return json::record_table("tuple variant Step::Bm25Filter",
                              field<Str>("", &step::Bm25Filter::field),
                              field<Str>("", &step::Bm25Filter::query),
                              field<F64>("", &step::Bm25Filter::min_score));
  }
  static constexpr auto tuple_table(Tag<step::WhereIsNull>) {
    return json::record_table("tuple variant Step::WhereIsNull",
                              field<Str>("", &step::WhereIsNull::field),
                              field<Bool>("", &step::WhereIsNull::negated));
  }

  template <class V>
  static constexpr auto operands(std::string_view what) {
    // Each operand is a full score expression behind a pointer, which is what lets expressions
    // nest. The order matters for Sub and Div: {"Sub":[{"Lit":5},{"Lit":2}]} has left 5 and right
    // 2.
    return json::record_table(what, field<Pointee<Scores>>("", &V::left),
                              field<Pointee<Scores>>("", &V::right));
  }
  static constexpr auto tuple_table(Tag<score::Add>) { return operands<score::Add>("tuple variant ScoreExpr::Add"); }
  static constexpr auto tuple_table(Tag<score::Sub>) { return operands<score::Sub>("tuple variant ScoreExpr::Sub"); }
  static constexpr auto tuple_table(Tag<score::Mul>) { return operands<score::Mul>("tuple variant ScoreExpr::Mul"); }
  static constexpr auto tuple_table(Tag<score::Div>) { return operands<score::Div>("tuple variant ScoreExpr::Div"); }

  // ---- newtype variants -----------------------------------------------------------------

  template <class Codec, class V, class F>
  static constexpr auto newtype(F V::*member) {
    // A one-row table with no names, since the value follows the variant name directly:
    // {"Take":10}, not {"Take":[10]}. Codec must be spelled out by the caller, while V and F are
    // deduced from the member pointer.
    return json::record_table("", field<Codec>("", member));
  }

  static constexpr auto newtype_table(Tag<score::Lit>) { return newtype<F64>(&score::Lit::value); }
  static constexpr auto newtype_table(Tag<score::Field>) { return newtype<Str>(&score::Field::name); }
  // Recurses like the binary operators but without an array: {"Neg":{"Lit":2}}.
  static constexpr auto newtype_table(Tag<score::Neg>) { return newtype<Pointee<Scores>>(&score::Neg::operand); }

  static constexpr auto newtype_table(Tag<step::One>) { return newtype<U64>(&step::One::id); }
  // The brackets here belong to the list itself, so a single id still needs them: {"Many":[3]},
  // whereas One is written {"One":3}.
  static constexpr auto newtype_table(Tag<step::Many>) { return newtype<List<U64>>(&step::Many::ids); }
  static constexpr auto newtype_table(Tag<step::Collection>) { return newtype<U64>(&step::Collection::key); }
  static constexpr auto newtype_table(Tag<step::Forward>) { return newtype<U64>(&step::Forward::type_hash); }
  static constexpr auto newtype_table(Tag<step::Backward>) { return newtype<U64>(&step::Backward::type_hash); }
  static constexpr auto newtype_table(Tag<step::Hops>) { return newtype<U32>(&step::Hops::count); }
  // A ring is a list of two-number arrays, [[x1,y1],[x2,y2]], with each point fixed at two
  // elements. Nothing in the table asks for a minimum number of points or a closed ring.
  static constexpr auto newtype_table(Tag<step::StWithin>) { return newtype<Ring>(&step::StWithin::ring); }
  static constexpr auto newtype_table(Tag<step::StContains>) { return newtype<Ring>(&step::StContains::ring); }
  static constexpr auto newtype_table(Tag<step::StIntersects>) {
    return newtype<Ring>(&step::StIntersects::ring);
  }
  static constexpr auto newtype_table(Tag<step::ScoreProject>) {
    // Each column is itself a two-element array, expression first and alias second:
    // {"ScoreProject":[[{"Field":"age"},"a"]]}.
    return newtype<List<PairOf<step::ScoreColumn>>>(&step::ScoreProject::columns);
  }
  // Holds exactly one step, written as a bare step and not as an array:
  // {"WhereNot":{"WhereEq":["age",30]}}. Reading it calls read_step again, one level deeper.
  static constexpr auto newtype_table(Tag<step::WhereNot>) { return newtype<Pointee<Steps>>(&step::WhereNot::inner); }
  static constexpr auto newtype_table(Tag<step::WhereOr>) {
    // A list of whole pipelines, hence two levels of brackets:
    // {"WhereOr":[[{"WhereEq":["age",30]}],[{"WhereEq":["age",40]}]]} has two branches of one step
    // each.
    return newtype<List<Pipelines>>(&step::WhereOr::branches);
  }
  // Intersect, Union and Subtract each hold a single nested pipeline, so there is one level of
  // brackets and an empty one is `[]`.
  static constexpr auto newtype_table(Tag<step::Intersect>) { return newtype<Pipelines>(&step::Intersect::steps); }
  static constexpr auto newtype_table(Tag<step::Union>) { return newtype<Pipelines>(&step::Union::steps); }
  static constexpr auto newtype_table(Tag<step::Subtract>) { return newtype<Pipelines>(&step::Subtract::steps); }
  static constexpr auto newtype_table(Tag<step::GroupBy>) { return newtype<Strs>(&step::GroupBy::keys); }
  // The filters are ordinary steps in a pipeline; the table does not limit which kinds of step may
  // appear.
  static constexpr auto newtype_table(Tag<step::Having>) { return newtype<Pipelines>(&step::Having::filters); }
  static constexpr auto newtype_table(Tag<step::Sort>) {
    // Keys are [name, ascending] pairs and their order in the list is kept:
    // {"Sort":[["age",false],["name",true]]} holds "age" descending first, then "name" ascending.
    return newtype<List<PairOf<step::SortKey>>>(&step::Sort::keys);
  }
  static constexpr auto newtype_table(Tag<step::Skip>) { return newtype<U64>(&step::Skip::count); }
  static constexpr auto newtype_table(Tag<step::Take>) { return newtype<U64>(&step::Take::count); }
  static constexpr auto newtype_table(Tag<step::Select>) { return newtype<Strs>(&step::Select::keys); }

  // ---- pairs and the CASE record ----------------------------------------------------------

  static constexpr std::string_view kPair = "a tuple of size 2";

  static constexpr auto pair_table(Tag<step::ScoreColumn>) {
    // kPair is passed twice for two purposes, as the description of the record and as the text
    // attached for its length.
    return json::with_length_text(
        json::record_table(kPair, field<Scores>("", &step::ScoreColumn::expr),
                           field<Str>("", &step::ScoreColumn::alias)),
        kPair);
  }
  static constexpr auto pair_table(Tag<step::SortKey>) {
    return json::with_length_text(json::record_table(kPair, field<Str>("", &step::SortKey::key),
                                                     field<Bool>("", &step::SortKey::ascending)),
                                  kPair);
  }
  static constexpr auto pair_table(Tag<CaseBranch>) {
    // The condition is an object and the result any value, so a branch looks like
    // [{"var":"n","field":"age","op":"Gt","val":30},"old"]. StructOf is needed because CaseCond
    // has keys, while the branch around it has none.
    return json::with_length_text(
        json::record_table(kPair, field<StructOf<CaseCond>>("", &CaseBranch::cond),
                           field<AnyValue>("", &CaseBranch::then)),
        kPair);
  }
  static constexpr auto struct_table(Tag<PlainCase>) {
    // Branches stay in list order, and an empty list is `[]`. else_val is an ordinary AnyValue
    // row, without the mode that VectorNear uses for a key that may be missing.
    return json::record_table("struct PlainCase",
                              field<List<PairOf<CaseBranch>>>("branches", &PlainCase::branches),
                              field<AnyValue>("else_val", &PlainCase::else_val));
  }
};

// Adapts a struct table to the write and read pair that a field codec needs, so a keyed record can
// be nested in another table. Both directions take the same table, which keeps the written and
// accepted keys identical.
template <class T>
struct StructOf {
  static void write(std::string& out, const T& v) {
    static constexpr auto table = Tables::struct_table(Tag<T>{});
    json::write_record(out, v, table);
  }
  static void read(json::Reader& r, T& v) {
    static constexpr auto table = Tables::struct_table(Tag<T>{});
    // Fills an object the caller already owns, so T must exist before its fields are read.
    json::read_record_into(r, v, table);
  }
};
// The counterpart for records without keys: it takes pair_table and the tuple functions, giving
// [a,b] where StructOf gives {"k":a}. A type used with it needs a pair_table overload, or the call
// fails to compile.
template <class T>
struct PairOf {
  static void write(std::string& out, const T& v) {
    static constexpr auto table = Tables::pair_table(Tag<T>{});
    json::write_tuple(out, v, table);
  }
  static void read(json::Reader& r, T& v) {
    static constexpr auto table = Tables::pair_table(Tag<T>{});
    json::read_tuple_into(r, v, table);
  }
};

}  // namespace quvelon::plan_tables
