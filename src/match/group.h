// Grouping and aggregation of MATCH matches: how matches fold into groups keyed by their
// GROUP BY values, and what each group's output object holds.
//
// Group key: per GROUP BY entry, in order, the compact JSON text of one value ("null" when
// the strategy finds none), joined with one U+0000 byte. So 1 and "1" fall into different
// groups, and a null, a missing field and an unbound variable share one. (A text value
// cannot hold a raw U+0000: the JSON text escapes it.) Which value an entry (v, f) picks
// depends on the strategy:
//
//   materialised rows   row[v].f when row[v] is an object holding f
//   staged rows         as above, else row[v] itself when v is bound
//   streaming           the document of v's node in the id row (lookup_bound_field)
//   node counts         the grouped node's document field f (v is not consulted)
//   tuple counts        the document of the tuple's node at v's hop position (none when
//                       no hop binds v, or past the tuple's end)
//
// Group order: first appearance in the order the matches arrive, on every strategy: the
// node and tuple count tables iterate in the order the walk first reached each node or
// tuple, so a group's representative is its first match in walk order.
//
// Every function builds new objects (sorted keys; a later item replaces an earlier one of
// the same output name) and changes no row, document or cache it is given. A key missing
// from its own table is a broken invariant and aborts with a Panic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "match/row.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

using GroupByEntry = std::pair<std::string, std::string>;  // (variable, field)
using GroupByList = std::optional<std::vector<GroupByEntry>>;

// Appends part `index` (0-based) of a group key: the separator before every part but the
// first, then the value's compact JSON text, "null" for nullptr.
void append_group_key_part(std::string& key, size_t index, const JsonValue* value);

// ---- rows: the materialised and the staged road --------------------------------------

enum class RowKeyRule : uint8_t { Materialised, Staged };

struct GroupTable {
  std::vector<std::string> keys;  // first-appearance order, each once
  absl::flat_hash_map<std::string, std::vector<BoundRow>> groups;
};

// Moves every row into its group.
GroupTable group_rows(std::vector<BoundRow> rows, std::span<const GroupByEntry> group_by,
                      RowKeyRule rule);

// Per key, in key order: column style (project_group_column of every item over the
// group's rows) / value style (eval_item_over_rows stored under the output name).
std::vector<JsonValue> group_collect_columns(GroupTable table, std::span<const MatchItem> items);
std::vector<JsonValue> group_collect_values(GroupTable table, std::span<const MatchItem> items);

// The whole projection of a road's rows: grouped when `group_by` is present; else, when an
// item is an aggregate, one object over all rows (produced even for no rows, so COUNT(*)
// over nothing is one row of 0 on both roads); else one object per row.
std::vector<JsonValue> project_materialised_rows(std::vector<BoundRow> rows,
                                                 const GroupByList& group_by,
                                                 std::span<const MatchItem> items);
std::vector<JsonValue> project_staged_rows(std::vector<BoundRow> rows,
                                           const GroupByList& group_by,
                                           std::span<const MatchItem> items);

// The argument tree of a SUM, AVG, MIN or MAX; nullptr for every other kind.
const ArithExpr* aggregate_arith_arg(const MatchExpr& expr) noexcept;

// True when some item is an aggregate over the rows (COUNT(DISTINCT), SUM, COUNT(*),
// AVG, MIN, MAX).
bool has_aggregate_item(std::span<const MatchItem> items) noexcept;

// ---- streaming aggregation over id rows ------------------------------------------------

namespace group_acc {
struct Count { uint64_t n = 0; };
struct Sum { double sum = 0.0; };
struct Avg { double sum = 0.0; uint64_t n = 0; };
struct Min { double value; };
struct Max { double value; };
struct CountDistinct { absl::flat_hash_set<std::string> texts; };
struct Carried { uint64_t index = 0; };
struct Deferred {};
}  // namespace group_acc
using GroupAccumulator =
    std::variant<group_acc::Count, group_acc::Sum, group_acc::Avg, group_acc::Min,
                 group_acc::Max, group_acc::CountDistinct, group_acc::Carried,
                 group_acc::Deferred>;

struct AccumulatorGroup {
  std::vector<JsonValue> carried;  // the GROUP BY values of the group's first match
  std::vector<GroupAccumulator> accumulators;  // one per item
};

