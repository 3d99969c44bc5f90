// Grouping and aggregating from field indexes (see index_shapes.h for the promise).
#include "select/index_shapes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "access/node_doc.h"
#include "access/select_read.h"
#include "engine/store_view.h"
#include "field_index/btree_key.h"
#include "pipeline/step_run.h"

namespace quvelon {
namespace {

// A Number key whose document spelling matters: an integral value may be stored as an
// integer or as a float (the group texts 1 and 1.0 differ), and a zero's sign depends on how
// the document spelled it and which reader read it.
bool number_is_ambiguous(double x) { return !std::isfinite(x) || std::trunc(x) == x; }

// The group text the driver gives a document whose member has this key (a missing member
// and a null one are both "null").
std::string key_text(const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null: return "null";
    case BtreeKey::Kind::Bool: return std::get<bool>(k.v) ? "true" : "false";
    case BtreeKey::Kind::Number: return JsonValue(std::get<double>(k.v)).dump();
    case BtreeKey::Kind::Str: return JsonValue(std::get<std::string>(k.v)).dump();
  }
  return "null";
}

// The collection of a pipeline whose ids are members of that collection only, each once:
// a first `Collection` step followed by filters and row-shaping steps alone.
std::optional<uint64_t> members_collection(std::span<const Step> steps) {
  if (steps.empty()) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr) return std::nullopt;
  for (const Step& s : steps.subspan(1)) {
    switch (s.kind()) {
      case StepKind::Select:
      case StepKind::Distinct:
      case StepKind::ScoreProject:
      case StepKind::Sort:
      case StepKind::SortByExpr:
      case StepKind::Skip:
      case StepKind::Take:
      case StepKind::GroupBy:
      case StepKind::Having:
        continue;
      default:
        if (!is_node_filter(s.kind())) return std::nullopt;
    }
  }
  return coll->key;
}

// COUNT, MIN and MAX over members of the collection, from the index's Null entry and its
// ends: every member with a readable document is filed (arrays and objects, which are not,
// count as present and are no numbers), so nothing is read per id.
std::optional<std::vector<AggregateState>> aggregate_from_index_ends(
    const StoreView& engine, uint64_t collection_hash, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids) {
  for (const AggregateSpec& s : specs)
    if (s.function != "COUNT" && s.function != "MIN" && s.function != "MAX") return std::nullopt;
  const uint64_t n = ids.size();
  // When the ids are all the members no set is needed.
  const bool all = n == engine.collection_node_ids(collection_hash).size();
  std::optional<absl::flat_hash_set<uint64_t>> listed;
  auto holds = [&](const std::vector<uint64_t>& cell) -> const uint64_t* {
    if (all) return cell.data();
    if (!listed) listed.emplace(ids.begin(), ids.end());
    for (const uint64_t& id : cell)
      if (listed->contains(id)) return &id;
    return nullptr;
  };
  std::vector<AggregateState> accs;
  accs.reserve(specs.size());
  for (const AggregateSpec& spec : specs) {
    AggregateState& st = accs.emplace_back(spec);
    st.documents = n;
    if (st.star()) continue;
    const FieldIndexRef ix = shape_index(engine, collection_hash, spec.argument);
    if (!ix) return std::nullopt;
    if (spec.function == "COUNT") {
      uint64_t nulls = 0;
      if (const auto null_ids = field_index_query_eq(ix, BtreeKey::null())) {
        if (all) {
          nulls = null_ids->ids().size();
        } else {
          if (!listed) listed.emplace(ids.begin(), ids.end());
          for (uint64_t id : null_ids->ids()) nulls += listed->contains(id);
        }
      }
      st.present = n - nulls;
      continue;
    }
    const bool lowest = spec.function == "MIN";
    std::optional<double> found;
    auto take = [&](const BtreeKey& key, const std::vector<uint64_t>& cell) {
      if (key.kind() != BtreeKey::Kind::Number) return true;  // walked past the numbers
      if (holds(cell) == nullptr) return false;
      found = std::get<double>(key.v);
      return true;
    };
    const double inf = std::numeric_limits<double>::infinity();
    field_index_walk(ix, !lowest, KeyBound::included(BtreeKey::number(lowest ? -inf : inf)),
                     [&](const BtreeKey& key, const std::vector<uint64_t>& cell) {
                       return !take(key, cell);
                     });
    // A zero's sign is the document's spelling and its reader's; read documents instead.
    if (found && *found == 0.0) return std::nullopt;
    if (found) (lowest ? st.minimum : st.maximum) = *found;
  }
  return accs;
}

