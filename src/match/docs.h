// Documents and WHERE field conditions of the MATCH stage runner, on the three shapes of
// intermediate result it builds: bound rows, partial paths, and count maps.
//
// One field test everywhere: the tested document must be an object holding the field as
// a top-level key (exact bytes), and `cmp_op_test(op, stored value, literal)` must hold;
// any failure fails the condition whatever the operator (a missing field fails Neq too).
// A condition whose operand is a row reference is passed over here: only WITH stages
// resolve those.
//
// Field indexes answer conditions on hop variables where they can. An index answer is
// the set of ids whose indexed key passes the same `cmp_op_test` as a document would, so
// a condition selects the same nodes with or without an index; it decides only for the
// nodes of the index's collection, and a node of another collection bound to the same
// variable is tested on its document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "access/node_doc.h"
#include "match/row.h"
#include "plan/match_records.h"

namespace quvelon {

class NodeStore;
class StoreView;

// Reads and decodes the documents of `ids` into `docs` (in ascending payload offset);
// ids without a readable document get no entry.
void load_documents(const StoreView& engine, const std::vector<uint64_t>& ids, DocCache& docs);

// The documents at `places`, in order (in morsels on the worker pool when they are many);
// nothing for a payload that does not decode.
std::vector<std::optional<JsonValue>> decode_documents(const StoreView& engine,
                                                       const std::vector<PayloadLocation>& places);

// Every node of the tuples of `counts` that `docs` does not hold.
absl::flat_hash_set<uint64_t> ids_without_documents(const TupleCountMap& counts,
                                                    const DocCache& docs);

// The row of one node: its document under `var` (an empty row without a name); nothing
// when the node has no readable document.
std::optional<BoundRow> bind_node_row(const NodeStore& engine, const std::optional<std::string>& var,
                                      uint64_t id);

// Keeps the rows that pass the literal conditions on variables that are not hop
// variables, in order.
std::vector<BoundRow> filter_match_rows(std::vector<BoundRow> rows,
                                        const std::vector<FieldCond>& conds,
                                        const HopVarIndex& hop_vars);

// Removes the tuples (or end nodes) that fail a literal condition on a hop variable;
// counts of the survivors are unchanged.
void retain_rows_matching(TupleCountMap& counts, const std::vector<FieldCond>& conds,
                          const HopVarIndex& hop_vars, const DocCache& docs);
void retain_end_nodes_matching(NodeCountMap& counts, const std::vector<FieldCond>& conds,
                               const HopVarIndex& hop_vars, const DocCache& docs);

// Keeps the paths whose hop nodes pass every literal condition on a hop variable, in
// order: field indexes first, then the documents of the nodes that still need a test.
std::vector<PartialPath> filter_paths_by_conditions(const StoreView& engine,
                                                    std::vector<PartialPath> paths,
                                                    const std::vector<FieldCond>& conds,
                                                    const HopVarIndex& hop_vars);

// Appends `text` unless the list already holds it.
void push_distinct_text(std::vector<std::string>& list, std::string_view text);

}  // namespace quvelon
