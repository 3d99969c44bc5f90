// Projection keys as the select executor reads them: the value of one SELECT column for one
// document, and the column's output name.
//
// A column is compiled once per query into a `Column` (its kind, label and the parsed parts
// of its key: a CASE read back from its JSON, the name and argument roles of a scalar
// function, the member names of a JSON path), so a row costs only the evaluation.
//
// Key forms (plan/projection_key.h writes them):
//   "__AS__" alias 0x01 inner   the inner key, named alias (nested aliases all removed)
//   "__AGG__" ...               an aggregate: no value per document (grouping.h)
//   "__CASE__" json             a CASE over top-level members; always present
//   "__JP_TEXT__" / "__JP_OBJ__" a JSON path, as text / as the member itself
//   "__ST_Centroid__" f         the mean vertex of the geometry in member f, as a GeoJSON
//                               point; absent when f holds no geometry
//   "__ST_AsGeoJSON__" f        the compact JSON text of member f, as a string
//   "__FUNC__" name__arg...     a scalar function (scalar/scalar.h); present for an object
//                               document, absent otherwise
//   anything else               the top-level member of exactly that name
// Absent means the column is left out of the row; it is not JSON null.
//
// A scalar function's argument that names a field takes that field's value (null when the
// document lacks it); a literal argument stays the literal, whatever fields the document
// has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/case_cond.h"
#include "util/json/value.h"

namespace quvelon {

// The output name of a column key.
std::string column_label(std::string_view key);

// The key with every leading alias removed (an "__AS__" without 0x01 stays as it is).
std::string_view strip_all_aliases(std::string_view key) noexcept;

class Column {
 public:
  enum class Kind : uint8_t { Plain, Aggregate, Case, PathText, PathObject, Centroid,
                              AsGeoJson, Function };

  explicit Column(std::string key);

  const std::string& key() const { return key_; }
  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  // The inner key (aliases removed): the member name of a plain column, the "__AGG__" key
  // of an aggregate.
  std::string_view inner() const { return std::string_view(key_).substr(inner_pos_); }

  std::optional<JsonValue> eval(const JsonValue& doc) const;

 private:
  std::string key_;
  std::string label_;
  size_t inner_pos_ = 0;  // where the inner key starts in key_ (an offset: columns move)
  Kind kind_ = Kind::Plain;
  std::string member_;                 // Plain, AsGeoJson
  std::vector<std::string> parts_;     // path member names; function name then arguments
  std::vector<uint8_t> arg_is_field_;  // Function: per argument
  bool case_ok_ = false;
  PlainCase case_;
};

// One-off evaluation of a key (compiles it each call; use Column in loops).
std::optional<JsonValue> eval_projection_key(std::string_view key, const JsonValue& doc);

// The value of a "__FUNC__" key over `doc` (nothing when the key has fewer than two parts
// or the document is not an object).
std::optional<JsonValue> eval_function_key(std::string_view key, const JsonValue& doc);

}  // namespace quvelon
