// Field keys: how a filter, sort or projection names a value of a node's document.
//
// A key is one of:
//   "__JP_TEXT__" a__b__c   walk nested members a, b, c; the result is a JSON string: the
//                           member's own text when it is a string, else its compact JSON text
//   "__JP_OBJ__" a__b__c    the same walk; the result is the member itself
//   "__FUNC__" ...          a computed key (a scalar function over fields)
//   anything else           the document's top-level member of exactly that name (dots,
//                           arrows and brackets included; never split)
// A walk that meets a value that is not an object, or a missing name, gives absent.
#pragma once

#include <optional>
#include <string_view>

#include "util/json/value.h"

namespace quvelon {

enum class FieldKeyKind : uint8_t { TopLevel, PathText, PathObject, Computed };

inline constexpr std::string_view kPathTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kPathObjectPrefix = "__JP_OBJ__";
inline constexpr std::string_view kComputedPrefix = "__FUNC__";

FieldKeyKind classify_field_key(std::string_view key) noexcept;

// The member that a path key's walk reaches (borrowed from `doc`), or nullptr. `rest` is the
// key without its prefix.
const JsonValue* walk_json_path(std::string_view rest, const JsonValue& doc) noexcept;

// The value of a path key or top-level key in `doc` (a copy), or nothing when absent.
// Computed keys are not handled here (see `eval_computed_key`).
std::optional<JsonValue> eval_json_path_key(std::string_view key, const JsonValue& doc);

// The value of a "__FUNC__" key in `doc`: the scalar function over the document's fields
// (access/projection.h); absent when the document is not an object.
std::optional<JsonValue> eval_computed_key(std::string_view key, const JsonValue& doc);

}  // namespace quvelon
