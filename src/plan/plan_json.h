// The JSON form of the plan records: score expressions, metrics, pipeline steps and CASE
// conditions.
//
// The form is the externally tagged record mapping used by every JSON record of the system:
// a unit variant is its name as a string ("All"); any other variant is an object whose only
// key is the variant name and whose value is the single field (newtype), the array of the
// fields (tuple), or the object of the named fields in declaration order (struct). A
// pipeline is an array of steps. Output is compact, with no whitespace; a NaN or infinite
// number is written as null (and does not read back where a number is required).
//
// Who uses it: the write-ahead log keeps an UPDATE's pipeline as `serialize_pipeline` text
// and reads it back at replay; the SQL parser writes a CASE item's PlainCase into its
// projection key and the select executor reads it back per query.
//
// Readers take a whole document (whitespace allowed around it, nothing else after it) and
// throw JsonError carrying the reader's exact message and " at line {} column {}". Nesting
// is limited to 127 open arrays and objects in all, so a deep WhereNot, WhereOr or score
// expression is an error, never a stack overflow. Nothing of a partly read record survives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plan/case_cond.h"
#include "plan/metric.h"
#include "plan/score_expr.h"
#include "plan/step.h"
#include "util/json/reader.h"
#include "util/json/value.h"

namespace quvelon {

// --- writers: append to `out`; they cannot fail ---
void serialize_metric(std::string& out, Metric m);
void serialize_score_expr(std::string& out, const ScoreExpr& e);
void serialize_step(std::string& out, const Step& s);
// "[" steps separated by "," "]"; an empty pipeline is "[]".
void serialize_pipeline(std::string& out, std::span<const Step> steps);
void serialize_cmp_op(std::string& out, CmpOp op);
void serialize_case_cond(std::string& out, const CaseCond& c);
void serialize_plain_case(std::string& out, const PlainCase& c);

// The compact text of one step or of a pipeline, as a new string.
std::string step_json(const Step& s);
std::string pipeline_json(std::span<const Step> steps);

// kCaseKeyPrefix followed by the PlainCase text: the projection key of a CASE item.
std::string case_projection_key(const PlainCase& c);

// --- readers: one whole document; throw JsonError ---
Metric parse_metric(std::string_view text);
ScoreExpr parse_score_expr(std::string_view text);
Step parse_step(std::string_view text);
Pipeline parse_pipeline(std::string_view text);
CmpOp parse_cmp_op(std::string_view text);
CaseCond parse_case_cond(std::string_view text);
PlainCase parse_plain_case(std::string_view text);

// --- readers positioned in a larger document: read one value, leave the reader after it ---
Metric read_metric(json::Reader& r);
ScoreExpr read_score_expr(json::Reader& r);
Step read_step(json::Reader& r);
Pipeline read_pipeline(json::Reader& r);
CmpOp read_cmp_op(json::Reader& r);
PlainCase read_plain_case(json::Reader& r);

// The PlainCase of a projection key that starts with kCaseKeyPrefix; nullopt when the key
// has no such prefix or the rest does not read (an unreadable CASE is null for every row,
// and the error is not reported).
std::optional<PlainCase> read_case_projection_key(std::string_view key);

}  // namespace quvelon
