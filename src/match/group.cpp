/*
 * Turns matches into the output objects of grouped and aggregated queries, taking them as whole
 * rows, as streamed id rows, as per-node or per-tuple counts, or as the numeric attributes of
 * edges. The grouping routes build their text keys through one helper and keep a key list beside a
 * hash table: the list fixes the output order, the table finds the group, and a new key goes into
 * both together. Collecting then walks the list and looks each key up. The edge route has no keys:
 * its accumulators are created, folded once per edge and then finished, paired with the items by
 * position.
 */
#include "match/group.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "util/io_error.h"
#include "match/expr_arith.h"
#include "match/expr_eval.h"
#include "match/project.h"
#include "match/walk.h"
#include "scalar/timestamp.h"
#include "scalar/value_order.h"

namespace quvelon {

namespace {

// Starting value of a minimum, and negated of a maximum, so the first finite value compared
// replaces it. If nothing does, the infinity is still there at the end and comes out as null.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reached when a listed key has no entry in its table. Both are filled in the same step, so a miss
// means they no longer agree and no correct object could be built.
[[noreturn]] void missing_group_key() { throw Panic("no entry found for key"); }

// The pointer refers into the row itself, so it must not be used once the row has been moved or
// changed.
const JsonValue* row_value(const BoundRow& row, std::string_view name) noexcept {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// The value a row contributes to the GROUP BY entry (var, field) under `rule`.
const JsonValue* row_key_value(const BoundRow& row, const GroupByEntry& e,
                               RowKeyRule rule) noexcept {
  // For the entry (a, x) and a row binding a to the plain value 5, the staged rule yields 5
  // itself, while the materialised rule yields nullptr and so the key part "null". An unbound
  // variable is nullptr under both rules.
  const JsonValue* v = row_value(row, e.first);
  if (v == nullptr) return nullptr;
  if (const JsonValue* member = v->find(e.second)) return member;
  return rule == RowKeyRule::Staged ? v : nullptr;
}

// A node without a cached document and a document without the field both give nullptr, so the two
// cases end up with the same key part.
const JsonValue* doc_field(const DocCache& docs, uint64_t node, std::string_view field) noexcept {
  auto it = docs.find(node);
  return it == docs.end() ? nullptr : it->second.find(field);
}

// Only the field of each entry is used here, since the counted node stands for whatever variable
// the entry names. The key is overwritten, which lets the caller reuse one string for all its
// nodes.
void node_key(std::string& key, std::span<const GroupByEntry> group_by, const DocCache& docs,
              uint64_t node) {
  key.clear();
  for (size_t i = 0; i < group_by.size(); ++i)
    append_group_key_part(key, i, doc_field(docs, node, group_by[i].second));
}

// Per group, the one-row BoundRow {name_i -> document_i} and the items over it, COUNT(*)
// giving the group's count.
JsonValue counted_group_object(const BoundRow& row, uint64_t count,
                               std::span<const MatchItem> items) {
  JsonValue obj = JsonValue::object({});
  // Views the caller's row as a group of one without copying it, so the row has to outlive the
  // loop below.
  std::span<const BoundRow> group(&row, 1);
  for (const MatchItem& item : items) {
    // The group holds a single representative row, so evaluating COUNT(*) over it could not see
    // the real number of matches. A group of 7 matches has to report 7, which is known only from
    // the count passed in.
    if (item.expr.kind() == MatchExprKind::Count)
      obj.set(item.alias, JsonValue(count));
    else
      obj.set(item.alias, eval_group_expr(item.expr, group));
  }
  return obj;
}

// Returns a copy, so the output rows stay independent of the cache. A node without a cached
// document becomes JSON null, which keeps its variable bound.
JsonValue doc_or_null(const DocCache& docs, uint64_t node) {
  auto it = docs.find(node);
  return it == docs.end() ? JsonValue() : it->second;
}

}  // namespace

// Appends without clearing, so callers must start from an empty key and pass the parts in order.
// The separator keeps neighbouring values apart: (1, 23) and (12, 3) would both read 123 without
// it.
void append_group_key_part(std::string& key, size_t index, const JsonValue* value) {
  if (index > 0) key.push_back('\0');
  if (value == nullptr)
    key += "null";
  else
    json::write(key, *value);
}

// The result points into the expression and lives only as long as it does. The null result also
// serves as a test: fold_edge_accumulators skips the items that have no argument to evaluate.
const ArithExpr* aggregate_arith_arg(const MatchExpr& expr) noexcept {
  switch (expr.kind()) {
    case MatchExprKind::Sum: return &std::get<match_expr::Sum>(expr).arg;
    case MatchExprKind::Avg: return &std::get<match_expr::Avg>(expr).arg;
    case MatchExprKind::Min: return &std::get<match_expr::Min>(expr).arg;
    case MatchExprKind::Max: return &std::get<match_expr::Max>(expr).arg;
    default: return nullptr;
  }
}

bool has_aggregate_item(std::span<const MatchItem> items) noexcept {
  for (const MatchItem& item : items)
    if (item.expr.is_group_aggregate()) return true;
  return false;
}

// ---- rows ----------------------------------------------------------------------------

GroupTable group_rows(std::vector<BoundRow> rows, std::span<const GroupByEntry> group_by,
                      RowKeyRule rule) {
  GroupTable table;
  std::string key;
  for (BoundRow& row : rows) {
    // With an empty GROUP BY list the loop below adds nothing, the key stays empty and all rows
    // fall into one group.
    key.clear();
    for (size_t i = 0; i < group_by.size(); ++i)
      append_group_key_part(key, i, row_key_value(row, group_by[i], rule));
    // Creates an empty row list on the first sighting of a key and finds the existing one
    // afterwards. Recording the key only on insertion keeps it unique in the list.
    auto [it, inserted] = table.groups.try_emplace(key);
    if (inserted) table.keys.push_back(key);
    // The move must come after the key is built, because row_key_value reads the row's values.
    it->second.push_back(std::move(row));
  }
  return table;
}

namespace {

// One output object per group, in first-seen order; `fill(obj, item, rows)` sets an item's
// value. Each group's rows are released as soon as its object is built.
template <typename Fill>
std::vector<JsonValue> collect_groups(GroupTable& table, std::span<const MatchItem> items, Fill fill) {
  std::vector<JsonValue> out;
  out.reserve(table.keys.size());
  // Walks the key list and not the table, whose iteration order is unspecified and would lose the
  // first-seen order.
  for (const std::string& key : table.keys) {
    auto it = table.groups.find(key);
    if (it == table.groups.end()) missing_group_key();
    JsonValue obj = JsonValue::object({});
    for (const MatchItem& item : items) fill(obj, item, it->second);
    out.push_back(std::move(obj));
    // Must stay after the last use of the group's rows, since erasing destroys them and
    // invalidates the iterator. Dropping each group here keeps the peak memory below that of all
    // rows plus all objects.
    table.groups.erase(it);
  }
  return out;
}

}  // namespace

// The table is taken by value because collect_groups empties it while it works. No value is set
// here directly: project_group_column receives the object and the output name.
std::vector<JsonValue> group_collect_columns(GroupTable table, std::span<const MatchItem> items) {
  return collect_groups(table, items, [](JsonValue& obj, const MatchItem& item, auto& rows) {
    project_group_column(obj, item, item.alias, rows);
  });
}

// Differs from the column style in that each item is evaluated to one value, which is then stored
// under the item's alias.
std::vector<JsonValue> group_collect_values(GroupTable table, std::span<const MatchItem> items) {
  return collect_groups(table, items, [](JsonValue& obj, const MatchItem& item, auto& rows) {
    obj.set(item.alias, eval_item_over_rows(item, rows));
  });
}

std::vector<JsonValue> project_materialised_rows(std::vector<BoundRow> rows,
                                                 const GroupByList& group_by,
                                                 std::span<const MatchItem> items) {
  // GROUP BY is tested first, so aggregates in a grouped query are computed per group and never
  // over the whole input. No rows then means no groups and an empty result.
  if (group_by)
    return group_collect_columns(group_rows(std::move(rows), *group_by, RowKeyRule::Materialised),
                                 items);
  // Past this test the query is ungrouped and has an aggregate, so the remaining code folds all
  // rows into one object, even when there are none.
  if (!has_aggregate_item(items)) return project_match_rows_to_objects(std::move(rows), items);
  JsonValue obj = JsonValue::object({});
  for (const MatchItem& item : items) project_group_column(obj, item, item.alias, rows);
  std::vector<JsonValue> out;
  out.push_back(std::move(obj));
  return out;
}

std::vector<JsonValue> project_staged_rows(std::vector<BoundRow> rows,
                                           const GroupByList& group_by,
                                           std::span<const MatchItem> items) {
  // Empty input ends here unless the query is an ungrouped aggregate. That one case has to go on
  // to the single object below, so that COUNT(*) over nothing still gives a row.
  if (rows.empty() && (group_by || !has_aggregate_item(items))) return {};
  if (group_by)
    return group_collect_values(group_rows(std::move(rows), *group_by, RowKeyRule::Staged),
                                items);
  if (!has_aggregate_item(items)) return extend_row_object(std::move(rows), items);
  JsonValue obj = JsonValue::object({});
  for (const MatchItem& item : items) obj.set(item.alias, eval_item_over_rows(item, rows));
  std::vector<JsonValue> out;
  out.push_back(std::move(obj));
  return out;
}

// ---- streaming aggregation -------------------------------------------------------------

StreamingAggregator::StreamingAggregator(std::span<const MatchItem> items,
                                         const GroupByList& group_by,
                                         const HopVarIndex& hop_vars, const DocCache& docs)
    : items_(items),
      group_by_(group_by ? std::span<const GroupByEntry>(*group_by)
                         : std::span<const GroupByEntry>()),
      grouped_(group_by.has_value()),
      hop_vars_(hop_vars),
      docs_(docs) {
  // One accumulator per item, in item order; add and build_row_map rely on that to pair items_[i]
  // with accumulators[i]. The items and the GROUP BY list are held as spans, not copied, so they
  // must outlive the aggregator as well.
  template_.reserve(items.size());
  for (const MatchItem& item : items) {
    switch (item.expr.kind()) {
      case MatchExprKind::Field: {
        const auto& f = std::get<match_expr::Field>(item.expr);
        // One past the last entry serves as the "not found" mark. With two GROUP BY entries it is
        // 2, which fails the bounds check in build_row_map against a carried list of two values.
        uint64_t index = group_by_.size();  // no such entry: the value is null
        for (size_t i = 0; i < group_by_.size(); ++i)
          if (group_by_[i].first == f.var && group_by_[i].second == f.field) {
            index = i;
            break;
          }
        template_.emplace_back(group_acc::Carried{index});
        break;
      }
      case MatchExprKind::CountDistinct: template_.emplace_back(group_acc::CountDistinct{}); break;
      case MatchExprKind::Sum: template_.emplace_back(group_acc::Sum{}); break;
      case MatchExprKind::Count: template_.emplace_back(group_acc::Count{}); break;
      case MatchExprKind::Avg: template_.emplace_back(group_acc::Avg{}); break;
      case MatchExprKind::Min: template_.emplace_back(group_acc::Min{kInf}); break;
      case MatchExprKind::Max: template_.emplace_back(group_acc::Max{-kInf}); break;
      // Nothing is collected for these kinds while matches arrive; build_row_map evaluates the
      // item when the group is emitted.
      default: template_.emplace_back(group_acc::Deferred{}); break;
    }
  }
}

// Looks up the group of one match, creating it if new, then folds the match into each accumulator.
// The ids are read only during the call, so the caller may reuse their storage.
void StreamingAggregator::add(std::span<const uint64_t> ids) {
  key_scratch_.clear();
  for (size_t i = 0; i < group_by_.size(); ++i)
    append_group_key_part(key_scratch_, i,
                          lookup_bound_field(hop_vars_, docs_, ids, group_by_[i].first,
                                             group_by_[i].second));
  auto it = groups_.find(key_scratch_);
  // Only the first match of a group copies its GROUP BY values and the initial accumulators; later
  // matches go straight to the folding.
  if (it == groups_.end()) {
    AccumulatorGroup g;
    g.carried.reserve(group_by_.size());
    for (const GroupByEntry& e : group_by_) {
      const JsonValue* v = lookup_bound_field(hop_vars_, docs_, ids, e.first, e.second);
      // A missing value is still stored, as null, so that carried keeps one slot per GROUP BY
      // entry and the indexes chosen in the constructor stay valid.
      g.carried.push_back(v ? *v : JsonValue());
    }
    g.accumulators = template_;
    // The scratch key is copied into both the list and the table, because the next call overwrites
    // it.
    keys_.push_back(key_scratch_);
    it = groups_.emplace(key_scratch_, std::move(g)).first;
  }
  std::vector<GroupAccumulator>& accs = it->second.accumulators;
  const size_t n = std::min(items_.size(), accs.size());
  for (size_t i = 0; i < n; ++i) {
    const MatchExpr& expr = items_[i].expr;
    GroupAccumulator& acc = accs[i];
    switch (expr.kind()) {
      case MatchExprKind::CountDistinct:
        // The accumulator was created from this same item's kind, so the alternative matches; the
        // check makes a mismatch skip the item instead of throwing.
        if (auto* a = std::get_if<group_acc::CountDistinct>(&acc)) {
          const auto& f = std::get<match_expr::CountDistinct>(expr);
          // A field of "*" counts whole documents, others a single field. Matches for which
          // nothing is found add no text, so they do not raise the distinct count. Comparing by
          // JSON text keeps 1 and "1" distinct.
          if (const JsonValue* v = f.field == "*" ? bound_document(f.var, ids)
                                                  : lookup_bound_field(hop_vars_, docs_, ids,
                                                                       f.var, f.field))
            a->texts.insert(json::to_string(*v));
        }
        break;
      case MatchExprKind::Sum:
        if (auto* a = std::get_if<group_acc::Sum>(&acc))
          a->sum += eval_numeric_expr_bound(std::get<match_expr::Sum>(expr).arg, ids, hop_vars_,
                                            docs_);
        break;
      case MatchExprKind::Count:
        if (auto* a = std::get_if<group_acc::Count>(&acc)) ++a->n;
        break;
      case MatchExprKind::Avg:
        if (auto* a = std::get_if<group_acc::Avg>(&acc)) {
          a->sum += eval_numeric_expr_bound(std::get<match_expr::Avg>(expr).arg, ids, hop_vars_,
                                            docs_);
          // Counts each match folded in, whatever its value, and so is the divisor for the group.
          // Values 2 and 4 leave sum 6 and n 2, which build_row_map turns into 3.
          ++a->n;
        }
        break;
      case MatchExprKind::Min:
        if (auto* a = std::get_if<group_acc::Min>(&acc)) {
          double v = eval_numeric_expr_bound(std::get<match_expr::Min>(expr).arg, ids, hop_vars_,
                                             docs_);
          if (v < a->value) a->value = v;  // false for NaN: a NaN is ignored
        }
        break;
      case MatchExprKind::Max:
        if (auto* a = std::get_if<group_acc::Max>(&acc)) {
          double v = eval_numeric_expr_bound(std::get<match_expr::Max>(expr).arg, ids, hop_vars_,
                                             docs_);
          // Like the minimum, this comparison is false for NaN, so a NaN never replaces the value
          // held.
          if (v > a->value) a->value = v;
        }
        break;
      default:
        break;
    }
  }
}

const JsonValue* StreamingAggregator::bound_document(std::string_view var,
                                                     std::span<const uint64_t> ids) const {
  auto pos = hop_vars_.find(var);
  // The variable's hop position must lie inside this id row; a shorter row leaves the variable
  // without a document and must not be indexed.
  if (pos == hop_vars_.end() || pos->second >= ids.size()) return nullptr;
  auto doc = docs_.find(ids[pos->second]);
  return doc == docs_.end() ? nullptr : &doc->second;
}

std::optional<JsonValue> StreamingAggregator::build_row_map() {
  while (cursor_ < keys_.size()) {
    // Extracting takes the group out of the table and hands its ownership to the local node. The
    // reference taken from it below stays valid until this iteration ends, and the group's memory
    // is then released.
    auto node = groups_.extract(keys_[cursor_++]);
    if (node.empty()) continue;  // emitted already
    const AccumulatorGroup& g = node.mapped();
    JsonValue obj = JsonValue::object({});
    const size_t n = std::min(items_.size(), g.accumulators.size());
    for (size_t i = 0; i < n; ++i) {
      JsonValue value = std::visit(
          [&](const auto& a) -> JsonValue {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, group_acc::Count>) {
              return JsonValue(a.n);
            } else if constexpr (std::is_same_v<T, group_acc::Sum>) {
              return float_or_null(a.sum);
            } else if constexpr (std::is_same_v<T, group_acc::Avg>) {
              // Avoids dividing by zero. A group made by a match has n of at least 1, so this
              // applies to the group that finish creates for empty input.
              if (a.n == 0) return JsonValue();
              return float_or_null(a.sum / static_cast<double>(a.n));
            } else if constexpr (std::is_same_v<T, group_acc::Min> ||
                                 std::is_same_v<T, group_acc::Max>) {
              return float_or_null(a.value);
            } else if constexpr (std::is_same_v<T, group_acc::CountDistinct>) {
              return JsonValue(static_cast<uint64_t>(a.texts.size()));
            } else if constexpr (std::is_same_v<T, group_acc::Carried>) {
              // Null for the "not found" index, and also in the group that finish creates for
              // empty input, whose carried list is empty.
              return a.index < g.carried.size() ? g.carried[a.index] : JsonValue();
            } else {
              return eval_group_expr(items_[i].expr, {});
            }
          },
          g.accumulators[i]);
      obj.set(items_[i].alias, std::move(value));
    }
    return obj;
  }
  return std::nullopt;
}

std::vector<JsonValue> StreamingAggregator::finish() {
  // The separate grouped_ flag is needed because group_by_ is an empty span both for an absent
  // GROUP BY and for an empty list. Only the absent one may produce a row from no matches.
  if (groups_.empty() && keys_.empty() && !grouped_ && has_aggregate_item(items_)) {
    // An empty key goes into both the list and the table, which lets build_row_map emit this group
    // like any other. The template supplies the starting values: COUNT(*) gives 0, AVG gives null.
    keys_.emplace_back();
    groups_.emplace(std::string(), AccumulatorGroup{{}, template_});
  }
  std::vector<JsonValue> out;
  // The cursor never passes the end of the list, so the subtraction cannot wrap. After the loop it
  // stands at the end, and a second call returns an empty vector.
  out.reserve(keys_.size() - cursor_);
  while (std::optional<JsonValue> obj = build_row_map()) out.push_back(std::move(*obj));
  return out;
}

// ---- node and tuple counts -------------------------------------------------------------

NodeGroups group_node_counts(const NodeCountMap& counts, std::span<const GroupByEntry> group_by,
                             const DocCache& docs) {
  NodeGroups out;
  std::string key;
  for (const auto& [node, count] : counts) {
    node_key(key, group_by, docs, node);
    // The group starts at zero and remembers this node; a later node with the same key leaves that
    // choice alone and only adds its count. Node 4 with count 2, then node 9 with count 3, give
    // one group with count 5 and node 4.
    auto [it, inserted] = out.groups.try_emplace(key, NodeCountGroup{0, node});
    if (inserted) out.keys.push_back(key);
    add_walk_count(it->second.count, count);
  }
  return out;
}

std::vector<JsonValue> group_collect_node_counts(const NodeGroups& groups, std::string_view var,
                                                 const DocCache& docs,
                                                 std::span<const MatchItem> items) {
  std::vector<JsonValue> out;
  out.reserve(groups.keys.size());
  for (const std::string& key : groups.keys) {
    auto it = groups.groups.find(key);
    if (it == groups.groups.end()) missing_group_key();
    BoundRow row;
    // Only this variable is bound in the row, so the items are evaluated against the
    // representative node's document alone.
    row.emplace(std::string(var), doc_or_null(docs, it->second.node));
    out.push_back(counted_group_object(row, it->second.count, items));
  }
  return out;
}

std::vector<JsonValue> group_collect_node_fields(const NodeGroups& groups,
                                                 std::span<const MatchItem> items,
                                                 const DocCache& docs) {
  // Reads the representative's fields directly, without building a row, and handles each item kind
  // itself instead of calling eval_group_expr.
  std::vector<JsonValue> out;
  out.reserve(groups.keys.size());
  for (const std::string& key : groups.keys) {
    auto it = groups.groups.find(key);
    if (it == groups.groups.end()) missing_group_key();
    JsonValue obj = JsonValue::object({});
    for (const MatchItem& item : items) {
      switch (item.expr.kind()) {
        case MatchExprKind::Field: {
          // A bare variable ("*") is the node's whole document, as on every road.
          const auto& f = std::get<match_expr::Field>(item.expr);
          if (f.field == "*") {
            obj.set(item.alias, doc_or_null(docs, it->second.node));
            break;
          }
          const JsonValue* v = doc_field(docs, it->second.node, f.field);
          obj.set(item.alias, v ? *v : JsonValue());
          break;
        }
        case MatchExprKind::Count: obj.set(item.alias, JsonValue(it->second.count)); break;
        case MatchExprKind::Now:
          obj.set(item.alias, JsonValue(static_cast<uint64_t>(unix_now_seconds())));
          break;
        default: obj.set(item.alias, JsonValue()); break;
      }
    }
    out.push_back(std::move(obj));
  }
  return out;
}

TupleGroups group_tuple_counts(const TupleCountMap& counts,
                               std::span<const GroupByEntry> group_by,
                               const HopVarIndex& hop_vars, const DocCache& docs) {
  TupleGroups out;
  std::string key;
  for (const auto& [tuple, tc] : counts) {
    key.clear();
    for (size_t i = 0; i < group_by.size(); ++i) {
      // A variable that no hop binds has no value: null, as on the materialised road.
      const auto pos = hop_vars.find(group_by[i].first);
      // The position has to be checked against each tuple, because a tuple may end before the hop
      // that binds the variable.
      const JsonValue* v = pos != hop_vars.end() && pos->second < tuple.size()
                               ? doc_field(docs, tuple[pos->second], group_by[i].second)
                               : nullptr;
      append_group_key_part(key, i, v);
    }
    // Keeps the index of the first path with this key, not the tuple itself.
    // group_collect_tuple_counts uses it to fetch the node ids from the path list.
    auto [it, inserted] = out.groups.try_emplace(key, TupleCountGroup{0, tc.first_index});
    if (inserted) out.keys.push_back(key);
    it->second.count += tc.count;
  }
  return out;
}

std::vector<JsonValue> group_collect_tuple_counts(const TupleGroups& groups,
                                                  std::span<const PartialPath> paths,
                                                  std::span<const std::string> var_names,
                                                  std::span<const MatchItem> items,
                                                  const DocCache& docs) {
  std::vector<JsonValue> out;
  out.reserve(groups.keys.size());
  for (const std::string& key : groups.keys) {
    auto it = groups.groups.find(key);
    if (it == groups.groups.end()) missing_group_key();
    // The stored index is only meaningful for the path list the counts were made from; a shorter
    // list would otherwise be read past its end.
    if (it->second.tuple >= paths.size()) throw Panic("tuple group names a path past the list");
    const std::vector<uint64_t>& ids = paths[it->second.tuple].node_ids;
    BoundRow row;
    // A path with fewer nodes than there are names leaves the remaining variables unbound, not
    // bound to null.
    const size_t n = std::min(var_names.size(), ids.size());
    // When a name occurs at more than one hop, the last one wins. Names a, b, a with nodes 1, 2, 3
    // bind a to the document of node 3.
    for (size_t i = 0; i < n; ++i) row.insert_or_assign(var_names[i], doc_or_null(docs, ids[i]));
    out.push_back(counted_group_object(row, it->second.count, items));
  }
  return out;
}

// ---- the edge-aggregate shortcut -------------------------------------------------------

bool has_foreign_field_ref(std::span<const std::pair<std::string, std::string>> refs,
                           std::string_view edge_var) noexcept {
  // The emptiness check must come before front(), which is undefined on an empty string. An empty
  // field is therefore not foreign by itself, and an empty reference list gives false.
  for (const auto& [var, field] : refs)
    if (var != edge_var || (!field.empty() && field.front() == '_')) return true;
  return false;
}

std::vector<EdgeAccumulator> edge_aggregate_accumulators(std::span<const MatchItem> items) {
  std::vector<EdgeAccumulator> out;
  out.reserve(items.size());
  for (const MatchItem& item : items) {
    switch (item.expr.kind()) {
      case MatchExprKind::Sum: out.push_back({EdgeAccumulator::Sum, 0.0}); break;
      case MatchExprKind::Avg: out.push_back({EdgeAccumulator::Avg, 0.0}); break;
      case MatchExprKind::Min: out.push_back({EdgeAccumulator::Min, kInf}); break;
      case MatchExprKind::Max: out.push_back({EdgeAccumulator::Max, -kInf}); break;
      case MatchExprKind::Now: out.push_back({EdgeAccumulator::Now, 0.0}); break;
      // Needs no running value: finish_edge_accumulators takes the result from its edge count.
      default: out.push_back({EdgeAccumulator::Count, 0.0}); break;
    }
  }
  return out;
}

void fold_edge_accumulators(std::span<EdgeAccumulator> accs, std::span<const MatchItem> items,
                            std::string_view edge_var,
                            std::span<const std::pair<std::string, double>> fields) {
  const size_t n = std::min(items.size(), accs.size());
  for (size_t i = 0; i < n; ++i) {
    const ArithExpr* arg = aggregate_arith_arg(items[i].expr);
    // COUNT(*) and NOW have no argument and change nothing per edge, so the expression is
    // evaluated only for sums, averages and extremes.
    if (arg == nullptr) continue;
    double v = eval_arith_fields(*arg, edge_var, fields);
    EdgeAccumulator& a = accs[i];
    switch (a.tag) {
      case EdgeAccumulator::Sum:
      // An average keeps only the sum here; the division waits until the number of edges is known.
      case EdgeAccumulator::Avg: a.value += v; break;
      case EdgeAccumulator::Min: if (v < a.value) a.value = v; break;
      case EdgeAccumulator::Max: if (v > a.value) a.value = v; break;
      default: break;
    }
  }
}

JsonValue finish_edge_accumulators(std::span<const EdgeAccumulator> accs,
                                   std::span<const MatchItem> items, uint64_t edges) {
  // Three edges with values 2, 3 and 7 give SUM 12, AVG 12 / 3 = 4, MIN 2 and MAX 7. The edge
  // count must cover the same edges that were folded, since it is both the COUNT(*) result and the
  // divisor.
  JsonValue obj = JsonValue::object({});
  const size_t n = std::min(items.size(), accs.size());
  for (size_t i = 0; i < n; ++i) {
    const EdgeAccumulator& a = accs[i];
    JsonValue v;
    switch (a.tag) {
      case EdgeAccumulator::Count: v = JsonValue(edges); break;
      case EdgeAccumulator::Now: v = JsonValue(static_cast<uint64_t>(unix_now_seconds())); break;
      case EdgeAccumulator::Sum: v = float_or_null(a.value); break;
      case EdgeAccumulator::Avg:
        // With no edges the value keeps its initial null and no division by zero takes place. SUM
        // differs: it reports its starting 0.
        if (edges > 0) v = float_or_null(a.value / static_cast<double>(edges));
        break;
      default: v = float_or_null(a.value); break;  // Min, Max: still infinite gives null
    }
    obj.set(items[i].alias, std::move(v));
  }
  return obj;
}

}  // namespace quvelon
