#include "match/count.h"

#include <algorithm>
#include <string>
#include <utility>

#include "access/json_path.h"
#include "access/node_doc.h"
#include "absl/container/flat_hash_set.h"
#include "access/payload_access.h"
#include "engine/store_view.h"
#include "match/docs.h"
#include "match/expr_arith.h"
#include "match/group.h"
#include "match/value.h"
#include "match/walk.h"
#include "sql/select.h"
#include "storage/edgestore.h"
#include "util/json/writer.h"

namespace quvelon {

namespace {

template <class Row>
void cut_to_limit(std::vector<Row>& objects, std::optional<uint64_t> limit) {
  if (limit && objects.size() > *limit) objects.resize(static_cast<size_t>(*limit));
}

std::span<const GroupByEntry> group_by_of(const MatchQuery& q) {
  return q.group_by ? std::span<const GroupByEntry>(*q.group_by) : std::span<const GroupByEntry>();
}

// The walks a grouping counts: the key-anchored hop when it accepts the pattern, else the
// general walk (slugs recorded, no limit).
std::vector<PartialPath> grouping_paths(const StoreView& engine,
                                        const std::vector<uint64_t>& start_ids,
                                        const MatchQuery& q, bool keep_steps) {
  if (auto anchored = key_anchored_hop(engine, start_ids, q.hops, q.conditions))
    return std::move(*anchored);
  return walk_hops(engine, start_ids, q.hops, std::nullopt, keep_steps, /*with_slugs=*/true);
}

// The groupings read whole documents, not the field indexes: an index key keeps neither a
// number's kind (30 reads back as 30.0) nor the absence of a field, and a group's key and
// values must be the same with and without an index.

std::vector<uint64_t> ids_missing_from(const NodeCountMap& counts, const DocCache& docs) {
  std::vector<uint64_t> ids;
  for (const auto& [id, n] : counts)
    if (!docs.contains(id)) ids.push_back(id);
  return ids;
}

}  // namespace

std::vector<JsonValue> count_walks_shortcut(const StoreView& engine,
                                            const std::vector<uint64_t>& start_ids,
                                            const MatchQuery& query) {
  return walk_count_answer(query, count_walks(engine, start_ids, query.hops));
}

JsonValue walk_count_object(const MatchQuery& query, uint64_t total) {
  JsonValue obj = JsonValue::object({});
  for (const MatchItem& item : query.returns) obj.set(item.alias, JsonValue(total));
  return obj;
}

std::vector<JsonValue> walk_count_answer(const MatchQuery& query, uint64_t total) {
  std::vector<JsonValue> out;
  out.push_back(walk_count_object(query, total));
  cut_to_limit(out, query.limit);
  return out;
}

std::optional<std::vector<JsonValue>> edge_aggregate_shortcut(
    const StoreView& engine, const std::vector<uint64_t>& start_ids, const MatchQuery& query) {
  if (query.hops.size() != 1 || !query.hops[0].edge_var) return std::nullopt;
  const PatternHop& hop = query.hops[0];
  const std::string& edge_var = *hop.edge_var;

  std::vector<std::pair<std::string, std::string>> refs;
  for (const MatchItem& item : query.returns)
    if (const ArithExpr* arg = aggregate_arith_arg(item.expr)) collect_arith_fields(*arg, refs);
  if (has_foreign_field_ref(refs, edge_var)) return std::nullopt;

  // The distinct fields read, sorted, each with its numeric column of the hop's type.
  std::vector<std::string> names;
  for (auto& [var, field] : refs) names.push_back(std::move(field));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<const MetaColumn*> columns;
  columns.reserve(names.size());
  for (const std::string& name : names)
    columns.push_back(engine.edge_store().column(hop.edge_type_hash, name));

  std::vector<EdgeAccumulator> accs = edge_aggregate_accumulators(query.returns);
  std::vector<std::pair<std::string, double>> values;
  values.reserve(names.size());
  for (const std::string& name : names) values.emplace_back(name, 0.0);
  uint64_t edges = 0;
  for (uint64_t start : start_ids) {
    const AdjListView list = hop.backward ? engine.in_edges(start) : engine.out_edges(start);
    for (const AdjEntry& e : list.entries()) {
      if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
      if (!engine.payload_location(e.neighbour) || walks_skip(engine.undecodable_nodes(), e.neighbour)) continue;
      if (hop.target_collection) {
        const std::optional<std::string_view> c = engine.node_collection(e.neighbour);
        if (!c || *c != *hop.target_collection) continue;
      }
      ++edges;
      std::optional<JsonValue> attrs;  // read at most once per edge
      bool attrs_read = false;
      for (size_t i = 0; i < names.size(); ++i) {
        std::optional<JsonValue> v;
        if (is_memory_slot(e.slot) && columns[i] != nullptr) {
          v = meta_column_value(*columns[i], e.slot);
        } else {
          if (!attrs_read) {
            attrs = engine.edge_attributes(e);
            attrs_read = true;
          }
          if (attrs) {
            if (const JsonValue* m = attrs->find(names[i])) v = *m;
          }
        }
        values[i].second = json_number_or_zero(v ? &*v : nullptr);
      }
      fold_edge_accumulators(accs, query.returns, edge_var, values);
    }
  }
  std::vector<JsonValue> out;
  out.push_back(finish_edge_accumulators(accs, query.returns, edges));
  cut_to_limit(out, query.limit);
  return out;
}

std::vector<JsonValue> start_node_grouping(const StoreView& engine,
                                           const std::vector<uint64_t>& start_ids,
                                           const MatchQuery& query, const HopVarIndex& hop_vars,
                                           bool keep_steps) {
  std::vector<PartialPath> paths = grouping_paths(engine, start_ids, query, keep_steps);
  if (!query.conditions.empty())
    paths = filter_paths_by_conditions(engine, std::move(paths), query.conditions, hop_vars);
  if (paths.empty()) return {};

  NodeCountMap counts;
  for (const PartialPath& p : paths) ++counts[p.start_id];
  std::vector<uint64_t> ids;
  ids.reserve(counts.size());
  for (const auto& [id, n] : counts) ids.push_back(id);

  DocCache docs;
  load_documents(engine, ids, docs);

  NodeGroups groups = group_node_counts(counts, group_by_of(query), docs);
  std::vector<JsonValue> out = group_collect_node_fields(groups, query.returns, docs);
  cut_to_limit(out, query.limit);
  return out;
}

std::vector<JsonValue> end_node_grouping(const StoreView& engine,
                                         const std::vector<uint64_t>& start_ids,
                                         const MatchQuery& query, const HopVarIndex& hop_vars) {
  NodeCountMap counts;
  if (auto anchored = key_anchored_hop(engine, start_ids, query.hops, query.conditions)) {
    for (const PartialPath& p : *anchored)
      if (!p.node_ids.empty()) ++counts[p.node_ids.back()];
  } else {
    counts = count_paths_by_end(engine, start_ids, query.hops);
  }
  if (counts.empty()) return {};

  DocCache docs;
  if (!query.conditions.empty()) {
    std::vector<uint64_t> ids;
    ids.reserve(counts.size());
    for (const auto& [id, n] : counts) ids.push_back(id);
    load_documents(engine, ids, docs);
    retain_end_nodes_matching(counts, query.conditions, hop_vars, docs);
    if (counts.empty()) return {};
  }
  if (std::vector<uint64_t> missing = ids_missing_from(counts, docs); !missing.empty())
    load_documents(engine, missing, docs);

  NodeGroups groups = group_node_counts(counts, group_by_of(query), docs);
  std::vector<JsonValue> out =
      group_collect_node_counts(groups, query.hops.back().target_var, docs, query.returns);
  cut_to_limit(out, query.limit);
  return out;
}

std::vector<JsonValue> tuple_grouping(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                      const MatchQuery& query, const HopVarIndex& hop_vars,
                                      bool keep_steps) {
  std::vector<PartialPath> paths = grouping_paths(engine, start_ids, query, keep_steps);
  if (paths.empty()) return {};

  TupleCountMap counts;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto [it, inserted] = counts.try_emplace(paths[i].node_ids, TupleCount{0, i});
    ++it->second.count;
  }