// COUNT(*) alone over every member of the collection: each cell is one group counted by its
// length, and the groups are met by reading documents in id order until all are found.
std::optional<std::vector<IndexedGroup>> count_whole_collection(
    const StoreView& engine, const FieldIndexRef& ix, const std::string& group_field,
    std::span<const AggregateSpec> specs, std::span<const uint64_t> ids, bool with_first_doc) {
  const size_t n = ids.size();
  // Each entry must be exactly one group, and every member must be filed (arrays and
  // objects are not, and are groups of their own).
  absl::flat_hash_map<std::string, size_t> cells;  // group text -> its entry's size
  size_t filed = 0;
  bool ambiguous = false;
  field_index_walk(ix, false, KeyBound::unbounded(),
                   [&](const BtreeKey& key, const std::vector<uint64_t>& cell) {
                     if (key.kind() == BtreeKey::Kind::Number &&
                         number_is_ambiguous(std::get<double>(key.v)))
                       return !(ambiguous = true);
                     cells.emplace(key_text(key), cell.size());
                     filed += cell.size();
                     return true;
                   });
  if (ambiguous || filed != n) return std::nullopt;

  // Groups come in the order of their first id; their first documents give the group
  // member's exact value (and tell a null member from a missing one). Read ids in order
  // until every group has been met.
  std::vector<IndexedGroup> groups;
  groups.reserve(cells.size());
  absl::flat_hash_set<std::string> met;
  FieldReader reader(engine, {group_field});
  PayloadCursor cursor(engine);
  std::string text;
  const size_t budget = n / 8 + 256;
  bool failed = false;
  for (size_t at = 0; at < n && groups.size() < cells.size() && !failed; at += 256) {
    if (at >= budget) return std::nullopt;  // a rare group far down: the documents pay
    const size_t len = std::min<size_t>(256, n - at);
    cursor.for_each(ids.subspan(at, len), [&](size_t, uint64_t, const std::string_view* payload) {
      if (failed || groups.size() == cells.size()) return;
      if (payload == nullptr || !reader.read(*payload)) {
        failed = true;  // the driver would pass over it, yet the index counts it
        return;
      }
      if (reader.present(0)) reader.compact_text(0, text);
      else text = "null";
      if (met.contains(text)) return;
      auto cell = cells.find(text);
      if (cell == cells.end()) {
        failed = true;  // the index does not match the document
        return;
      }
      met.insert(text);
      IndexedGroup g;
      if (reader.present(0)) g.key_values.emplace_back(group_field, reader.value(0));
      if (with_first_doc) {
        const JsonValue* d = reader.document();
        g.first_doc = d ? *d : JsonValue::object({});
      }
      g.accs.reserve(specs.size());
      for (const AggregateSpec& s : specs) {
        AggregateState& st = g.accs.emplace_back(s);
        st.documents = cell->second;
      }
      groups.push_back(std::move(g));
    });
  }
  if (failed || groups.size() != cells.size()) return std::nullopt;
  return groups;
}

// The place of each pipeline id in the id list. Ids of a members-only pipeline are unique;
// a repeated one declines.
class IdPositions {
 public:
  static std::optional<IdPositions> of(std::span<const uint64_t> ids) {
    if (ids.size() >= kNone) return std::nullopt;
    IdPositions p;
    p.at_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      if (!p.at_.try_emplace(ids[i], static_cast<uint32_t>(i)).second) return std::nullopt;
    return p;
  }
  // The position of `id`, or kNone.
  uint32_t find(uint64_t id) const {
    auto it = at_.find(id);
    return it == at_.end() ? kNone : it->second;
  }
  static constexpr uint32_t kNone = UINT32_MAX;

