/*
 * Words the error texts shared by the record readers and splits an internally tagged record into
 * its tag and the rest. The tag may come after other members, so `read_tagged` parses those into
 * values in a single pass instead of going back over the input. The caller can then choose a field
 * list by the tag and hand the content to `read_tagged_fields`.
 */
#include "util/json/record.h"

namespace quvelon::json {

std::string with_elements(std::string_view what, size_t n) {
  return std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace {

// `names` maps an index below `count` to a name, so plain name lists and `VariantSpec` tables
// share one wording.
template <typename Names>
std::string unknown_variant_impl(std::string_view name, size_t count, Names names) {
  std::string m = "unknown variant `" + std::string(name) + "`, expected ";
  if (count == 0) return m + "no variants";
  if (count == 1) return m + "`" + std::string(names(0)) + "`";
  if (count == 2) return m + "`" + std::string(names(0)) + "` or `" + std::string(names(1)) + "`";
  m += "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) m += ", ";
    m += "`" + std::string(names(i)) + "`";
  }
  return m;
}

}  // namespace

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return unknown_variant_impl(name, names.size(), [&](size_t i) { return names[i]; });
}

std::string unknown_variant(std::string_view name, std::span<const VariantSpec> variants) {
  return unknown_variant_impl(name, variants.size(), [&](size_t i) { return variants[i].name; });
}

std::string_view shape_text(VariantShape shape) {
  switch (shape) {
    case VariantShape::Unit: return "unit variant";
    case VariantShape::Newtype: return "newtype variant";
    case VariantShape::Tuple: return "tuple variant";
    case VariantShape::Struct: return "struct variant";
  }
  return "variant";
}

TaggedContent read_tagged(Reader& r, std::string_view tag_key, std::string_view what,
                          std::span<const std::string_view> tags) {
  TaggedContent out;
  auto take_tag = [&] {
    if (r.peek() != '"') r.invalid_type("variant identifier");
    out.tag = r.read_string();
    // With no tag list, `out.variant` stays `kNoField` and the caller must judge the tag string.
    if (tags.empty()) return;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == out.tag) {
        out.variant = i;
        return;
      }
    }
    r.fail_here(unknown_variant(out.tag, tags));
  };
  const int c = r.peek();
  if (c == '{') {
    r.begin_object();
    bool have_tag = false;
    std::string_view key;
    for (bool first = true; r.next_key(first, &key); first = false) {
      if (key == tag_key) {
        if (have_tag) r.fail_here("duplicate field `" + std::string(tag_key) + "`");
        have_tag = true;
        r.colon();
        take_tag();
      } else {
        // The borrowed key dies at the next reader call, so it is copied before `colon()`.
        // Repeated members are all kept here; `read_tagged_fields` refuses a repeated known field.
        std::string k(key);
        r.colon();
        out.members.emplace_back(std::move(k), r.read_value());
      }
    }
    if (!have_tag) r.fail_here("missing field `" + std::string(tag_key) + "`");
    return out;
  }
  if (c == '[') {
    out.array_form = true;
    r.begin_array();
    // An empty array has no tag. Otherwise `["a", 1, 2]` gives tag `a` and elements 1 and 2, which
    // become fields 0 and 1.
    if (!r.next_element(true)) r.fail_here("missing field `" + std::string(tag_key) + "`");
    take_tag();
    while (r.next_element(false)) out.elements.push_back(r.read_value());
    return out;
  }
  r.invalid_type(what);
}

}  // namespace quvelon::json