  DocCache docs;
  if (!query.conditions.empty()) {
    absl::flat_hash_set<uint64_t> all = ids_without_documents(counts, docs);
    std::vector<uint64_t> ids(all.begin(), all.end());
    load_documents(engine, ids, docs);
    retain_rows_matching(counts, query.conditions, hop_vars, docs);
    if (counts.empty()) return {};
  }
  absl::flat_hash_set<uint64_t> rest = ids_without_documents(counts, docs);
  if (!rest.empty())
    load_documents(engine, std::vector<uint64_t>(rest.begin(), rest.end()), docs);

  std::vector<std::string> names;
  names.reserve(query.hops.size());
  for (const PatternHop& hop : query.hops) names.push_back(hop.target_var);
  TupleGroups groups = group_tuple_counts(counts, group_by_of(query), hop_vars, docs);
  std::vector<JsonValue> out =
      group_collect_tuple_counts(groups, paths, names, query.returns, docs);
  cut_to_limit(out, query.limit);
  return out;
}

namespace {

bool any_undirected(const MatchQuery& q) {
  return std::any_of(q.hops.begin(), q.hops.end(),
                     [](const PatternHop& h) { return h.undirected; });
}

bool all_items_are(const MatchQuery& q, std::initializer_list<MatchExprKind> kinds) {
  return std::all_of(q.returns.begin(), q.returns.end(), [&](const MatchItem& item) {
    return std::find(kinds.begin(), kinds.end(), item.expr.kind()) != kinds.end();
  });
}

// Deeper repeated hops are left to the walk: a level set over a cycle never empties, and
// each level costs a pass over the nodes reached.
constexpr uint32_t kMaxDistinctEndDepth = 64;

// Calls fn(i, payload) for each of `ids` in order (`where`: their payload locations;
// payload null when a node has none or it cannot be read). The ends lie scattered over
// the store: each payload is asked for a few ends ahead of its reading, so that their
// cache misses overlap.
template <class Fn>
void for_each_end_payload(const StoreView& engine, std::span<const uint64_t> ids,
                          const PayloadLocations& where, Fn&& fn) {
  constexpr size_t kAhead = 8;
  auto ask = [&](size_t i) {
    if (i < ids.size() && where.found[i]) engine.payload_store().prefetch(where.at[i].offset, where.at[i].length);
  };
  for (size_t i = 0; i < kAhead; ++i) ask(i);
  PayloadCursor cursor(engine);
  cursor.for_each_in(ids, where, 0, ids.size(),
                     [&](size_t i, uint64_t, const std::string_view* payload) {
    ask(i + kAhead);
    fn(i, payload);
  });
}

// The values of a few fields of one end's stored payload, each read alone: the values
// extract_payload_fields finds (a field is absent when the payload lacks it, its value
// does not read or the payload does not decode), without building a map of them. A
// top-level name is read through a NodeDoc; any other key form as extract_payload_fields
// reads it.
class EndFields {
 public:
  EndFields(const StoreView& engine, std::vector<std::string_view> names)
      : engine_(engine), doc_(engine), names_(std::move(names)), values_(names_.size()),
        found_(names_.size(), 0) {
    for (const std::string_view name : names_)
      top_level_.push_back(classify_field_key(name) == FieldKeyKind::TopLevel ? 1 : 0);
  }

