/*
 * Turns a projection key into a column: a label for the result and a value computed from one
 * document. The Column constructor strips aliases, picks the kind from the key's prefix and splits
 * the key once; eval then follows the stored kind and parts, so one Column can be applied to many
 * documents without parsing the key again. An absent value is nullopt, which is distinct from a
 * default JsonValue. eval_projection_key and eval_function_key build a Column for a single use.
 */
#include "access/projection.h"

#include <cmath>

#include "geo/geometry.h"
#include "plan/plan_json.h"
#include "plan/projection_key.h"
#include "scalar/scalar.h"
#include "sql/parser.h"
#include "text_index/like.h"
#include "util/json/writer.h"
#include "util/unicode.h"

namespace quvelon {

namespace {

// An empty name list yields the document itself. The result points into doc, so callers copy it
// before returning.
const JsonValue* walk_parts(const std::vector<std::string>& names, const JsonValue& doc) {
  const JsonValue* cur = &doc;
  for (const std::string& n : names) {
    if (!cur->is_object()) return nullptr;
    cur = cur->find(n);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

bool ilike(std::string_view text, std::string_view pattern) { return ilike_match(text, pattern); }

}  // namespace

std::string_view strip_all_aliases(std::string_view key) noexcept {
  // Aliases can be nested, so each turn drops one prefix with its name; a prefix without a
  // separator ends the loop and stays in the key.
  while (key.size() >= kAsPrefix.size() && key.starts_with(kAsPrefix)) {
    size_t sep = key.find(kAliasSeparator, kAsPrefix.size());
    if (sep == std::string_view::npos) break;
    key.remove_prefix(sep + 1);
  }
  return key;
}

std::string column_label(std::string_view key) {
  if (key.starts_with(kAsPrefix)) {
    std::string_view rest = key.substr(kAsPrefix.size());
    // The outermost alias wins. Without a separator, find gives npos and the whole rest becomes
    // the label.
    return std::string(rest.substr(0, rest.find(kAliasSeparator)));
  }
  if (key.size() >= 7 && key.starts_with(kAggPrefix)) {
    std::string_view spec = key.substr(kAggPrefix.size());
    std::string name = unicode_lower(spec.substr(0, spec.find(kKeySeparator)));
    if (name == "countd") return "count";
    return name;
  }
  if (key.starts_with(kJpTextPrefix) || key.starts_with(kJpObjPrefix)) {
    std::string_view rest = key.substr(key.starts_with(kJpTextPrefix) ? kJpTextPrefix.size()
                                                                      : kJpObjPrefix.size());
    // Only the last step names the column: a path of a, b, c is labelled c.
    return split_key_parts(rest).back();
  }
  if (key.size() >= 8 && key.starts_with(kCaseKeyPrefix)) return "case";
  if (key.size() >= 16 && key.starts_with(kStAsGeoJsonPrefix))
    return std::string(key.substr(kStAsGeoJsonPrefix.size()));
  return std::string(key);
}

Column::Column(std::string key) : key_(std::move(key)) {
  label_ = column_label(key_);
  std::string_view k = strip_all_aliases(key_);
  // k is a suffix of key_, so the difference in length is where it starts; unlike a view, this
  // offset stays right when the Column is copied or moved.
  inner_pos_ = key_.size() - k.size();
  if (k.size() >= 7 && k.starts_with(kAggPrefix)) {
    kind_ = Kind::Aggregate;
  } else if (k.size() >= 8 && k.starts_with(kCaseKeyPrefix)) {
    kind_ = Kind::Case;
    // A case key that does not read keeps kind Case with case_ok_ false; eval then gives a default
    // JsonValue, not nullopt.
    if (auto c = read_case_projection_key(k)) {
      case_ = std::move(*c);
      case_ok_ = true;
    }
  } else if (k.starts_with(kJpTextPrefix)) {
    kind_ = Kind::PathText;
    parts_ = split_key_parts(k.substr(kJpTextPrefix.size()));
  } else if (k.starts_with(kJpObjPrefix)) {
    kind_ = Kind::PathObject;
    parts_ = split_key_parts(k.substr(kJpObjPrefix.size()));
  } else if (k.size() >= 15 && k.starts_with(kStCentroidPrefix)) {
    kind_ = Kind::Centroid;
    member_ = std::string(k.substr(kStCentroidPrefix.size()));
  } else if (k.size() >= 16 && k.starts_with(kStAsGeoJsonPrefix)) {
    kind_ = Kind::AsGeoJson;
    member_ = std::string(k.substr(kStAsGeoJsonPrefix.size()));
  } else if (k.size() >= 8 && k.starts_with(kFuncPrefix)) {
    kind_ = Kind::Function;
    parts_ = split_key_parts(k.substr(kFuncPrefix.size()));
    // parts_[0] is the function name, so arg_is_field_[i - 1] describes parts_[i]. A key without
    // arguments leaves the table empty, and eval gives nullopt for it.
    if (parts_.size() >= 2) {
      std::string upper = unicode_upper(parts_[0]);
      for (size_t i = 1; i < parts_.size(); ++i)
        arg_is_field_.push_back(scalar_arg_is_field(upper, i - 1) ? 1 : 0);
    }
  } else {
    member_ = std::string(k);
  }
}

std::optional<JsonValue> Column::eval(const JsonValue& doc) const {
  switch (kind_) {
    case Kind::Aggregate:
      return std::nullopt;
    case Kind::Centroid: {
      // The mean vertex of the named member's geometry, as a GeoJSON point.
      const JsonValue* v = doc.is_object() ? doc.find(member_) : nullptr;
      const auto meta = v ? geo::geometry_meta(*v) : std::nullopt;
      if (!meta) return std::nullopt;
      // JSON has no number form for infinity or NaN, so such a coordinate becomes a default
      // JsonValue.
      auto coord = [](double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(); };
      JsonValue point = JsonValue::object({});
      point.set("type", JsonValue(std::string("Point")));
      point.set("coordinates", JsonValue::array({coord(meta->centroid_lon), coord(meta->centroid_lat)}));
      return point;
    }
    case Kind::Case:
      if (!case_ok_) return JsonValue();
      return eval_plain_case(case_, doc, &ilike);
    case Kind::PathText: {
      const JsonValue* v = walk_parts(parts_, doc);
      if (v == nullptr) return std::nullopt;
      if (v->is_string()) return *v;
      return JsonValue(v->dump());
    }
    case Kind::PathObject: {
      const JsonValue* v = walk_parts(parts_, doc);
      if (v == nullptr) return std::nullopt;
      return *v;
    }
    case Kind::AsGeoJson: {
      const JsonValue* v = doc.find(member_);
      if (v == nullptr) return std::nullopt;
      // A string member is dumped too, where PathText would hand it over as it is.
      return JsonValue(v->dump());
    }
    case Kind::Function: {
      if (parts_.size() < 2 || !doc.is_object()) return std::nullopt;
      std::vector<JsonValue> args;
      args.reserve(parts_.size() - 1);
      for (size_t i = 1; i < parts_.size(); ++i) {
        if (arg_is_field_[i - 1]) {
          const JsonValue* v = doc.find(parts_[i]);
          // A missing field still fills its place, so later arguments keep their positions.
          args.push_back(v ? *v : JsonValue());
        } else {
          args.emplace_back(parts_[i]);
        }
      }
      return eval_scalar_function(parts_[0], std::move(args));
    }
    case Kind::Plain: {
      const JsonValue* v = doc.find(member_);
      if (v == nullptr) return std::nullopt;
      return *v;
    }
  }
  return std::nullopt;
}

std::optional<JsonValue> eval_projection_key(std::string_view key, const JsonValue& doc) {
  return Column(std::string(key)).eval(doc);
}

std::optional<JsonValue> eval_function_key(std::string_view key, const JsonValue& doc) {
  Column c{std::string(key)};
  // Aliases are stripped before the kind is set, so an aliased function key passes this test too.
  if (c.kind() != Column::Kind::Function) return std::nullopt;
  return c.eval(doc);
}

}  // namespace quvelon
