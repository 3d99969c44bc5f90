#include "pipeline/field_index_access.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/store_view.h"
#include "field_index/btree_key.h"
#include "pipeline/index_order.h"
#include "pipeline/step_run.h"

namespace quvelon {
namespace {

// A numeric interval built from the comparison steps on one field. The bounds are compared
// as the per-node tests compare (IEEE), so -0 and +0 are one value and a NaN bound holds
// nothing.
struct NumRange {
  bool has_lo = false, lo_incl = true;
  bool has_hi = false, hi_incl = true;
  double lo = 0.0, hi = 0.0;
  bool empty = false;

  void lower(double v, bool incl) {
    if (std::isnan(v)) empty = true;
    else if (!has_lo || v > lo || (v == lo && !incl)) has_lo = true, lo = v, lo_incl = incl;
  }
  void upper(double v, bool incl) {
    if (std::isnan(v)) empty = true;
    else if (!has_hi || v < hi || (v == hi && !incl)) has_hi = true, hi = v, hi_incl = incl;
  }
};

// Adds the bounds of a numeric comparison step to `r`; false for any other step.
bool add_range_step(const Step& s, NumRange& r) {
  switch (s.kind()) {
    case StepKind::WhereGt: r.lower(std::get<step::WhereGt>(s).bound, false); return true;
    case StepKind::WhereGte: r.lower(std::get<step::WhereGte>(s).bound, true); return true;
    case StepKind::WhereLt: r.upper(std::get<step::WhereLt>(s).bound, false); return true;
    case StepKind::WhereLte: r.upper(std::get<step::WhereLte>(s).bound, true); return true;
    case StepKind::WhereBetween: {
      const auto& b = std::get<step::WhereBetween>(s);
      r.lower(b.low, true);
      r.upper(b.high, true);
      return true;
    }
    default: return false;
  }
}

const std::string* range_step_field(const Step& s) {
  switch (s.kind()) {
    case StepKind::WhereGt: return &std::get<step::WhereGt>(s).field;
    case StepKind::WhereGte: return &std::get<step::WhereGte>(s).field;
    case StepKind::WhereLt: return &std::get<step::WhereLt>(s).field;
    case StepKind::WhereLte: return &std::get<step::WhereLte>(s).field;
    case StepKind::WhereBetween: return &std::get<step::WhereBetween>(s).field;
    default: return nullptr;
  }
}

// Calls fn(list) for the id list of every Number key inside `r`, in key order. Only Number
// keys are visited: Null, Bool and Str keys never satisfy a numeric comparison.
template <class Fn>
void for_each_range_list(const FieldIndexRef& ix, const NumRange& r, Fn&& fn) {
  if (r.empty) return;
  // -0 sorts below +0 in the key order but compares equal to it, so a bound of 0 starts at
  // -0; the walk itself tests each key as the per-node path would.
  double start = -std::numeric_limits<double>::infinity();
  if (r.has_lo) start = r.lo == 0.0 ? -0.0 : r.lo;
  field_index_walk(ix, false, KeyBound::included(BtreeKey::number(start)),
                   [&](const BtreeKey& key, const std::vector<uint64_t>& list) {
                     if (key.kind() != BtreeKey::Kind::Number) return false;
                     const double v = std::get<double>(key.v);
                     if (r.has_hi && (v > r.hi || (!r.hi_incl && v == r.hi))) return false;
                     if (r.has_lo && !(v > r.lo || (r.lo_incl && v == r.lo))) return true;
                     if (std::isnan(v)) return true;
                     fn(list);
                     return true;
                   });
}

// The index key of an equality value: scalars other than null (null also stands for an
// absent field in the index, which the condition must not match).
std::optional<BtreeKey> eq_key(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  return field_key_from_value(v);
}

// Calls fn(list) for the id lists filed under keys equal to `key` (both zeros for 0).
template <class Fn>
void for_each_eq_list(const FieldIndexRef& ix, const BtreeKey& key, Fn&& fn) {
  if (key.kind() == BtreeKey::Kind::Number && std::get<double>(key.v) == 0.0) {
    if (const auto l = field_index_query_eq(ix, BtreeKey::number(-0.0))) fn(l->ids());
    if (const auto l = field_index_query_eq(ix, BtreeKey::number(0.0))) fn(l->ids());
    return;
  }
  if (const auto l = field_index_query_eq(ix, key)) fn(l->ids());
}

// The keys of a WhereIn list, or nothing when one value cannot be answered from the index
// (null, an array or an object, which the scan compares itself).
std::optional<std::vector<BtreeKey>> in_keys(const std::vector<JsonValue>& values) {
  std::vector<BtreeKey> keys;
  keys.reserve(values.size());
  for (const JsonValue& v : values) {
    auto k = eq_key(v);
    if (!k) return std::nullopt;
    keys.push_back(std::move(*k));
  }
  return keys;
}

// Appends the ids of `list` to `out` once each, in order.
void append_unique(const std::vector<uint64_t>& list, absl::flat_hash_set<uint64_t>& seen,
                   IdList& out) {
  for (uint64_t id : list)
    if (seen.insert(id).second) out.push_back(id);
}

// The members ordered by `field`, at most `limit` (index_order.h); nothing when the
// documents contradict the index.
std::optional<IdList> members_in_value_order(const StoreView& engine, uint64_t hash,
                                             const FieldIndexRef& ix, std::string_view field,
                                             bool ascending, uint64_t limit,
                                             const absl::flat_hash_set<uint64_t>* only) {
  IdList out;
  if (limit == 0) return out;
  const size_t most = only ? only->size() : engine.collection_node_ids(hash).size();
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, most)));
  const bool ok = walk_in_value_order(engine, hash, ix, field, ascending, only,
                                      [&](uint64_t id, const BtreeKey*) {
                                        out.push_back(id);
                                        return out.size() < limit;
                                      });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