  void read(std::string_view payload) {
    doc_.reset(payload);
    for (size_t i = 0; i < names_.size(); ++i) {
      found_[i] = 0;
      if (top_level_[i]) {
        const FieldRef f = doc_.field(names_[i]);
        const JsonValue* v = f.present() ? doc_.value_of(f) : nullptr;
        if (v == nullptr) continue;
        values_[i] = *v;
      } else {
        std::optional<JsonValue> v = extract_payload_field(engine_, payload, names_[i]);
        if (!v) continue;
        values_[i] = std::move(*v);
      }
      found_[i] = 1;
    }
  }

  // The value of the i-th name in the payload read last, or nullptr.
  const JsonValue* value(size_t i) const { return found_[i] ? &values_[i] : nullptr; }
  JsonValue* value(size_t i) { return found_[i] ? &values_[i] : nullptr; }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  const StoreView& engine_;
  NodeDoc doc_;
  std::vector<std::string_view> names_;
  std::vector<uint8_t> top_level_;
  std::vector<JsonValue> values_;
  std::vector<uint8_t> found_;
};

// The distinct names among `names`, in first-seen order.
std::vector<std::string_view> distinct_names(std::vector<std::string_view> names) {
  std::vector<std::string_view> out;
  for (const std::string_view n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

size_t name_index(const std::vector<std::string_view>& names, std::string_view name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The value of a document's `_id` when its last member is `"_id":"text"` written without
// white space or escapes, as the stamp of a put writes it: the member a read returns
// (the last of equal keys). Read backwards from the closing brace, so only the tail of the
// text is touched. Nothing when the tail has another form.
std::optional<std::string_view> trailing_plain_id(std::string_view text) {
  constexpr std::string_view kKey = "\"_id\":\"";
  if (text.size() < kKey.size() + 3 || text.back() != '}' || text[text.size() - 2] != '"')
    return std::nullopt;
  const size_t close = text.size() - 2;
  const size_t open = text.rfind('"', close - 1);
  if (open == std::string_view::npos || open < kKey.size()) return std::nullopt;
  const std::string_view value = text.substr(open + 1, close - open - 1);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  // `"_id":"` just before the value, itself after the `{` or `,` that opens a member: the
  // quotes are then outside any string, since none of them is escaped.
  const size_t key_at = open + 1 - kKey.size();
  if (text.substr(key_at, kKey.size()) != kKey || key_at == 0) return std::nullopt;
  const char before = text[key_at - 1];
  if (before != ',' && before != '{') return std::nullopt;
  return value;
}

// The number of `ids` (distinct node ids) when the document of every one holds an `_id`
// text whose node id is that node's (as every document does unless its writer gave
// another `_id`): the `_id` texts then differ, so do the documents, and the distinct
// document texts are as many as the nodes without decoding any. Nothing when some node's
// document does not. `known`: the payload locations of `ids` when the caller has them.
std::optional<uint64_t> count_self_named(const StoreView& engine, std::span<const uint64_t> ids,
                                        const PayloadLocations* known) {
  // Every document was stamped with its own slug: nothing to read.
  if (!engine.ids_maybe_foreign()) return ids.size();
  NodeDoc doc(engine);
  PayloadLocations resolved;
  if (known == nullptr) resolved.resolve(engine, ids);
  const PayloadLocations& where = known != nullptr ? *known : resolved;
  bool all = true;
  for_each_end_payload(engine, ids, where, [&](size_t i, const std::string_view* payload) {
    const uint64_t id = ids[i];
    if (!all) return;
    if (payload == nullptr) {
      all = false;
      return;
    }
    doc.reset(*payload);
    if (const std::optional<std::string_view> tail = trailing_plain_id(doc.json_text())) {
      if (engine.id_of(*tail) != id) all = false;
      return;
    }
    const FieldRef f = doc.field("_id");
    // A text without escapes is its own raw bytes between the quotes: no value to build.
    if (f.state == FieldRef::State::Raw && f.raw.size() >= 2 && f.raw.front() == '"' &&
        f.raw.back() == '"' && f.raw.find('\\') == std::string_view::npos) {
      if (engine.id_of(f.raw.substr(1, f.raw.size() - 2)) != id) all = false;
      return;
    }
    const JsonValue* v = f.present() ? doc.value_of(f) : nullptr;
    if (v == nullptr || !v->is_string() || engine.id_of(v->as_string()) != id) all = false;
  });
  if (!all) return std::nullopt;
  return ids.size();
}

// Keeps the ends (`where`: their payload locations) whose stored fields pass every
// condition, in order, reading each condition's field alone from the stored payload rather
// than decoding the whole document: the answer of the document test (the top-level member,
// cmp_op_test, any failure fails). A field index would answer the same; the ends are
// already at hand, so the test costs one field read each.
void retain_ends_passing(const StoreView& engine, std::vector<uint64_t>& ends,
                         PayloadLocations& where, const std::vector<FieldCond>& conds) {
  std::vector<std::string_view> names;
  for (const FieldCond& c : conds) names.push_back(c.field);
  EndFields fields(engine, distinct_names(std::move(names)));
  std::vector<size_t> field_of;
  for (const FieldCond& c : conds) field_of.push_back(name_index(fields.names(), c.field));
  std::vector<uint8_t> pass(ends.size(), 0);
  for_each_end_payload(engine, ends, where, [&](size_t i, const std::string_view* payload) {
    if (payload == nullptr) return;
    fields.read(*payload);
    for (size_t c = 0; c < conds.size(); ++c) {
      const JsonValue* v = std::as_const(fields).value(field_of[c]);
      if (v == nullptr ||
          !cmp_op_test(conds[c].op, *v, std::get<cond_value::Literal>(conds[c].value).value))
        return;
    }
    pass[i] = 1;
  });
  size_t out = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (!pass[i]) continue;
    ends[out] = ends[i];
    where.at[out] = where.at[i];
    where.found[out] = where.found[i];
    ++out;
  }
  ends.resize(out);
  where.at.resize(out);
  where.found.resize(out);
}

// COUNT(DISTINCT v) and COUNT(DISTINCT v.f) items over the pattern's last node, conditions
// on that node alone: each distinct end node is tested and aggregated once, which is what
// the walks add up to, since every walk ending in one node sees the same document.
}  // namespace

bool edge_aggregate_applies(const MatchQuery& q) {
  if (q.group_by || q.hops.size() != 1 || !q.conditions.empty() || !q.filters.empty() ||
      q.distinct || q.order_score || (q.limit && *q.limit == 0) || q.hops[0].max_hops != 1 ||
      q.hops[0].undirected || !q.hops[0].edge_var || q.returns.empty() ||
      !all_items_are(q, {MatchExprKind::Count, MatchExprKind::Now, MatchExprKind::Sum,
                         MatchExprKind::Avg, MatchExprKind::Min, MatchExprKind::Max}))
    return false;
  std::vector<std::pair<std::string, std::string>> refs;
  for (const MatchItem& item : q.returns)
    if (const ArithExpr* arg = aggregate_arith_arg(item.expr)) collect_arith_fields(*arg, refs);
  return !has_foreign_field_ref(refs, *q.hops[0].edge_var);
}

bool distinct_end_count_applies(const MatchQuery& q, const CountingFacts& f) {
  if (q.hops.empty() || q.with_stages || q.group_by || !q.filters.empty() || q.path_var ||
      q.order_score || q.returns.empty() || f.edge_var_referenced)
    return false;
  const std::string& last = q.hops.back().target_var;
  const size_t last_pos = q.hops.size() - 1;
  if (q.start_var && *q.start_var == last) return false;
  if (const auto it = f.hop_vars.find(last); it == f.hop_vars.end() || it->second != last_pos)
    return false;
  for (const PatternHop& h : q.hops)
    if (h.max_hops > kMaxDistinctEndDepth) return false;
  for (const MatchItem& item : q.returns) {
    const auto* cd = std::get_if<match_expr::CountDistinct>(&item.expr);
    if (cd == nullptr || cd->var != last) return false;
  }
  for (const FieldCond& c : q.conditions)
    if (c.var != last || !std::holds_alternative<cond_value::Literal>(c.value)) return false;
  return true;
}

namespace {

// Only for a query distinct_end_count_applies to.
std::vector<JsonValue> distinct_end_shortcut(const StoreView& engine,
                                             const std::vector<uint64_t>& start_ids,
                                             const MatchQuery& q, const CountingFacts& f) {
  PayloadLocations places;
  std::vector<uint64_t> kept = distinct_walk_ends(engine, start_ids, q.hops, &places);
  // A distinct end stands for every walk ending there, so the aggregator reads a walk as
  // the end itself at each position.
  auto walk_of = [&](uint64_t id, std::vector<uint64_t>& ids) { ids.assign(q.hops.size(), id); };
  if (!q.conditions.empty() && !kept.empty()) retain_ends_passing(engine, kept, places, q.conditions);
  const bool whole_documents = std::all_of(q.returns.begin(), q.returns.end(), [](const MatchItem& i) {
    return std::get<match_expr::CountDistinct>(i.expr).field == "*";
  });
  if (whole_documents) {
    if (const std::optional<uint64_t> n =
            count_self_named(engine, kept, &places)) {
      JsonValue obj = JsonValue::object({});
      for (const MatchItem& item : q.returns) obj.set(item.alias, JsonValue(*n));
      std::vector<JsonValue> out;
      out.push_back(std::move(obj));
      cut_to_limit(out, q.limit);
      return out;
    }
  }
  const bool fields_only = std::none_of(q.returns.begin(), q.returns.end(), [](const MatchItem& i) {
    return std::get<match_expr::CountDistinct>(i.expr).field == "*";
  });
  if (fields_only) {
    // Each item counts the distinct texts of its field's values over the ends that hold
    // the field (a null counts as a value), as the aggregator does over decoded
    // documents; the fields are read alone from the stored payloads.
    std::vector<std::string_view> names;
    for (const MatchItem& item : q.returns)
      names.push_back(std::get<match_expr::CountDistinct>(item.expr).field);
    EndFields fields(engine, distinct_names(names));
    std::vector<size_t> field_of;
    for (const std::string_view name : names) field_of.push_back(name_index(fields.names(), name));
    std::vector<absl::flat_hash_set<std::string>> texts(q.returns.size());
    for_each_end_payload(engine, kept, places, [&](size_t, const std::string_view* payload) {
      if (payload == nullptr) return;
      fields.read(*payload);
      for (size_t i = 0; i < q.returns.size(); ++i)
        if (const JsonValue* v = std::as_const(fields).value(field_of[i]))
          texts[i].insert(json::to_string(*v));
    });
    JsonValue obj = JsonValue::object({});
    for (size_t i = 0; i < q.returns.size(); ++i)
      obj.set(q.returns[i].alias, JsonValue(static_cast<uint64_t>(texts[i].size())));
    std::vector<JsonValue> out;
    out.push_back(std::move(obj));
    cut_to_limit(out, q.limit);
    return out;
  }
  DocCache docs;
  load_documents(engine, kept, docs);
  StreamingAggregator agg(q.returns, q.group_by, f.hop_vars, docs);
  std::vector<uint64_t> walk;
  for (const uint64_t id : kept) {
    walk_of(id, walk);
    agg.add(walk);
  }
  std::vector<JsonValue> out = agg.finish();
  cut_to_limit(out, q.limit);
  return out;
}

}  // namespace

bool distinct_walk_applies(const MatchQuery& q, const CountingFacts& f) {
  // Undirected hops are left to the row walk: their levels hold a node once for all the
  // ways into it, so a level's order need not be that of the walks.
  if (!q.distinct || q.hops.empty() || q.with_stages || q.group_by || !q.filters.empty() ||
      q.path_var || q.order_score || q.returns.empty() || f.edge_var_referenced ||
      any_undirected(q))
    return false;
  const std::string& last = q.hops.back().target_var;
  if (q.start_var && *q.start_var == last) return false;
  if (const auto it = f.hop_vars.find(last); it == f.hop_vars.end() || it->second != q.hops.size() - 1)
    return false;
  for (const PatternHop& h : q.hops)
    if (h.max_hops > kMaxDistinctEndDepth) return false;
  for (const MatchItem& item : q.returns) {
    const auto* field = std::get_if<match_expr::Field>(&item.expr);
    if (field == nullptr || field->var != last || field->field == "*") return false;
  }
  for (const FieldCond& c : q.conditions)
    if (c.var != last || !std::holds_alternative<cond_value::Literal>(c.value)) return false;
  return true;
}

namespace {

// The members of a distinct walk's rows: each alias once, in the object's key order, bound
// to the value of the last item that names it (as setting the items in turn binds it),
// and the text each member writes before its value.
struct RowMember {
  std::string_view alias;
  size_t item = 0;     // the item whose value the member takes
  size_t field = 0;    // the index of that item's field among the fields read
  bool hidden = false; // left out of the DISTINCT key (insert_distinct_row_key)
  std::string lead;    // '{' or ',' of the whole row, the alias and ':'
  std::string key_lead;  // the same for the DISTINCT key, which skips the hidden members
  bool last_use = true;  // no later member takes the same field, so its value may move
};

std::vector<RowMember> row_members(const MatchQuery& q, const std::vector<size_t>& field_of) {
  std::vector<RowMember> members;
  for (size_t i = 0; i < q.returns.size(); ++i) {
    const std::string_view alias = q.returns[i].alias;
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const RowMember& m) { return m.alias == alias; });
    if (it == members.end()) {
      members.emplace_back().alias = alias;
      it = members.end() - 1;
    }
    it->item = i;
    it->field = field_of[i];
  }
  std::sort(members.begin(), members.end(), [](const RowMember& a, const RowMember& b) {
    return json::key_less(a.alias, b.alias);
  });
  bool first = true, first_key = true;
  for (size_t m = 0; m < members.size(); ++m) {
    RowMember& member = members[m];
    member.hidden = member.alias.rfind("__", 0) == 0;
    std::string name;
    json::write_string(name, member.alias);
    member.lead = (first ? "{" : ",") + name + ":";
    first = false;
    if (!member.hidden) {
      member.key_lead = (first_key ? "{" : ",") + name + ":";
      first_key = false;
    }
    for (size_t later = m + 1; later < members.size(); ++later)
      if (members[later].field == member.field) member.last_use = false;
  }
  return members;
}

}  // namespace

