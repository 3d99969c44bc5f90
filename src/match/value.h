// Value tests of the graph pattern executor: how a WHERE comparison of a MATCH query
// judges one stored value, and how a bound row is tested against the WHERE field
// conditions.
//
// `cmp_op_test(op, left, right)`: `left` is the stored value, `right` the operand. Kinds
// never convert into each other:
//
//   left \ right    null          bool        number      text        array/object
//   null            Eq: true      Neq only    Neq only    Neq only    Neq only
//   bool            Neq only      Eq/Neq      false       false       false
//   number          Neq only      false       as f64      false       false
//   text            Neq only      false       false       bytes       false
//   array/object    Neq only      false       false       false       false
//
// "Neq only" means true exactly for Neq. Numbers of every stored form (u64, i64, f64)
// compare as doubles with the IEEE operators (10 equals 10.0; ILike is false). Texts
// compare bytewise, a prefix first; ILike matches the stored text against the operand as
// an ILIKE pattern. So the text "10" and the number 10 are neither equal nor unequal, and
// arrays and objects are never equal to anything.
//
// This is not the CASE test (`cmp_op_matches`, value_order.h), which compares a value with
// its literal by strict JSON equality first; the two must stay apart.
//
// Both functions are pure; neither allocates except for an ILike test.
#pragma once

#include <span>

#include "match/row.h"
#include "plan/case_cond.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

bool cmp_op_test(CmpOp op, const JsonValue& left, const JsonValue& right);

// True when `row` passes every literal condition of `conds` (a conjunction, tested in list
// order up to the first failure). A condition whose operand is a row reference is passed
// over here (the WITH stages resolve those). A condition fails when the row does not bind
// its variable, when the bound value is not an object, or when the object lacks the field.
// A row with no entries passes only a list made of row references alone.
bool doc_matches_conditions(std::span<const FieldCond> conds, const BoundRow& row);

}  // namespace quvelon
