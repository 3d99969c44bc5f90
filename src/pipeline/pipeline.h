// The step pipeline executor: runs a `Step` list over a working list of node ids.
//
// `execute_steps` is the whole of the executor's control. It owns the per-call state (the
// working list, the set of positions already answered, the collection context and whether
// the pipeline has started), dispatches every step to the handler of its kind, and carries
// out the set steps, `Skip` and `Take` itself. The select executor calls it for every SELECT
// pipeline, the UPDATE path to find the nodes to rewrite, and it calls itself for the
// sub-pipelines of `Intersect`, `Union` and `Subtract`.
//
// The working list is an ordered list of node ids, not a set: each step says what it does
// to order and duplicates. Filters keep order and duplicates; sorts are stable.
//
// Starting. A pipeline starts when a source step (`One`, `Many`, `Collection`, `All`), a
// traversal or a `Union` runs, or when a step that can select from the whole database
// (spatial, text search, `VectorNear`, an index-backed `Like`) meets a pipeline that has not
// started. Whether it started is kept apart from whether the list is empty: a list that an
// earlier step emptied stays empty, it does not restart from the whole database. Filters
// that meet a pipeline that has not started yet (the SQL front end puts the conditions
// written before a spatial condition ahead of it) are held back and run right after the step
// that starts it, so no condition is ever dropped.
//
// Errors. A pipeline whose steps the executor cannot run throws `EngineError` (kind
// InvalidValue) before or while it runs: a step kind that no handler runs ("... is not
// supported yet"; every kind the parser makes has one), a `WhereNot` or `WhereOr` around a step that is
// not a per-node filter, or set steps, `WhereNot` or `WhereOr` nested deeper than
// kMaxPipelineNesting. Missing nodes, unreadable payloads and absent fields are never
// errors: they make nodes fail (or pass) tests as each step says.
//
// Threads. The filter and sort steps may split a long list into morsels that run on the
// worker pool inside the call (morsels.h); the list they leave is the one the calling thread
// alone leaves.
//
// The engine is only read; nothing outlives the call except the returned list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "plan/step.h"

namespace quvelon {

class NodeStore;
class StoreView;

using IdList = std::vector<uint64_t>;

// The deepest nesting of set steps, `WhereNot` and `WhereOr` that a pipeline may hold.
inline constexpr int kMaxPipelineNesting = 64;

// Runs `steps` from an empty working list and returns the list after the last step.
IdList execute_steps(const StoreView& engine, std::span<const Step> steps);

// Removes the nodes whose payload does not decode (Engine::undecodable_nodes): they are
// no rows. Every list the pipeline makes has passed through this; code that lists nodes
// past the pipeline (index walks, top-n answers) calls it itself.
void drop_undecodable(const NodeStore& engine, IdList& ids);

// True when `node_by_id` finds the id (in memory or in the paged topology).
bool node_exists(const NodeStore& engine, uint64_t id);

// The name of the collection whose name hashes to `collection_hash`, borrowed from the
// engine, or nothing.
std::optional<std::string_view> collection_name_of(const NodeStore& engine,
                                                   uint64_t collection_hash);

}  // namespace quvelon