std::vector<ResultRow> distinct_end_rows(const StoreView& engine,
                                         const std::vector<uint64_t>& start_ids,
                                         const MatchQuery& q) {
  // The walks list their ends level by level, each level in the order its walks extend
  // the walks of the level before; the first walk to reach a node reaches it from the
  // first walk to reach its parent. So the distinct ends, each level in first-meeting
  // order, are in the order of each end's first walk, and the rows the items project
  // from them are those of the walks in walk order with repeats of a node dropped.
  PayloadLocations places;
  std::vector<uint64_t> kept = distinct_walk_ends(engine, start_ids, q.hops, &places);
  if (!q.conditions.empty() && !kept.empty()) retain_ends_passing(engine, kept, places, q.conditions);
  // Each end gives the row the items project from its document: every item's alias bound
  // to its field's value, or null where the document lacks it; the fields are read alone
  // from the stored payload.
  std::vector<std::string_view> names;
  for (const MatchItem& item : q.returns) names.push_back(std::get<match_expr::Field>(item.expr).field);
  EndFields fields(engine, distinct_names(names));
  std::vector<size_t> field_of;
  for (const std::string_view name : names) field_of.push_back(name_index(fields.names(), name));
  const std::vector<RowMember> members = row_members(q, field_of);
  const bool any_hidden =
      std::any_of(members.begin(), members.end(), [](const RowMember& m) { return m.hidden; });
  // DISTINCT keeps the first row of each key, the compact text of the row without its
  // hidden members, as the driver's pass would; a row's text is written once, for its key
  // and for the caller.
  absl::flat_hash_set<std::string> seen;
  seen.reserve(kept.size());
  std::vector<ResultRow> out;
  out.reserve(kept.size());
  std::string key;
  for_each_end_payload(engine, kept, places, [&](size_t, const std::string_view* payload) {
    if (payload == nullptr) return;
    fields.read(*payload);
    auto value_of = [&](const RowMember& m) -> const JsonValue& {
      const JsonValue* v = std::as_const(fields).value(m.field);
      return v == nullptr ? JsonValue::null_value() : *v;
    };
    key.clear();
    for (const RowMember& m : members) {
      if (m.hidden) continue;
      key += m.key_lead;
      json::write(key, value_of(m));
    }
    key += key.empty() ? "{}" : "}";
    if (!seen.insert(key).second) return;
    ResultRow& row = out.emplace_back();
    if (any_hidden) {
      for (const RowMember& m : members) {
        row.payload_text += m.lead;
        json::write(row.payload_text, value_of(m));
      }
      row.payload_text += '}';
    } else {
      row.payload_text = std::move(key);
      key = std::string();
    }
    json::Object obj;
    obj.reserve(members.size());
    for (const RowMember& m : members) {
      JsonValue* v = fields.value(m.field);
      obj.emplace_back(std::string(m.alias),
                       v == nullptr ? JsonValue() : m.last_use ? std::move(*v) : *v);
    }
    row.payload = JsonValue::object_sorted(std::move(obj));
  });
  cut_to_limit(out, q.limit);
  return out;
}

