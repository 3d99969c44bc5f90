/*
 * Carries a list of node ids through the steps of a query, one after another. `run_pipeline`
 * checks the conditions, tries to answer the whole query from an ordered index and otherwise loops
 * over the steps, handing each to `run_step`, which passes it to the handler of its kind. The
 * handlers share one `PipelineRun` and change its list and flags in place. Set steps call back
 * into `run_pipeline` for their inner steps, with a run of their own and a depth one higher.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "engine/store_view.h"
#include "util/error.h"
#include "pipeline/field_index_access.h"
#include "pipeline/node_filter.h"
#include "pipeline/step_run.h"

namespace quvelon {
namespace {

IdList run_pipeline(const StoreView& engine, std::span<const Step> steps, int depth);

// Steps that only ever shorten the list and keep its order. When one meets a pipeline that
// has not started, it is held back until a step starts it. A `Like` selects from the whole
// database instead, as a starter, with or without a trigram index.
bool held_until_start(const StoreView&, const Step& s) {
  StepKind k = s.kind();
  // This test has to come first, because `is_node_filter` counts `Like` as a filter too. Sorts,
  // `Skip` and `Take` are not held either: ahead of a starter they run at once, on an empty list.
  if (k == StepKind::Like) return false;
  return is_node_filter(k) || k == StepKind::Intersect || k == StepKind::Subtract;
}

// A membership set of a sub-pipeline's result, built once per set step.
absl::flat_hash_set<uint64_t> id_set(const IdList& ids) {
  absl::flat_hash_set<uint64_t> s;
  s.reserve(ids.size());
  s.insert(ids.begin(), ids.end());
  return s;
}

void run_set_step(PipelineRun& run, const Step& s) {
  const Pipeline* sub = nullptr;
  if (auto* x = std::get_if<step::Intersect>(&s)) sub = &x->steps;
  else if (auto* y = std::get_if<step::Union>(&s)) sub = &y->steps;
  else sub = &std::get<step::Subtract>(s).steps;
  // The inner steps run even when the current list is empty, so an error in them does not depend
  // on what the outer steps found.
  IdList r = run_pipeline(run.engine, *sub, run.depth + 1);
  switch (s.kind()) {
    case StepKind::Intersect: {
      if (r.empty()) {
        run.list.clear();
        break;
      }
      auto in_r = id_set(r);
      // The list's own order and duplicates survive: [3, 1, 3, 2] intersected with [1, 3] gives
      // [3, 1, 3].
      retain_ids(run.list, [&](uint64_t id) { return in_r.contains(id); });
      break;
    }
    case StepKind::Subtract: {
      if (r.empty() || run.list.empty()) break;
      auto in_r = id_set(r);
      retain_ids(run.list, [&](uint64_t id) { return !in_r.contains(id); });
      break;
    }
    default: {  // Union: the set of the list before the step is not extended while appending
      // A union starts the pipeline even if it adds nothing. The ids it appends can come from
      // anywhere, so the list no longer counts as members of one collection.
      run.started = true;
      run.ctx.members_only = false;
      auto before = id_set(run.list);
      // Only ids that were in the list before are left out, so repeats within the inner result
      // stay: [1, 2] with [2, 3, 3] becomes [1, 2, 3, 3].
      for (uint64_t id : r)
        if (!before.contains(id)) run.list.push_back(id);
      break;
    }
  }
}

// Most handlers get the position rather than the step, which lets them see the neighbouring steps
// in `run.steps` as well.
void run_step(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  switch (s.kind()) {
    case StepKind::One:
    case StepKind::Many:
    case StepKind::All:
    case StepKind::Forward:
    case StepKind::Backward:
    case StepKind::Hops:
    case StepKind::HopsTyped:
    case StepKind::Leaves:
    case StepKind::Roots:
      // `Leaves` and `Roots` only remove ids, so a list of collection members stays one; the other
      // kinds here can bring in ids from elsewhere.
      if (s.kind() != StepKind::Leaves && s.kind() != StepKind::Roots) run.ctx.members_only = false;
      run_source_or_traversal(run, pos);
      return;
    case StepKind::Collection:
      run_collection(run, pos);
      return;
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr:
      run_filter(run, pos);
      return;
    case StepKind::Like:
      run_like(run, pos);
      return;
    case StepKind::Sort:
    case StepKind::SortByExpr:
      run_sort(run, pos);
      return;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract:
      run_set_step(run, s);
      return;
    case StepKind::Skip: {
      uint64_t k = std::get<step::Skip>(s).count;
      // Comparing first keeps the iterator inside the list and the cast in range for a huge count.
      // Of five ids, skipping two leaves the last three, and skipping five or more leaves none.
      if (k >= run.list.size()) run.list.clear();
      else run.list.erase(run.list.begin(), run.list.begin() + static_cast<ptrdiff_t>(k));
      return;
    }
    case StepKind::Take: {
      uint64_t k = std::get<step::Take>(s).count;
      // The guard matters because `resize` to a larger count would pad the list with zeros, which
      // would pass for node ids.
      if (k < run.list.size()) run.list.resize(k);
      return;
    }
    case StepKind::ScoreProject:
    case StepKind::GroupBy:
    case StepKind::Having:
    case StepKind::Distinct:
    case StepKind::Select:
      return;  // carried out by the select executor over the returned ids
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects:
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StPerimeter:
    case StepKind::StArea:
      run_spatial_step(run, pos);
      return;
    case StepKind::SearchFilter:
    case StepKind::Bm25Filter:
      run_text_search_step(run, pos);
      return;
    case StepKind::VectorNear:
    case StepKind::SortByVector:
      run_vector_step(run, pos);
      return;
  }
  // The switch has no default, so a kind without a case ends up here and throws.
  refuse_unsupported_step(s.kind());
}

// Collection(c), Sort(one key), then only ScoreProject / Distinct / Select / Take with at
// least one Take: the top n of the collection by one indexed field, read from the index.
bool try_ordered_index_shortcut(PipelineRun& run) {
  // Returning false leaves the run as it was, so the caller can go on with the ordinary loop.
  auto steps = run.steps;
  if (steps.size() < 3) return false;
  auto* coll = std::get_if<step::Collection>(&steps[0]);
  auto* sort = std::get_if<step::Sort>(&steps[1]);
  if (coll == nullptr || sort == nullptr || sort->keys.size() != 1) return false;
  bool any_take = false;
  uint64_t n = UINT64_MAX;
  for (size_t i = 2; i < steps.size(); ++i) {
    switch (steps[i].kind()) {
      case StepKind::ScoreProject:
      case StepKind::Distinct:
      case StepKind::Select:
        break;
      case StepKind::Take:
        any_take = true;
        // With no `Skip` allowed in this shape, several takes amount to the smallest: 10 and then
        // 3 keeps 3.
        n = std::min(n, std::get<step::Take>(steps[i]).count);
        break;
      // Any other step, such as a filter or a `Skip`, could change which ids belong to the first
      // n, so the shortcut gives way.
      default:
        return false;
    }
  }
  if (!any_take) return false;
  if (n == 0) {
    run.list.clear();
    return true;
  }
  const step::SortKey& key = sort->keys[0];
  // Nodes that are no rows are dropped after the walk: it lists that many more.
  const uint64_t extra = run.engine.undecodable_nodes().size();
  // For n = 10 and two undecodable nodes it asks for 12, so ten good ids remain even if both bad
  // ones rank among them. The test before the addition stops n + extra from wrapping round to a
  // small number when the take is huge.
  auto ids = ordered_index_top_n(run.engine, coll->key, key.key, key.ascending,
                                 n > UINT64_MAX - extra ? UINT64_MAX : n + extra);
  if (!ids) return false;
  run.list = std::move(*ids);
  drop_undecodable(run.engine, run.list);
  // The cut must follow the drop; the other way round, a bad id among the first n would leave the
  // result one short.
  if (run.list.size() > n) run.list.resize(n);
  return true;
}

// Runs one pipeline from an empty list. `depth` is 0 for the query itself and counts the set steps
// around an inner one; the filters compiled below count their own nesting from 0 again.
IdList run_pipeline(const StoreView& engine, std::span<const Step> steps, int depth) {
  if (depth > kMaxPipelineNesting)
    throw EngineError::invalid_value("set steps are nested too deeply (more than " +
                                     std::to_string(kMaxPipelineNesting) + " levels)");
  // A negation or disjunction the executor cannot evaluate per node is refused whatever the
  // data, not only when a node reaches it.
  for (const Step& s : steps)
    if (s.kind() == StepKind::WhereNot || s.kind() == StepKind::WhereOr) (void)NodeFilter(engine, s);
  PipelineRun run(engine, steps, depth);
  if (try_ordered_index_shortcut(run)) return std::move(run.list);
  // Positions of the filters waiting for a starter. If nothing ever starts the pipeline they never
  // run, which changes nothing, as they could only shorten an empty list.
  std::vector<size_t> held;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The handler of an earlier step may have done this one's work along with its own; running it
    // again would be wasted or wrong.
    if (run.is_answered(i)) continue;
    if (!run.started && held_until_start(engine, steps[i])) {
      held.push_back(i);
      continue;
    }
    // Has to be read before the step runs, because the step itself may set the flag.
    bool was_started = run.started;
    run_step(run, i);
    // Done after every step rather than once at the end, so that a later `Take` or `Skip` does not
    // count ids that are no rows.
    drop_undecodable(engine, run.list);
    if (!was_started && run.started && !held.empty()) {
      // The held steps run in their written order and before the next step. For `WhereEq`,
      // `StDWithin`, `Take` 5 the order becomes `StDWithin`, `WhereEq`, `Take`; filtering after
      // the take could return fewer than five although more nodes match.
      for (size_t h : held) run_step(run, h);
      held.clear();
    }
  }
  return std::move(run.list);
}

}  // namespace

void refuse_unsupported_step(StepKind k) {
  throw EngineError::invalid_value(std::string(step_kind_name(k)) +
                                   " steps are not supported yet");
}

// Holds the same kinds that `NodeFilter` can compile. A kind added only here would be held back as
// a filter and then refused when one is built for it.
bool is_node_filter(StepKind k) {
  switch (k) {
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::Like:
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr:
      return true;
    default:
      return false;
  }
}

void drop_undecodable(const NodeStore& engine, IdList& ids) {
  const auto& bad = engine.undecodable_nodes();
  if (bad.empty() || ids.empty()) return;
  // `remove_if` keeps the remaining ids in their order, so a sorted list stays sorted.
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](uint64_t id) { return bad.contains(id); }),
            ids.end());
}

IdList execute_steps(const StoreView& engine, std::span<const Step> steps) {
  return run_pipeline(engine, steps, 0);
}

bool node_exists(const NodeStore& engine, uint64_t id) { return engine.node_by_id(id).has_value(); }

std::optional<std::string_view> collection_name_of(const NodeStore& engine,
                                                   uint64_t collection_hash) {
  return engine.collection_name(collection_hash);
}

}  // namespace quvelon