 private:
  absl::flat_hash_map<uint64_t, uint32_t> at_;
};

// True when `ids` are the collection's members in the collection's order.
bool in_collection_order(const StoreView& engine, uint64_t collection_hash,
                         std::span<const uint64_t> ids) {
  CollectionIdsView members = engine.collection_node_ids(collection_hash);
  if (members.size() != ids.size()) return false;
  size_t i = 0;
  bool same = true;
  members.for_each_while([&](uint64_t id) { return same = ids[i++] == id; });
  return same;
}

bool sorts(std::span<const Step> steps) {
  for (const Step& s : steps)
    if (s.kind() == StepKind::Sort || s.kind() == StepKind::SortByExpr) return true;
  return false;
}

// The positions of `ids` in the order the documents would meet them on a database without
// indexes: the pipeline's own order when it sorts, else the collection's (filters keep
// it, while a filter answered from an index hands its ids on in key order). Nothing when
// an id is no member.
std::optional<std::vector<uint32_t>> meeting_order(const StoreView& engine, uint64_t collection_hash,
                                                   std::span<const Step> steps,
                                                   std::span<const uint64_t> ids,
                                                   const IdPositions& pos) {
  std::vector<uint32_t> order;
  order.reserve(ids.size());
  if (sorts(steps) || in_collection_order(engine, collection_hash, ids)) {
    for (uint32_t p = 0; p < ids.size(); ++p) order.push_back(p);
    return order;
  }
  engine.collection_node_ids(collection_hash).for_each([&](uint64_t id) {
    if (const uint32_t p = pos.find(id); p != IdPositions::kNone) order.push_back(p);
  });
  if (order.size() != ids.size()) return std::nullopt;
  return order;
}

// One aggregate argument's member for every pipeline id, from the argument's index: a
// Number key is the number the document road reads, the Null key a missing or null member
// (neither counts), any other key a present member that is no number, and an id the index
// does not file a present array or object.
struct ArgMembers {
  enum State : uint8_t { NoValue, Other, Number };
  std::vector<uint8_t> state;
  std::vector<double> number;

  ArgMembers(const FieldIndexRef& ix, const IdPositions& pos, size_t n) : state(n, Other), number(n) {
    // Keys sort Null < Bool < Number < Str: the walk ends at the first string.
    field_index_walk(ix, false, KeyBound::unbounded(),
                     [&](const BtreeKey& key, const std::vector<uint64_t>& cell) {
                       const BtreeKey::Kind k = key.kind();
                       if (k == BtreeKey::Kind::Str) return false;
                       if (k == BtreeKey::Kind::Bool) return true;
                       const double x = k == BtreeKey::Kind::Number ? std::get<double>(key.v) : 0.0;
                       for (uint64_t id : cell) {
                         const uint32_t p = pos.find(id);
                         if (p == IdPositions::kNone) continue;
                         state[p] = k == BtreeKey::Kind::Null ? NoValue : Number;
                         number[p] = x;
                       }
                       return true;
                     });
  }

  // Offers member `p` to `st` as the document road's accumulation does.
  void offer(AggregateState& st, uint32_t p) const {
    switch (state[p]) {
      case NoValue: st.add_document_only(); break;
      case Other: st.add_raw(std::nullopt, true, {}); break;
      case Number: st.add_raw(number[p], true, {}); break;
    }
  }
};

// Whether every aggregate can come from the keys: no COUNT(DISTINCT), every argument
// indexed. Checked before any per-id work.
bool args_indexed(const StoreView& engine, uint64_t collection_hash,
                  std::span<const AggregateSpec> specs) {
  for (const AggregateSpec& s : specs) {
    if (s.function == "COUNTD") return false;
    if (s.argument != "*" && !shape_index(engine, collection_hash, s.argument)) return false;
  }
  return true;
}

