/*
 * Turns a field key into a value of one JSON document. The key's prefix picks the route: path keys
 * are walked member by member from the root, other keys are looked up whole among the top-level
 * members, and computed keys go through eval_computed_key to the projection code. The walk returns
 * a borrowed pointer; the eval functions return owned values.
 */
#include "access/json_path.h"

#include <string>

#include "access/projection.h"
#include "plan/projection_key.h"

namespace quvelon {

FieldKeyKind classify_field_key(std::string_view key) noexcept {
  if (key.starts_with(kPathTextPrefix)) return FieldKeyKind::PathText;
  if (key.starts_with(kPathObjectPrefix)) return FieldKeyKind::PathObject;
  if (key.starts_with(kComputedPrefix)) return FieldKeyKind::Computed;
  return FieldKeyKind::TopLevel;
}

const JsonValue* walk_json_path(std::string_view rest, const JsonValue& doc) noexcept {
  const JsonValue* cur = &doc;
  for (;;) {
    // For a__b the first pass takes a and drops three characters, leaving b; the next finds no
    // separator, so substr takes the rest and its member is the result.
    size_t sep = rest.find("__");
    std::string_view name = rest.substr(0, sep);
    if (!cur->is_object()) return nullptr;
    // A name that would have split the key is written escaped (projection_key.h).
    if (!name.empty() && name.front() == kEscapedPartMarker)
      cur = cur->find(unescape_key_part(name));
    else
      cur = cur->find(name);
    if (cur == nullptr) return nullptr;
    if (sep == std::string_view::npos) return cur;
    rest.remove_prefix(sep + 2);
  }
}

std::optional<JsonValue> eval_json_path_key(std::string_view key, const JsonValue& doc) {
  switch (classify_field_key(key)) {
    case FieldKeyKind::PathText: {
      const JsonValue* v = walk_json_path(key.substr(kPathTextPrefix.size()), doc);
      if (v == nullptr) return std::nullopt;
      if (v->is_string()) return *v;
      return JsonValue(json::to_string(*v));
    }
    case FieldKeyKind::PathObject: {
      const JsonValue* v = walk_json_path(key.substr(kPathObjectPrefix.size()), doc);
      if (v == nullptr) return std::nullopt;
      return *v;
    }
    // Computed keys land here too, as literal member names, so callers classify first.
    default: {
      const JsonValue* v = doc.is_object() ? doc.find(key) : nullptr;
      if (v == nullptr) return std::nullopt;
      return *v;
    }
  }
}

std::optional<JsonValue> eval_computed_key(std::string_view key, const JsonValue& doc) {
  return eval_function_key(key, doc);
}

}  // namespace quvelon
