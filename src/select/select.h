// The select executor's driver: runs one compiled SELECT and returns its result rows.
//
// `execute_select` takes a `SelectInput`: either rows that another query form already
// computed (returned as they are) or the unrun step pipeline of a SELECT over collections.
// For a pipeline it runs the road `choose_select_road` names, one of the paths:
//   grouped     a GroupBy step: groups by the compact JSON text of the group fields, in
//               first-seen order, with their aggregates, HAVING, then ORDER BY
//   aggregate   aggregate columns without GroupBy: one row (COUNT(*) alone is counted
//               from the ids without reading documents)
//   plain       only plain field columns: the fields are read raw from the payloads
//   scored      everything else: whole documents, computed columns and score columns
// and runs `execute_steps` (pipeline.h) for the ids.
//
// Row shaping order, on every path: ORDER BY, then DISTINCT, then OFFSET and LIMIT. So
// OFFSET and LIMIT count result rows (groups in a grouped query, the one row of an aggregate
// query), never the documents that an aggregate sees, and DISTINCT never returns fewer rows
// than LIMIT while more distinct rows exist.
//
// Column labels: a column is named by `column_label` (projection.h). When two aggregate
// columns over different aggregates share a label (SUM(a) and SUM(b) are both "sum"), the
// later one is named "{label}_{argument}" ("sum_b"; "count_all" for COUNT(*)), with "_2",
// "_3", ... added while that is taken too, so no value is lost.
//
// The scans of the grouped, aggregate, plain and scored paths, and those of the pipeline,
// may run in morsels on the worker pool (pipeline/morsels.h) when the road names the split:
// groups, first values, rows and the order of the numbers an aggregate adds are merged in
// list order, so the rows are those of one thread.
//
// Nothing here reports an error for data: nodes that vanished and payloads that do not
// decode contribute nothing. Steps the pipeline cannot run throw EngineError before any row
// is produced (pipeline.h, score_fill.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/road.h"
#include "plan/step.h"
#include "util/hit.h"
#include "util/json/value.h"

namespace quvelon {

class StoreView;

// One result row (`Hit`): util/hit.h.

struct SelectInput {
  Pipeline steps;
  // The road the pipeline takes (plan/road.h); not chosen yet: execute_select chooses it.
  RoadChoice road;
  // Rows already computed by another query form; absent for a pipeline.
  std::optional<std::vector<Hit>> rows;
};

std::vector<Hit> execute_select(const StoreView& engine, SelectInput input);

// The road execute_select takes for `steps`, from their shape and the engine's indexes: the
// index order rows or, by the columns, the index grouping or grouped scan, the index
// aggregate or aggregate scan, the BM25 or SEARCH_SCORE top rows, the limited scan, the
// plain or the scored scan. The index-answered roads and the top rows fall back to the
// road of their columns when the data cannot give them exactly. The road's scans split in
// morsels (RoadChoice::split) when the engine runs scans on more than one thread and reads
// its payloads on this machine; execute_select runs the split the road names.
RoadChoice choose_select_road(const StoreView& engine, const Pipeline& steps);

}  // namespace quvelon