bool counts_walks_only(const MatchQuery& q) {
  return !q.hops.empty() && !q.with_stages && !q.group_by &&
         all_items_are(q, {MatchExprKind::Count}) && q.conditions.empty() && q.filters.empty() &&
         !any_undirected(q) && !(q.limit && *q.limit == 0);
}

Road counting_road(const MatchQuery& q, const CountingFacts& f) {
  if (q.hops.empty() || q.with_stages) return Road::None;
  // Only COUNT(*) items and no conditions or groups: no edge variable is read.
  if (counts_walks_only(q)) return Road::CountWalks;
  if (edge_aggregate_applies(q)) return Road::EdgeAggregate;
  if (distinct_end_count_applies(q, f)) return Road::DistinctEndCount;

  if (!q.group_by || !q.filters.empty() || f.edge_var_referenced || !f.all_conditions_on_hops)
    return Road::None;
  for (const MatchItem& item : q.returns)
    if (item.expr.is_group_aggregate() && item.expr.kind() != MatchExprKind::Count)
      return Road::None;
  const std::vector<GroupByEntry>& groups = *q.group_by;
  auto names = [&](std::string_view var) {
    return std::count_if(groups.begin(), groups.end(),
                         [&](const GroupByEntry& g) { return g.first == var; });
  };
  const auto on_start = q.start_var ? names(*q.start_var) : 0;
  if (on_start > 0) {
    if (static_cast<size_t>(on_start) == groups.size() &&
        projections_on_var_only(q.returns, *q.start_var))
      return Road::StartGrouping;
    return Road::None;
  }
  const std::string& last = q.hops.back().target_var;
  const bool hop_edge_vars = std::any_of(
      q.hops.begin(), q.hops.end(), [](const PatternHop& h) { return h.edge_var.has_value(); });
  if (static_cast<size_t>(names(last)) == groups.size() &&
      projections_on_var_only(q.returns, last) && !hop_edge_vars && !any_undirected(q) &&
      conditions_on_position_only(q.conditions, f.hop_vars, q.hops.size() - 1))
    return Road::EndGrouping;
  return Road::TupleGrouping;
}

std::optional<std::vector<JsonValue>> run_counting_road(Road road, const StoreView& engine,
                                                        const std::vector<uint64_t>& start_ids,
                                                        const MatchQuery& q,
                                                        const CountingFacts& f) {
  switch (road) {
    case Road::CountWalks: return count_walks_shortcut(engine, start_ids, q);
    case Road::EdgeAggregate: return edge_aggregate_shortcut(engine, start_ids, q);
    case Road::DistinctEndCount: return distinct_end_shortcut(engine, start_ids, q, f);
    case Road::StartGrouping:
      return start_node_grouping(engine, start_ids, q, f.hop_vars, f.keep_steps);
    case Road::EndGrouping: return end_node_grouping(engine, start_ids, q, f.hop_vars);
    case Road::TupleGrouping: return tuple_grouping(engine, start_ids, q, f.hop_vars, f.keep_steps);
    default: return std::nullopt;
  }
}

}  // namespace quvelon