// Folds matches given as id rows (one node id per hop) into per-group accumulators without
// keeping the matches. The documents the items and GROUP BY entries read must be in
// `docs` before `add` is called; `hop_vars` and `docs` must outlive the aggregator.
//
// Items admitted: a field reference equal to a GROUP BY entry (carried from the group's
// first match), COUNT(DISTINCT v.f) (COUNT(DISTINCT v): v's documents), SUM/AVG/MIN/MAX
// over hop variables, COUNT(*), and any other item, which is evaluated over no rows when
// the group is finished.
class StreamingAggregator {
 public:
  StreamingAggregator(std::span<const MatchItem> items, const GroupByList& group_by,
                      const HopVarIndex& hop_vars, const DocCache& docs);

  void add(std::span<const uint64_t> ids);

  // One object per group in first-appearance order. Without GROUP BY and without any
  // match, one object of the initial accumulators.
  std::vector<JsonValue> finish();

 private:
  // The next group's object, removing it from the table; nothing when the keys are done.
  std::optional<JsonValue> build_row_map();
  // The document of the node bound to `var` in an id row, or nullptr.
  const JsonValue* bound_document(std::string_view var, std::span<const uint64_t> ids) const;

  std::span<const MatchItem> items_;
  std::span<const GroupByEntry> group_by_;
  bool grouped_;
  const HopVarIndex& hop_vars_;
  const DocCache& docs_;
  std::vector<GroupAccumulator> template_;
  std::vector<std::string> keys_;
  size_t cursor_ = 0;
  absl::flat_hash_map<std::string, AccumulatorGroup> groups_;
  std::string key_scratch_;
};

// ---- node and tuple counts (the counting groupings) -------------------------------------

struct NodeCountGroup {
  uint64_t count = 0;
  uint64_t node = 0;  // the first node that produced the key
};
struct NodeGroups {
  std::vector<std::string> keys;
  absl::flat_hash_map<std::string, NodeCountGroup> groups;
};

// Groups counted nodes by their documents' GROUP BY fields, summing the counts.
NodeGroups group_node_counts(const NodeCountMap& counts, std::span<const GroupByEntry> group_by,
                             const DocCache& docs);

// End-node grouping: per group a one-row BoundRow {var -> the group node's document, null
// when absent}; COUNT(*) gives the group's count, every other item eval_group_expr.
std::vector<JsonValue> group_collect_node_counts(const NodeGroups& groups, std::string_view var,
                                                 const DocCache& docs,
                                                 std::span<const MatchItem> items);
// Start-node grouping: a field reference stores the group node's document field (null when
// missing; its variable is not consulted; a bare variable the whole document), COUNT(*)
// the count, NOW the current Unix seconds, anything else null.
std::vector<JsonValue> group_collect_node_fields(const NodeGroups& groups,
                                                 std::span<const MatchItem> items,
                                                 const DocCache& docs);

struct TupleCountGroup {
  uint64_t count = 0;
  uint64_t tuple = 0;  // index of the first path whose tuple produced the key
};
struct TupleGroups {
  std::vector<std::string> keys;
  absl::flat_hash_map<std::string, TupleCountGroup> groups;
};

TupleGroups group_tuple_counts(const TupleCountMap& counts,
                               std::span<const GroupByEntry> group_by,
                               const HopVarIndex& hop_vars, const DocCache& docs);

// Per group a one-row BoundRow mapping var_names[i] to the document of the i-th hop node of
// the group's first path (null when absent), evaluated like group_collect_node_counts.
std::vector<JsonValue> group_collect_tuple_counts(const TupleGroups& groups,
                                                  std::span<const PartialPath> paths,
                                                  std::span<const std::string> var_names,
                                                  std::span<const MatchItem> items,
                                                  const DocCache& docs);

// ---- the edge-aggregate shortcut -------------------------------------------------------

struct EdgeAccumulator {
  enum Tag : uint64_t { Count = 0, Now = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };
  uint64_t tag = Count;
  double value = 0.0;
};

// True at the first reference whose variable is not `edge_var` or whose field begins with
// "_": the edge-aggregate shortcut then does not apply.
bool has_foreign_field_ref(std::span<const std::pair<std::string, std::string>> refs,
                           std::string_view edge_var) noexcept;

std::vector<EdgeAccumulator> edge_aggregate_accumulators(std::span<const MatchItem> items);

// Folds one edge: `fields` are its numeric attributes (edge_var's fields).
void fold_edge_accumulators(std::span<EdgeAccumulator> accs, std::span<const MatchItem> items,
                            std::string_view edge_var,
                            std::span<const std::pair<std::string, double>> fields);

// The one object of the shortcut, over `edges` counted edges.
JsonValue finish_edge_accumulators(std::span<const EdgeAccumulator> accs,
                                   std::span<const MatchItem> items, uint64_t edges);

}  // namespace quvelon
