/*
 * Turns node ids into decoded documents and drops the rows, tuples, end nodes and paths that fail
 * a literal condition. Rows carry their documents with them; the two count-map filters look theirs
 * up in a DocCache that must already be filled, and an id absent from it fails its test. The path
 * filter takes no cache: it asks the field indexes first, then loads documents for the nodes they
 * leave undecided. Conditions combine as AND throughout, and a condition whose operand is not a
 * literal is passed over.
 */
#include "match/docs.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/store_view.h"
#include "field_index/btree_key.h"
#include "match/value.h"
#include "pipeline/morsels.h"

namespace quvelon {
namespace {

// A null result means the operand is not a literal; callers take that as a condition to skip, not
// as one that failed.
const JsonValue* literal_of(const FieldCond& c) {
  const auto* lit = std::get_if<cond_value::Literal>(&c.value);
  return lit ? &lit->value : nullptr;
}

bool field_test(const JsonValue* doc, const FieldCond& c, const JsonValue& literal) {
  if (doc == nullptr || !doc->is_object()) return false;
  const JsonValue* v = doc->find(c.field);
  // A field stored as null still reaches cmp_op_test, while an absent one fails before the
  // operator is consulted.
  return v != nullptr && cmp_op_test(c.op, *v, literal);
}

const JsonValue* doc_in(const DocCache& docs, uint64_t id) {
  const auto it = docs.find(id);
  return it == docs.end() ? nullptr : &it->second;
}

// Gives an index key back as a JSON value so that the walk in index_plan can put it through the
// same cmp_op_test as a stored field.
JsonValue key_to_json(const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null: return JsonValue();
    case BtreeKey::Kind::Bool: return JsonValue(std::get<bool>(k.v));
    case BtreeKey::Kind::Number: {
      const double d = std::get<double>(k.v);
      // JSON has no form for NaN or infinity, so such a key is compared as null.
      return std::isfinite(d) ? JsonValue(d) : JsonValue();
    }
    case BtreeKey::Kind::Str: return JsonValue(std::get<std::string>(k.v));
  }
  return JsonValue();
}

// The ids of the entries whose key passes the condition; nothing when the literal makes
// no key an index could hold, or when the condition accepts a null: the index keys a
// missing field as null too, and a missing field fails every condition.
std::optional<absl::flat_hash_set<uint64_t>> index_plan(const FieldIndexRef& index, CmpOp op,
                                                       const JsonValue& literal) {
  // ILike needs only a string literal, because it is answered by testing keys in a walk. Every
  // other operator needs a literal that makes a key, which also guarantees a value for the
  // dereference in the Eq lookup below.
  if (op == CmpOp::ILike ? !literal.is_string() : !field_key_from_value(literal)) return std::nullopt;
  if (cmp_op_test(op, JsonValue(), literal)) return std::nullopt;
  absl::flat_hash_set<uint64_t> ids;
  if (op == CmpOp::Eq && !literal.is_null()) {
    // When no entry has this key the set stays empty, and that is still an answer: it fails every
    // node of the collection. It differs from nullopt, which sends the condition to the documents.
    if (const auto list = field_index_query_eq(index, *field_key_from_value(literal)))
      ids.insert(list->ids().begin(), list->ids().end());
    return ids;
  }
  // The remaining operators test each key from an unbounded start, so the cost grows with the
  // number of keys in the index, however few ids pass.
  field_index_walk(index, false, KeyBound::unbounded(),
                   [&](const BtreeKey& key, const std::vector<uint64_t>& list) {
                     if (cmp_op_test(op, key_to_json(key), literal)) ids.insert(list.begin(), list.end());
                     return true;
                   });
  return ids;
}

}  // namespace

