// The `Collection` step: the working list becomes the collection's members, unless an index
// path answers the step together with some of the steps after it.
#include "engine/store_view.h"
#include "pipeline/field_index_access.h"
#include "pipeline/nearest_first.h"
#include "pipeline/score_fill.h"
#include "pipeline/step_run.h"
#include "pipeline/text_top.h"

namespace quvelon {

void run_collection(PipelineRun& run, size_t pos) {
  uint64_t hash = std::get<step::Collection>(run.steps[pos]).key;
  run.ctx.hash = hash;
  run.started = true;
  auto after = run.steps.subspan(pos + 1);
  auto answer = answer_nearest_first(run.engine, hash, after);
  if (!answer) answer = answer_collection_from_indexes(run.engine, hash, after);
  if (!answer) {
    SearchPreparations preps;
    if (auto top = answer_bm25_top(run.engine, run.steps.subspan(pos))) {
      answer.emplace();
      answer->ids = std::move(top->ids);
      // the sort and the filters before it
      for (size_t rel = 0; rel + 1 < top->covered; ++rel) answer->answered.push_back(rel);
    } else if (auto ranked = answer_search_score_top(run.engine, run.steps.subspan(pos), preps)) {
      answer.emplace();
      answer->ids = std::move(ranked->ids);
      // the sort and the filters before it
      for (size_t rel = 0; rel + 1 < ranked->covered; ++rel) answer->answered.push_back(rel);
    } else if (auto found = answer_search_first(run.engine, hash, after)) {
      answer.emplace();
      answer->ids = std::move(*found);
      answer->answered = {0};
    }
  }
  if (answer) {
    run.list = std::move(answer->ids);
    for (size_t rel : answer->answered) run.mark_answered(pos + 1 + rel);
  } else {
    run.list.clear();
    CollectionIdsView members = run.engine.collection_node_ids(hash);
    run.list.reserve(members.size());
    members.for_each([&](uint64_t id) { run.list.push_back(id); });
  }
  run.ctx.in_collection = true;
  run.ctx.members_only = true;
}

}  // namespace quvelon