bool has_field_index(const IndexSet& engine, uint64_t collection_hash, std::string_view field) {
  return static_cast<bool>(engine.field_index_for(collection_hash, field));
}

std::optional<uint64_t> surviving_prefix(std::span<const Step> after) {
  uint64_t skipped = 0;
  for (const Step& s : after) {
    switch (s.kind()) {
      case StepKind::ScoreProject:
      case StepKind::GroupBy:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Select:
        continue;
      case StepKind::Skip: {
        uint64_t k = std::get<step::Skip>(s).count;
        skipped = k > UINT64_MAX - skipped ? UINT64_MAX : skipped + k;
        continue;
      }
      case StepKind::Take: {
        uint64_t n = std::get<step::Take>(s).count;
        return n > UINT64_MAX - skipped ? UINT64_MAX : skipped + n;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<IdList> ordered_index_top_n(const StoreView& engine, uint64_t collection_hash,
                                          std::string_view field, bool ascending, uint64_t n) {
  const FieldIndexRef ix = engine.field_index_for(collection_hash, field);
  if (!ix) return std::nullopt;
  return members_in_value_order(engine, collection_hash, ix, field, ascending, n, nullptr);
}

std::optional<absl::flat_hash_set<uint64_t>> field_index_filter_ids(const StoreView& engine,
                                                                   uint64_t collection_hash,
                                                                   const Step& s) {
  absl::flat_hash_set<uint64_t> out;
  auto insert_list = [&](const std::vector<uint64_t>& l) { out.insert(l.begin(), l.end()); };
  if (const std::string* field = range_step_field(s)) {
    const FieldIndexRef ix = engine.field_index_for(collection_hash, *field);
    if (!ix) return std::nullopt;
    NumRange r;
    add_range_step(s, r);
    for_each_range_list(ix, r, insert_list);
    return out;
  }
  if (const auto* eq = std::get_if<step::WhereEq>(&s)) {
    auto key = eq_key(eq->value);
    const FieldIndexRef ix = key ? engine.field_index_for(collection_hash, eq->field) : FieldIndexRef();
    if (!ix) return std::nullopt;
    for_each_eq_list(ix, *key, insert_list);
    return out;
  }
  if (const auto* in = std::get_if<step::WhereIn>(&s)) {
    auto keys = in_keys(in->values);
    const FieldIndexRef ix = keys ? engine.field_index_for(collection_hash, in->field) : FieldIndexRef();
    if (!ix) return std::nullopt;
    for (const BtreeKey& k : *keys) for_each_eq_list(ix, k, insert_list);
    return out;
  }
  return std::nullopt;
}

std::optional<IdList> sort_by_field_index(const StoreView& engine, uint64_t collection_hash,
                                          std::string_view field, bool ascending,
                                          const IdList& list, std::optional<uint64_t> prefix) {
  const FieldIndexRef ix = engine.field_index_for(collection_hash, field);
  if (!ix) return std::nullopt;
  const uint64_t limit = std::min<uint64_t>(prefix.value_or(UINT64_MAX), list.size());
  const absl::flat_hash_set<uint64_t> listed(list.begin(), list.end());
  return members_in_value_order(engine, collection_hash, ix, field, ascending, limit, &listed);
}

std::optional<CollectionIndexAnswer> answer_collection_from_indexes(
    const StoreView& engine, uint64_t hash, std::span<const Step> after) {
  size_t lead = 0;
  while (lead < after.size() && is_node_filter(after[lead].kind())) ++lead;

  // Numeric ranges per indexed field, fields in order of first appearance.
  struct FieldRange {
    std::string_view field;
    FieldIndexRef ix;
    NumRange range;
    std::vector<size_t> positions;
  };
  std::vector<FieldRange> ranges;
  for (size_t i = 0; i < lead; ++i) {
    const std::string* f = range_step_field(after[i]);
    if (f == nullptr) continue;
    auto it = std::find_if(ranges.begin(), ranges.end(),
                           [&](const FieldRange& r) { return r.field == *f; });
    if (it == ranges.end()) {
      const FieldIndexRef ix = engine.field_index_for(hash, *f);
      if (!ix) continue;
      ranges.push_back({*f, ix, {}, {}});
      it = ranges.end() - 1;
    }
    add_range_step(after[i], it->range);
    it->positions.push_back(i);
  }
  auto range_ids = [](const FieldRange& r) {
    IdList ids;
    for_each_range_list(r.ix, r.range,
                        [&](const std::vector<uint64_t>& l) { ids.insert(ids.end(), l.begin(), l.end()); });
    return ids;
  };

  CollectionIndexAnswer answer;
  if (ranges.size() >= 2) {
    std::vector<IdList> lists;
    lists.reserve(ranges.size());
    for (const FieldRange& r : ranges) {
      lists.push_back(range_ids(r));
      answer.answered.insert(answer.answered.end(), r.positions.begin(), r.positions.end());
    }
    std::stable_sort(lists.begin(), lists.end(),
                     [](const IdList& a, const IdList& b) { return a.size() < b.size(); });
    // Each id stands under one key of an index, so a range list holds it at most once.
    answer.ids = std::move(lists[0]);
    for (size_t k = 1; k < lists.size() && !answer.ids.empty(); ++k) {
      absl::flat_hash_set<uint64_t> in(lists[k].begin(), lists[k].end());
      retain_ids(answer.ids, [&](uint64_t id) { return in.contains(id); });
    }
    engine.sort_in_collection_order(hash, answer.ids);
    return answer;
  }

  // The first step of the leading run that one index answers.
  for (size_t i = 0; i < lead; ++i) {
    const Step& s = after[i];
    if (const std::string* f = range_step_field(s)) {
      if (ranges.empty() || ranges[0].field != *f) continue;
      answer.ids = range_ids(ranges[0]);
      answer.answered = ranges[0].positions;
      engine.sort_in_collection_order(hash, answer.ids);
      return answer;
    }
    if (const auto* eq = std::get_if<step::WhereEq>(&s)) {
      auto key = eq_key(eq->value);
      const FieldIndexRef ix = key ? engine.field_index_for(hash, eq->field) : FieldIndexRef();
      if (!ix) continue;
      for_each_eq_list(ix, *key, [&](const std::vector<uint64_t>& l) {
        answer.ids.insert(answer.ids.end(), l.begin(), l.end());
      });
      answer.answered.push_back(i);
      engine.sort_in_collection_order(hash, answer.ids);
      return answer;
    }
    if (const auto* ne = std::get_if<step::WhereNeq>(&s)) {
      auto key = eq_key(ne->value);
      const FieldIndexRef ix = key ? engine.field_index_for(hash, ne->field) : FieldIndexRef();
      if (!ix) continue;
      absl::flat_hash_set<uint64_t> equal;
      for_each_eq_list(ix, *key,
                       [&](const std::vector<uint64_t>& l) { equal.insert(l.begin(), l.end()); });
      CollectionIdsView members = engine.collection_node_ids(hash);
      answer.ids.reserve(members.size() - std::min(members.size(), equal.size()));
      members.for_each([&](uint64_t id) {
        if (!equal.contains(id)) answer.ids.push_back(id);
      });
      answer.answered.push_back(i);
      return answer;
    }
    if (const auto* in = std::get_if<step::WhereIn>(&s)) {
      auto keys = in_keys(in->values);
      const FieldIndexRef ix = keys ? engine.field_index_for(hash, in->field) : FieldIndexRef();
      if (!ix) continue;
      absl::flat_hash_set<uint64_t> seen;
      for (const BtreeKey& k : *keys)
        for_each_eq_list(ix, k, [&](const std::vector<uint64_t>& l) { append_unique(l, seen, answer.ids); });
      answer.answered.push_back(i);
      engine.sort_in_collection_order(hash, answer.ids);
      return answer;
    }
  }

  // A one-key ORDER BY with nothing but row-shaping steps before it.
  if (lead != 0) return std::nullopt;
  for (size_t i = 0; i < after.size(); ++i) {
    const StepKind k = after[i].kind();
    if (k == StepKind::ScoreProject || k == StepKind::GroupBy || k == StepKind::Having ||
        k == StepKind::Distinct || k == StepKind::Select)
      continue;
    const auto* sort = std::get_if<step::Sort>(&after[i]);
    if (sort == nullptr || sort->keys.size() != 1) return std::nullopt;
    const FieldIndexRef ix = engine.field_index_for(hash, sort->keys[0].key);
    if (!ix) return std::nullopt;
    const uint64_t limit = surviving_prefix(after.subspan(i + 1)).value_or(UINT64_MAX);
    auto ids = members_in_value_order(engine, hash, ix, sort->keys[0].key,
                                      sort->keys[0].ascending, limit, nullptr);
    if (!ids) return std::nullopt;
    answer.ids = std::move(*ids);
    answer.answered.push_back(i);
    return answer;
  }
  return std::nullopt;
}

}  // namespace quvelon
