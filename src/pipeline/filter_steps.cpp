// The filter step handlers: field predicates, `Like`, `WhereIsNull`, `WhereNot`, `WhereOr`.
//
// Each keeps, in place and in order (duplicates included), the ids that pass. An empty list
// stays empty. A step that a field index of the current collection can answer is answered
// from it (never reading a payload); every other step reads the nodes' payloads in one pass
// of the payload cursor and tests each node with a compiled `NodeFilter`.
#include "access/node_doc.h"
#include "engine/store_view.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/node_filter.h"
#include "pipeline/step_run.h"

namespace quvelon {

void filter_by_payload(PipelineRun& run, const Step& s) {
  IdList& list = run.list;
  PayloadScan scan(run.engine, list);
  if (!scan.morsels().parallel()) {
    NodeFilter filter(run.engine, s);
    NodeDoc doc(run.engine);
    size_t w = 0;
    // Writes go to positions at or before the one being read, so the cursor's view of the
    // list ahead stays intact.
    scan.run([&](size_t, auto&& each) {
      each([&](size_t, uint64_t id, const std::string_view* payload) {
        if (payload)
          doc.reset(*payload);
        else
          doc.reset_missing();
        if (filter.matches(id, doc)) list[w++] = id;
      });
    });
    list.resize(w);
    return;
  }
  // Each morsel marks its own entries; the list is compacted once all have run.
  (void)NodeFilter(run.engine, s);  // a filter the executor refuses fails before any morsel
  std::vector<uint8_t> keep(list.size(), 0);
  scan.run([&](size_t, auto&& each) {
    NodeFilter filter(run.engine, s);
    NodeDoc doc(run.engine);
    each([&](size_t i, uint64_t id, const std::string_view* payload) {
      if (payload)
        doc.reset(*payload);
      else
        doc.reset_missing();
      keep[i] = filter.matches(id, doc) ? 1 : 0;
    });
  });
  size_t w = 0;
  for (size_t r = 0; r < list.size(); ++r)
    if (keep[r]) list[w++] = list[r];
  list.resize(w);
}

void run_filter(PipelineRun& run, size_t pos) {
  if (run.list.empty()) return;
  const Step& s = run.steps[pos];
  if (run.ctx.members_only) {
    if (auto keep = field_index_filter_ids(run.engine, run.ctx.hash, s)) {
      retain_ids_in_morsels(run.engine, run.list,
                            [&] { return [&](uint64_t id) { return keep->contains(id); }; });
      return;
    }
  }
  filter_by_payload(run, s);
}

}  // namespace quvelon
