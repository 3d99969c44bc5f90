// The per-call state of `execute_steps` and the contract of the step handlers.
//
// Internal to the step pipeline executor. A handler receives the run and its own position;
// it reads its step and may look at the steps after it, may replace, shorten or leave the
// working list, and may mark later positions as answered (only the `Collection` handler
// does, for steps it answered from an index). Handlers report nothing; they throw
// `EngineError` only for plans the executor cannot run (see pipeline.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/pipeline.h"
#include "plan/step.h"

namespace quvelon {

// The collection of the most recent `Collection` step. `in_collection` is set when such a
// step finishes and is never cleared in the call. `members_only` is set with it and cleared
// by every step that can bring in other nodes (sources, traversals, `Union`): while it holds,
// the working list holds members of that collection only, each once, and the steps that
// can use a field index of the collection may answer from it.
struct CollectionContext {
  uint64_t hash = 0;
  bool in_collection = false;
  bool members_only = false;
};

struct PipelineRun {
  PipelineRun(const StoreView& e, std::span<const Step> s, int d)
      : engine(e), steps(s), depth(d) {}

  const StoreView& engine;
  std::span<const Step> steps;
  int depth;  // nesting level: 0 for the caller's pipeline

  IdList list;
  CollectionContext ctx;
  bool started = false;

  // Positions answered by an earlier handler; the loop passes over them.
  std::vector<uint8_t> answered;
  bool any_answered = false;

  void mark_answered(size_t pos) {
    if (answered.empty()) answered.assign(steps.size(), 0);
    answered[pos] = 1;
    any_answered = true;
  }
  bool is_answered(size_t pos) const { return any_answered && answered[pos] != 0; }

  // For a step that selects from the whole database when it meets a pipeline that has not
  // started: true when it should do so now. It marks the pipeline started either way.
  bool begin_starter_like() {
    bool fresh = !started;
    started = true;
    return fresh;
  }
};

// ---- handlers (one file per family) ------------------------------------------------------

// traversal.cpp: One, Many, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots.
void run_source_or_traversal(PipelineRun& run, size_t pos);
// collection.cpp
void run_collection(PipelineRun& run, size_t pos);
// filter_steps.cpp: WhereEq .. ArrayContains, Like, WhereIsNull, WhereNot, WhereOr.
void run_filter(PipelineRun& run, size_t pos);
// Keeps the listed nodes whose payload passes the node filter step `s` (read through the
// payload cursor, a long list in morsels on the worker pool).
void filter_by_payload(PipelineRun& run, const Step& s);
// like_step.cpp: Like.
void run_like(PipelineRun& run, size_t pos);
// sort_steps.cpp: Sort, SortByExpr.
void run_sort(PipelineRun& run, size_t pos);

// The index-backed steps. Each family lives in the file of its index subsystem. A
// handler that selects from the whole database when it meets a pipeline that has not
// started asks `PipelineRun::begin_starter_like` (never the list's emptiness).
// StDWithin, StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength,
// StPerimeter, StArea:
void run_spatial_step(PipelineRun& run, size_t pos);
// SearchFilter, Bm25Filter:
void run_text_search_step(PipelineRun& run, size_t pos);
// VectorNear, SortByVector:
void run_vector_step(PipelineRun& run, size_t pos);

// Throws EngineError "{kind} steps are not supported yet".
[[noreturn]] void refuse_unsupported_step(StepKind k);

// True for the steps that test one node at a time and only ever shorten the list.
bool is_node_filter(StepKind k);

// Keeps, in place and in order, the ids for which keep(id) is true.
template <class Keep>
void retain_ids(IdList& list, Keep&& keep) {
  size_t w = 0;
  for (size_t r = 0; r < list.size(); ++r) {
    uint64_t id = list[r];
    if (keep(id)) list[w++] = id;
  }
  list.resize(w);
}

}  // namespace quvelon
