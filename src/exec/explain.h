// Plans of read queries for `DB.explain`: one row per pipeline step, and for ANALYZE the
// query run once with a closing "Actual Results" row.
//
// A plan row is a `Hit` with the empty slug, node id 0 and an object payload: "step" (the
// step's title), "detail" (its parameters), "seq" (its position from 0) and "index":
// "btree" on a comparison step whose field has a field index in the pipeline's collection.
// Steps nested inside another step (NOT, OR branches, set-step pipelines, HAVING) get no
// rows of their own. The first row also names the road the query takes (plan/road.h) under
// "road": "limited scan", or with the road it falls back to when the data cannot give it,
// "bm25 top rows, else scored scan"; the arms of a MATCH UNION are joined by " | ". A
// SELECT over collections splits its long scans in morsels on the worker pool unless its
// first row says "split": "none" (plan/road.h `RoadChoice::split`): one thread, or an S3
// open.
// Rendering reads nothing but collection sizes and index presence.
#pragma once

#include <string_view>
#include <vector>

#include "select/select.h"

namespace quvelon {

class Engine;

// Parses `sql` without parameters and renders its plan. Parse errors are thrown as they
// are.
std::vector<Hit> render_plan(const Engine& engine, std::string_view sql);

// The plan rows of a pipeline (what `render_plan` renders after parsing).
std::vector<Hit> render_pipeline(const Engine& engine, const Pipeline& steps);

// Runs the query as `DB.query` without parameters does, timing parse, dispatch and
// execution, then renders the plan and appends {"step": "Actual Results", "rows": n,
// "time_ms": "0.412"}.
std::vector<Hit> explain_query(const Engine& engine, std::string_view sql);

}  // namespace quvelon
