/*
 * Answers each lookup from the one index a reference names, in memory or in a file. The in-memory
 * index is tried first, then the file, and an empty reference gives an empty result. The walk
 * finds its start in either and hands entries to the visitor one by one.
 */
#include "field_index/field_index_ref.h"

#include "field_index/field_index_file.h"

namespace quvelon {

std::optional<FieldIds> field_index_query_eq(const FieldIndexRef& ref, const BtreeKey& key) {
  if (const BtreeIndex* m = ref.memory()) {
    if (const std::vector<uint64_t>* list = m->query_eq(key)) return FieldIds::view(*list);
    // A miss here is final: a reference made from an in-memory index has no file to try.
    return std::nullopt;
  }
  if (const FieldIndexFile* f = ref.file()) {
    if (auto ids = f->eq_ids(key)) return FieldIds::owned(std::move(*ids));
  }
  return std::nullopt;
}

std::vector<uint64_t> field_index_query_range(const FieldIndexRef& ref, const KeyBound& lower,
                                              const KeyBound& upper) {
  if (const BtreeIndex* m = ref.memory()) return m->query_range(lower, upper);
  if (const FieldIndexFile* f = ref.file()) return f->range_ids(lower, upper);
  return {};
}

std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> field_index_entries_ordered(
    const FieldIndexRef& ref, bool descending) {
  if (const BtreeIndex* m = ref.memory()) return m->entries_ordered(descending);
  if (const FieldIndexFile* f = ref.file()) return f->all_ids_ordered(descending);
  return {};
}

void field_index_walk(const FieldIndexRef& ref, bool descending, const KeyBound& from,
                      FieldEntryVisitor visit) {
  using K = KeyBound::Kind;
  if (const BtreeIndex* m = ref.memory()) {
    const auto& e = m->entries;
    if (!descending) {
      auto it = from.kind == K::Unbounded  ? e.begin()
                : from.kind == K::Included ? e.lower_bound(from.key)
                                           : e.upper_bound(from.key);
      for (; it != e.end(); ++it)
        if (!visit(it->first, it->second)) return;
    } else {
      // The entries below this end, greatest first.
      auto end = from.kind == K::Unbounded  ? e.end()
                 : from.kind == K::Included ? e.upper_bound(from.key)
                                            : e.lower_bound(from.key);
      // `end` is one past the next entry to visit, so it is stepped back before use, and the loop
      // stops before passing the first entry.
      while (end != e.begin()) {
        --end;
        if (!visit(end->first, end->second)) return;
      }
    }
    return;
  }
  const FieldIndexFile* f = ref.file();
  if (f == nullptr) return;
  const uint64_t n = f->entry_count();
  if (!descending) {
    uint64_t i = 0;
    if (from.kind != K::Unbounded) {
      const auto [found, at] = f->bound_search(from.key);
      i = from.kind == K::Excluded && found ? at + 1 : at;
    }
    // The key and list are decoded for each visit and destroyed after it, so a visitor must copy
    // what it wants to keep.
    for (; i < n; ++i)
      if (!visit(f->key_at(i), f->ids_at(i))) return;
  } else {
    uint64_t end = n;  // entries [0, end) lie within `from`
    if (from.kind != K::Unbounded) {
      const auto [found, at] = f->bound_search(from.key);
      // With keys 10, 20, 30, starting from 20 included gives end 2 and visits 20, then 10.
      // Starting from 25 finds no equal entry and also gives 2.
      end = from.kind == K::Included && found ? at + 1 : at;
    }
    while (end > 0) {
      --end;
      if (!visit(f->key_at(end), f->ids_at(end))) return;
    }
  }
}

}  // namespace quvelon
