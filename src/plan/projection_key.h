// Projection keys: the texts by which the parser tells the executors what to
// compute for a column, a sort key or a filter field.
//
// Forms (the executors recognise a key by its prefix):
//   name                                   a plain top-level field
//   __JP_TEXT__ base__seg__seg             JSON path, result as text (ends in ->>)
//   __JP_OBJ__ base__seg                   JSON path, result as JSON (-> only)
//   __AGG__ NAME__arg                      aggregate; arg is "*" for COUNT(*)
//   __FUNC__ NAME__arg__arg...             scalar function; UUIDV4 has one empty arg
//   __ST_Centroid__ field, __ST_AsGeoJSON__ field
//   __CASE__ {json}                        CASE branches (compact JSON of PlainCase)
//   __AS__ alias \x01 inner                an aliased column
//
// Unambiguous encoding. Texts from the query (field names, path segments,
// string arguments, bound parameters) are inserted as written whenever they
// cannot be mistaken for structure. Readers split "__FUNC__" and JSON-path
// keys at every "__", left to right; a part that would break that split
// (it holds "__", or it ends in "_" and another part follows, or it begins
// with the escape byte 0x02) is written escaped instead: the byte 0x02
// followed by the part's bytes in lower-case hex. `split_key_parts` undoes
// this; executors must read those keys through it. Parts taken whole by their
// readers (the argument of "__AGG__", the field of "__ST_*", the inner key of
// "__AS__") are never escaped.
//
// What cannot be encoded is refused with InvalidValue when the query is
// parsed: an alias holding the byte 0x01 (the alias separator), and a plain
// field name beginning with "__" (it would read as an internal key).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

inline constexpr std::string_view kKeySeparator = "__";
inline constexpr std::string_view kAsPrefix = "__AS__";
inline constexpr char kAliasSeparator = '\x01';
inline constexpr std::string_view kAggPrefix = "__AGG__";
inline constexpr std::string_view kFuncPrefix = "__FUNC__";
inline constexpr std::string_view kJpTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kJpObjPrefix = "__JP_OBJ__";
inline constexpr std::string_view kStCentroidPrefix = "__ST_Centroid__";
inline constexpr std::string_view kStAsGeoJsonPrefix = "__ST_AsGeoJSON__";
inline constexpr char kEscapedPartMarker = '\x02';

// ---- writing ----------------------------------------------------------------

// Appends `parts` joined by "__", escaping those that need it.
void append_key_parts(std::string& out, std::initializer_list<std::string_view> parts);
void append_key_parts(std::string& out, const std::vector<std::string>& parts);

// "__AGG__{name}__{arg}".
std::string agg_key(std::string_view name, std::string_view arg);
// "__FUNC__{name}__{arg}__{arg}...".
std::string func_key(std::string_view name, std::initializer_list<std::string_view> args);
// "__JP_TEXT__" or "__JP_OBJ__" followed by the base and segments.
std::string json_path_key(bool as_text, const std::vector<std::string>& parts);
// "__AS__{alias}\x01{inner}"; refuses an alias holding 0x01.
std::string alias_key(std::string_view alias, std::string_view inner);

// Refuses a plain field name that would read as an internal key.
void check_field_name(std::string_view name);

// ---- reading ----------------------------------------------------------------

// Splits `rest` (a key after its prefix) at every "__", left to right, and
// unescapes each part. "a____b" gives a, "", b; "" gives one empty part.
std::vector<std::string> split_key_parts(std::string_view rest);
// One part as written into a key, unescaped.
std::string unescape_key_part(std::string_view part);

// The inner key of an aliased key (the text after the first 0x01 following
// "__AS__"), or the key itself.
std::string_view strip_alias(std::string_view key) noexcept;

}  // namespace quvelon
