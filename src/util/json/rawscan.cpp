/*
 * Looks up several keys in one walk over an object's top-level members; the values handed back are
 * views into the input bytes.
 */
#include "util/json/rawscan.h"

#include <cassert>

namespace quvelon {

ScanEnd scan_top_level_members(std::string_view b, std::span<const std::string_view> keys,
                               std::span<std::string_view> values) {
  assert(values.size() == keys.size());
  for (auto& v : values) v = std::string_view();
  if (keys.empty()) return ScanEnd::Complete;
  return json::walk_members(b, [&](const json::MemberText& m) {
           for (size_t k = 0; k < keys.size(); ++k) {
             // An escaped key can be longer than its decoded form, so only an unescaped one can be
             // ruled out by length.
             if (!m.key_escaped && m.raw_key.size() != keys[k].size()) continue;
             const bool eq = m.key_escaped ? json::escaped_key_equals(m.raw_key, keys[k])
                                           : m.raw_key == keys[k];
             // Later duplicates win.
             if (eq) values[k] = b.substr(m.value_begin, m.value_end - m.value_begin);
           }
           return true;
         })
      .end;
}

}  // namespace quvelon
