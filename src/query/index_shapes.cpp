// Grouping and aggregating from field indexes (see index_shapes.h for the promise).
#include "query/index_shapes.h"

#include <cmath>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/engine.h"
#include "field_index/btree_key.h"
#include "query/node_doc.h"
#include "query/select_read.h"
#include "query/step_run.h"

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
std::optional<uint64_t> members_collection(const Engine& engine, std::span<const Step> steps) {
  if (steps.empty() || engine.paged_topology) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr || !engine.has_field_indexes(coll->key)) return std::nullopt;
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
    const Engine& engine, uint64_t collection_hash, std::span<const AggregateSpec> specs,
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
    const FieldIndexRef ix = engine.field_index_for(collection_hash, spec.argument);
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

}  // namespace

std::optional<std::vector<IndexedGroup>> group_from_indexes(const Engine& engine,
                                                            std::span<const Step> steps,
                                                            const std::string& group_field,
                                                            std::span<const AggregateSpec> specs,
                                                            std::span<const uint64_t> ids,
                                                            bool with_first_doc) {
  const std::optional<uint64_t> coll = members_collection(engine, steps);
  if (!coll) return std::nullopt;
  for (const AggregateSpec& s : specs)
    if (s.function != "COUNT" || s.argument != "*") return std::nullopt;
  // The ids are members, each once; as many as the members, they are all of them.
  const size_t n = ids.size();
  if (n != engine.collection_node_ids(*coll).size()) return std::nullopt;
  const FieldIndexRef ix = engine.field_index_for(*coll, group_field);
  if (!ix) return std::nullopt;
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

std::optional<std::vector<AggregateState>> aggregate_from_indexes(
    const Engine& engine, std::span<const Step> steps, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids) {
  const std::optional<uint64_t> coll = members_collection(engine, steps);
  if (!coll) return std::nullopt;
  return aggregate_from_index_ends(engine, *coll, specs, ids);
}

}  // namespace quvelon
