// Literal values, vectors and JSON path keys: the small readers that every
// grammar rule of the dialect calls where it takes a constant or a field.
//
// All take the parser cursor (sql/parser.h), leave it on the first token they
// did not use, and throw EngineError on the first fault.
//
//   parse_literal         NULL TRUE FALSE 'text' 42 -2.5 [1, 2] NOW()
//                         ST_GeomFromGeoJSON('{...}') $n  ->  a JSON value
//   parse_vector_literal  [0.1, 0.2] or $n bound to an array of numbers -> f32s
//   parse_number_array    [1 2, -3] (commas optional) -> f32s
//   parse_json_path       data->'a'->>'b' after the base field -> a key text
//
// Numbers written in SQL are f64 JSON numbers (30 is 30.0); a bound parameter
// keeps its exact JSON value (an integer stays an integer). A string, whether
// written or bound, is always returned as a string: nothing here reads a
// string's text as JSON. Callers that give JSON-looking string literals a
// meaning of their own must do so only for literals written in the SQL text:
// `parse_literal` reports which one it read through `origin`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser.h"
#include "util/json/value.h"

namespace quvelon {

enum class LiteralOrigin : uint8_t { Text = 0, Param = 1 };

// One literal value; `origin`, when given, says whether it came from the SQL
// text or from a bound parameter.
JsonValue parse_literal(Parser& p, LiteralOrigin* origin = nullptr);

// A bracketed list of numbers: "[" then numbers, optional commas, "- n" for a
// negative number, "]". Expected "number or ]" / "number after -".
std::vector<float> parse_number_array(Parser& p);

// $n bound to an array of numbers (ParamType {n, "array of numbers"}), else a
// bracketed list read by parse_number_array.
std::vector<float> parse_vector_literal(Parser& p);
// The f32s of a parameter bound where a vector is read: nothing unless it is an
// array of numbers.
std::optional<std::vector<float>> vector_from_param(const JsonValue& v);

// The InvalidValue for a GeoJSON argument that is not valid JSON:
// "ST_GeomFromGeoJSON: invalid JSON: {reader message at line L column C}".
EngineError geojson_invalid_json(const JsonError& e);

// The key of a field followed by -> / ->> steps. `base` is the field name the
// caller already consumed; the cursor stands after it. Without steps the base
// is returned unchanged (after refusing a reserved "__" name); with steps the
// result is "__JP_TEXT__"/"__JP_OBJ__" and the parts (plan/projection_key.h).
// A ->> always ends the path. Never fails otherwise.
std::string parse_json_path(Parser& p, std::string base);

// True for the aggregate function names, upper-cased: SUM AVG MIN MAX COUNT.
bool is_aggregate_name(std::string_view upper);

// An aggregate call after its name `upper` (is_aggregate_name), the cursor on
// its "(": "(field)", COUNT's "(*)" and "(DISTINCT field)" (COUNTD). Returns
// the aggregate's projection key (agg_key), the cursor after the ")".
std::string parse_aggregate_call(Parser& p, std::string_view upper);

// One path segment: an identifier or string gives its text, a keyword its
// lower-case text (all consumed); any other token gives "" and stays current.
std::string parse_path_segment(Parser& p);

}  // namespace quvelon