// The members of every aggregate argument, and for each spec the index of its argument's
// members (-1 for *). Nothing when an argument has no index or a spec is COUNT(DISTINCT),
// whose texts the keys do not give.
struct SpecArgs {
  std::vector<ArgMembers> members;
  std::vector<int> of_spec;
};

std::optional<SpecArgs> spec_args(const StoreView& engine, uint64_t collection_hash,
                                  std::span<const AggregateSpec> specs, const IdPositions& pos,
                                  size_t n) {
  SpecArgs out;
  std::vector<const std::string*> fields;
  for (const AggregateSpec& s : specs) {
    if (s.function == "COUNTD") return std::nullopt;
    if (s.argument == "*") {
      out.of_spec.push_back(-1);
      continue;
    }
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const std::string* f) { return *f == s.argument; });
    if (it == fields.end()) {
      const FieldIndexRef ix = shape_index(engine, collection_hash, s.argument);
      if (!ix) return std::nullopt;
      out.members.emplace_back(ix, pos, n);
      fields.push_back(&s.argument);
      it = fields.end() - 1;
    }
    out.of_spec.push_back(static_cast<int>(it - fields.begin()));
  }
  return out;
}

// Feeds member `p` to the accumulator of each aggregate column.
void offer_all(const SpecArgs& args, std::vector<AggregateState>& accs, uint32_t p) {
  for (size_t a = 0; a < accs.size(); ++a) {
    const int m = args.of_spec[a];
    if (m < 0) accs[a].add_document_only();
    else args.members[static_cast<size_t>(m)].offer(accs[a], p);
  }
}

std::vector<AggregateState> fresh(std::span<const AggregateSpec> specs) {
  std::vector<AggregateState> accs;
  accs.reserve(specs.size());
  for (const AggregateSpec& s : specs) accs.emplace_back(s);
  return accs;
}

// Any grouping over any pipeline ids: each id's group is the cell that files it, groups are
// met in id order and accumulate in id order, as the document road does. The first
// document of each group is read for its exact member.
std::optional<std::vector<IndexedGroup>> group_by_cells(
    const StoreView& engine, uint64_t collection_hash, std::span<const Step> steps,
    const FieldIndexRef& ix, const std::string& group_field, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids, bool with_first_doc) {
  const size_t n = ids.size();
  if (!args_indexed(engine, collection_hash, specs)) return std::nullopt;
  std::optional<IdPositions> pos = IdPositions::of(ids);
  if (!pos) return std::nullopt;
  std::vector<uint32_t> cell_of(n, IdPositions::kNone);
  std::vector<std::string> key_texts;  // per cell, the group text of its key
  bool ambiguous = false;
  field_index_walk(ix, false, KeyBound::unbounded(),
                   [&](const BtreeKey& key, const std::vector<uint64_t>& cell) {
                     const auto c = static_cast<uint32_t>(key_texts.size());
                     bool used = false;
                     for (uint64_t id : cell) {
                       const uint32_t p = pos->find(id);
                       if (p == IdPositions::kNone) continue;
                       cell_of[p] = c;
                       used = true;
                     }
                     // 1 and 1.0 share a key but are two groups.
                     if (used && key.kind() == BtreeKey::Kind::Number &&
                         number_is_ambiguous(std::get<double>(key.v)))
                       return !(ambiguous = true);
                     key_texts.push_back(used ? key_text(key) : std::string());
                     return true;
                   });
  if (ambiguous) return std::nullopt;
  std::optional<SpecArgs> args = spec_args(engine, collection_hash, specs, *pos, n);
  if (!args) return std::nullopt;
  const std::optional<std::vector<uint32_t>> order = meeting_order(engine, collection_hash, steps, ids, *pos);
  if (!order) return std::nullopt;

  std::vector<uint32_t> group_of_cell(key_texts.size(), IdPositions::kNone);
  std::vector<IndexedGroup> groups;
  std::vector<uint64_t> first_ids;
  std::vector<uint32_t> cell_of_group;
  for (const uint32_t p : *order) {
    const uint32_t c = cell_of[p];
    if (c == IdPositions::kNone) return std::nullopt;  // an array or object: a group of its own
    uint32_t& g = group_of_cell[c];
    if (g == IdPositions::kNone) {
      g = static_cast<uint32_t>(groups.size());
      groups.emplace_back().accs = fresh(specs);
      first_ids.push_back(ids[p]);
      cell_of_group.push_back(c);
    }
    offer_all(*args, groups[g].accs, p);
  }

  FieldReader reader(engine, {group_field});
  PayloadCursor cursor(engine);
  std::string text;
  bool failed = false;
  cursor.for_each(first_ids, [&](size_t i, uint64_t, const std::string_view* payload) {
    if (failed) return;
    if (payload == nullptr || !reader.read(*payload)) {
      failed = true;  // the driver would pass over it, yet the index counts it
      return;
    }
    if (reader.present(0)) reader.compact_text(0, text);
    else text = "null";
    if (text != key_texts[cell_of_group[i]]) {
      failed = true;  // the index does not match the document
      return;
    }
    IndexedGroup& g = groups[i];
    if (reader.present(0)) g.key_values.emplace_back(group_field, reader.value(0));
    if (with_first_doc) {
      const JsonValue* d = reader.document();
      g.first_doc = d ? *d : JsonValue::object({});
    }
  });
  if (failed) return std::nullopt;
  return groups;
}

}  // namespace