void load_documents(const StoreView& engine, const std::vector<uint64_t>& ids, DocCache& docs) {
  std::vector<std::pair<uint64_t, PayloadLocation>> order;
  order.reserve(ids.size());
  for (const uint64_t id : ids) {
    // An id without a payload location is left out here, so it gets no entry in `docs`.
    if (const std::optional<PayloadLocation> loc = engine.payload_location(id)) order.emplace_back(id, *loc);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  std::vector<PayloadLocation> places;
  places.reserve(order.size());
  for (const auto& [id, loc] : order) places.push_back(loc);
  std::vector<std::optional<JsonValue>> decoded = decode_documents(engine, places);
  // decoded[i] belongs to order[i], since `places` was copied from `order` after the sort. An id
  // already in `docs` has its document replaced.
  for (size_t i = 0; i < order.size(); ++i) {
    if (decoded[i]) docs.insert_or_assign(order[i].first, std::move(*decoded[i]));
  }
}

std::vector<std::optional<JsonValue>> decode_documents(const StoreView& engine,
                                                       const std::vector<PayloadLocation>& places) {
  // Sized before the run so that each morsel writes only the slots of its own range; the result
  // keeps the order of `places` whichever morsel ends first.
  std::vector<std::optional<JsonValue>> out(places.size());
  Morsels(engine, places.size()).run([&](size_t, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = engine.decode_payload(places[i].offset, places[i].length);
  });
  return out;
}

absl::flat_hash_set<uint64_t> ids_without_documents(const TupleCountMap& counts,
                                                    const DocCache& docs) {
  // A set, because one node often sits in several tuples: {1,2} and {1,3} with only 2 loaded give
  // {1,3}.
  absl::flat_hash_set<uint64_t> out;
  for (const auto& [tuple, count] : counts) {
    for (const uint64_t id : tuple)
      if (!docs.contains(id)) out.insert(id);
  }
  return out;
}

std::optional<BoundRow> bind_node_row(const NodeStore& engine, const std::optional<std::string>& var,
                                      uint64_t id) {
  // The document is read even when there is no name to bind it to, so an unreadable node gives
  // nothing while a readable unnamed one gives an empty row.
  std::optional<JsonValue> doc = engine.node_value(id);
  if (!doc) return std::nullopt;
  BoundRow row;
  if (var) row.emplace(*var, std::move(*doc));
  return row;
}

std::vector<BoundRow> filter_match_rows(std::vector<BoundRow> rows,
                                        const std::vector<FieldCond>& conds,
                                        const HopVarIndex& hop_vars) {
  if (conds.empty()) return rows;
  std::erase_if(rows, [&](const BoundRow& row) {
    for (const FieldCond& c : conds) {
      const JsonValue* lit = literal_of(c);
      // Conditions on hop variables are left for the path and count-map filters; failing them here
      // would drop rows in which the hop is not bound yet.
      if (lit == nullptr || hop_vars.contains(c.var)) continue;
      const auto it = row.find(c.var);
      // A variable the row does not bind fails its condition, just as a missing field does.
      if (it == row.end() || !field_test(&it->second, c, *lit)) return true;
    }
    return false;
  });
  return rows;
}

// The value in `hop_vars` is the variable's index in the tuple: with b at 1, a condition on b
// tests the document of 9 in the tuple {7,9}. A tuple too short to hold that index is removed.
void retain_rows_matching(TupleCountMap& counts, const std::vector<FieldCond>& conds,
                          const HopVarIndex& hop_vars, const DocCache& docs) {
  if (conds.empty()) return;
  counts.erase_if([&](const auto& entry) {
    const std::vector<uint64_t>& tuple = entry.first;
    for (const FieldCond& c : conds) {
      const JsonValue* lit = literal_of(c);
      const auto pos = hop_vars.find(c.var);
      if (lit == nullptr || pos == hop_vars.end()) continue;
      if (pos->second >= tuple.size()) return true;
      if (!field_test(doc_in(docs, tuple[pos->second]), c, *lit)) return true;
    }
    return false;
  });
}

// The key is a single node, so the variable's position is not consulted: every literal condition
// on a hop variable is tested against that end node. It therefore suits only conditions that name
// the end variable.
void retain_end_nodes_matching(NodeCountMap& counts, const std::vector<FieldCond>& conds,
                               const HopVarIndex& hop_vars, const DocCache& docs) {
  if (conds.empty()) return;
  counts.erase_if([&](const auto& entry) {
    for (const FieldCond& c : conds) {
      const JsonValue* lit = literal_of(c);
      if (lit == nullptr || !hop_vars.contains(c.var)) continue;
      if (!field_test(doc_in(docs, entry.first), c, *lit)) return true;
    }
    return false;
  });
}

// Works in two passes. The first drops paths by index answers alone and notes whether anything
// stayed undecided; the second loads the documents still needed and tests only those nodes. The
// relative order of the surviving paths does not change.
std::vector<PartialPath> filter_paths_by_conditions(const StoreView& engine,
                                                    std::vector<PartialPath> paths,
                                                    const std::vector<FieldCond>& conds,
                                                    const HopVarIndex& hop_vars) {
  // The tested conditions: literal operands on hop variables, with their positions. A
  // plan is the answer of one collection's index (the collection of the first node the
  // variable binds); it decides only for nodes of that collection, and nodes of another
  // collection are tested on their documents.
  struct Tested {
    // Points into `conds`, as `literal` does, so `conds` must outlive the list.
    const FieldCond* cond;
    const JsonValue* literal;
    size_t pos;
    // Empty when no index could answer the condition; its nodes are then all tested on documents.
    std::optional<absl::flat_hash_set<uint64_t>> plan;
    std::string plan_collection;
  };
  std::vector<Tested> tested;
  for (const FieldCond& c : conds) {
    const auto pos = hop_vars.find(c.var);
    const JsonValue* lit = literal_of(c);
    if (pos == hop_vars.end() || lit == nullptr) continue;
    tested.push_back(Tested{&c, lit, pos->second, std::nullopt, {}});
  }
  if (tested.empty()) return paths;

  for (Tested& t : tested) {
    // The first path long enough to bind the variable supplies the node whose collection selects
    // the index. With no such path there is no index and no plan, and the first pass drops every
    // path as too short.
    const PartialPath* sample = nullptr;
    for (const PartialPath& p : paths) {
      if (t.pos < p.node_ids.size()) {
        sample = &p;
        break;
      }
    }
    const std::optional<NodeData> node =
        sample ? engine.node_by_id(sample->node_ids[t.pos]) : std::nullopt;
    const FieldIndexRef index =
        node ? engine.field_index_for(engine.id_of(node->collection), t.cond->field) : FieldIndexRef();
    if (index) t.plan = index_plan(index, t.cond->op, *t.literal);
    if (t.plan) t.plan_collection = std::string(node->collection);
  }

  // Whether a plan decides for `id`: it does for every id it lists and for every other
  // node of its collection (which then fails).
  absl::flat_hash_map<uint64_t, bool> in_plan_collection;
  auto plan_decides = [&](const Tested& t, uint64_t id) {
    if (t.plan->contains(id)) return true;
    auto [it, fresh] = in_plan_collection.try_emplace(id, false);
    if (fresh) {
      const std::optional<NodeData> n = engine.node_by_id(id);
      it->second = n && n->collection == t.plan_collection;
    }
    return it->second;
  };
  bool need_documents = false;
  std::erase_if(paths, [&](const PartialPath& p) {
    for (const Tested& t : tested) {
      // Paths that survive this pass hold every tested position, which is why the later loops
      // index node_ids without a bounds check.
      if (t.pos >= p.node_ids.size()) return true;
      if (!t.plan) {
        need_documents = true;
        continue;
      }
      const uint64_t id = p.node_ids[t.pos];
      if (!plan_decides(t, id)) {
        // The path stays for now, since the index says nothing about this node. With a plan of
        // {4,8}, node 6 of the plan's collection drops its path at once, but a node of another
        // collection waits for its document.
        need_documents = true;
      } else if (!t.plan->contains(id)) {
        return true;
      }
    }
    return false;
  });
  if (!need_documents) return paths;

  auto needs_document = [&](const Tested& t, uint64_t id) {
    return !t.plan || !plan_decides(t, id);
  };
  // Gathered after the first pass, so nodes found only on dropped paths are not read, and a node
  // shared by many paths is loaded once.
  absl::flat_hash_set<uint64_t> wanted;
  for (const PartialPath& p : paths) {
    for (const Tested& t : tested)
      if (needs_document(t, p.node_ids[t.pos])) wanted.insert(p.node_ids[t.pos]);
  }
  std::vector<uint64_t> ids(wanted.begin(), wanted.end());
  DocCache docs;
  load_documents(engine, ids, docs);
  std::erase_if(paths, [&](const PartialPath& p) {
    for (const Tested& t : tested) {
      const uint64_t id = p.node_ids[t.pos];
      // Nodes a plan decided were settled in the first pass and have no document loaded for this
      // test, so testing them here could wrongly fail them.
      if (needs_document(t, id) && !field_test(doc_in(docs, id), *t.cond, *t.literal)) return true;
    }
    return false;
  });
  return paths;
}

void push_distinct_text(std::vector<std::string>& list, std::string_view text) {
  // A linear search that keeps first-appended order; the cost of each call grows with the list.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

}  // namespace quvelon