FieldIndexRef shape_index(const StoreView& engine, uint64_t collection_hash, std::string_view field) {
  FieldIndexRef ix = engine.field_index_for(collection_hash, field);
  if (engine.paged_topology() && ix.kind() != FieldIndexRef::Kind::File) return {};
  return ix;
}

std::optional<std::vector<IndexedGroup>> group_from_indexes(const StoreView& engine,
                                                            std::span<const Step> steps,
                                                            const std::string& group_field,
                                                            std::span<const AggregateSpec> specs,
                                                            std::span<const uint64_t> ids,
                                                            bool with_first_doc) {
  const std::optional<uint64_t> coll = members_collection(steps);
  if (!coll) return std::nullopt;
  // Index cells file nodes whose documents do not decode, which are no rows.
  if (!engine.undecodable_nodes().empty()) return std::nullopt;
  const FieldIndexRef ix = shape_index(engine, *coll, group_field);
  if (!ix) return std::nullopt;
  bool count_only = true;
  for (const AggregateSpec& s : specs)
    if (s.function != "COUNT" || s.argument != "*") count_only = false;
  // The ids are members, each once; as many as the members, they are all of them.
  if (count_only && (sorts(steps) ? ids.size() == engine.collection_node_ids(*coll).size()
                                   : in_collection_order(engine, *coll, ids))) {
    if (auto groups = count_whole_collection(engine, ix, group_field, specs, ids, with_first_doc))
      return groups;
  }
  return group_by_cells(engine, *coll, steps, ix, group_field, specs, ids, with_first_doc);
}

std::optional<std::vector<AggregateState>> aggregate_from_indexes(
    const StoreView& engine, std::span<const Step> steps, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids) {
  const std::optional<uint64_t> coll = members_collection(steps);
  if (!coll) return std::nullopt;
  // Index cells file nodes whose documents do not decode, which are no rows.
  if (!engine.undecodable_nodes().empty()) return std::nullopt;
  if (auto accs = aggregate_from_index_ends(engine, *coll, specs, ids)) return accs;
  // Sums (and extremes that land on a zero, whose sign is the first zero's met): every
  // id's number, in the order the documents would be met.
  if (!args_indexed(engine, *coll, specs)) return std::nullopt;
  std::optional<IdPositions> pos = IdPositions::of(ids);
  if (!pos) return std::nullopt;
  std::optional<SpecArgs> args = spec_args(engine, *coll, specs, *pos, ids.size());
  if (!args) return std::nullopt;
  const std::optional<std::vector<uint32_t>> order = meeting_order(engine, *coll, steps, ids, *pos);
  if (!order) return std::nullopt;
  std::vector<AggregateState> accs = fresh(specs);
  for (const uint32_t p : *order) offer_all(*args, accs, p);
  return accs;
}

}  // namespace quvelon
