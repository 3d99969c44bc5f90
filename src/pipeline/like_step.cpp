// The `Like` step handler: LIKE and ILIKE on a field, narrowed through a
// trigram index of the field when one exists.
//
// An index only narrows: its candidates are tested with the same matcher, on
// the same field reading, as the scan, so an index changes the cost of the
// step and never which nodes pass. The trigrams asked of the index are ones
// every accepted text holds (text_index/query.h); a pattern without any gives
// no narrowing, and the step scans. The GIN index (`gin_indexes`) is asked
// first, then the gist signature map.
//
// Meeting a pipeline that has not started, the step selects from the whole
// database (the index's candidates, or every node). When a Take follows, the
// step stops once the nodes that Take keeps have passed, in list order, which
// leaves exactly what Take would keep of the whole result.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "access/json_path.h"
#include "access/node_doc.h"
#include "engine/store_view.h"
#include "engine/statement_gist.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/node_filter.h"
#include "pipeline/pipeline.h"
#include "pipeline/step_run.h"
#include "text_index/gin.h"
#include "text_index/like.h"
#include "text_index/query.h"

namespace quvelon {
namespace {

// Ids per payload batch while a limit may end the scan early.
constexpr size_t kLimitedChunk = 256;

// Whether the trigram index of `field` covers every node the step may keep: a
// GIN index holds the nodes of the collections that declare it, so it serves
// a list of one such collection only; the gist map holds every node.
bool index_covers(const PipelineRun& run, bool starter, std::string_view field) {
  const StoreView& engine = run.engine;
  if (engine.gin_indexes().find(field) == engine.gin_indexes().end()) return true;
  if (starter || !run.ctx.in_collection || !run.ctx.members_only) return false;
  const std::optional<std::string_view> name = collection_name_of(engine, run.ctx.hash);
  const TableSchema* schema = name ? engine.table_schema(*name) : nullptr;
  if (schema == nullptr) return false;
  const std::vector<std::string>& list = schema->indexes.fulltext;
  return std::find(list.begin(), list.end(), field) != list.end();
}

}  // namespace

std::optional<IdList> like_candidates(const StoreView& engine, std::string_view field,
                                      const LikePattern& pattern) {
  // Indexes hold top-level members; a path key reads something else.
  if (classify_field_key(field) != FieldKeyKind::TopLevel) return std::nullopt;
  const auto gin = engine.gin_indexes().find(field);
  const GistIndex* gist = gin == engine.gin_indexes().end() ? gist_index_for(engine, field) : nullptr;
  if (gin == engine.gin_indexes().end() && gist == nullptr) return std::nullopt;
  const std::vector<std::string> tri = dedup_strings(like_pattern_trigrams(pattern));
  if (tri.empty()) return std::nullopt;
  if (gin != engine.gin_indexes().end()) return gin->second.candidates(tri);
  GistSignature want;
  for (const std::string& t : tri) want.add(trigram_hash(t));
  IdList out;
  for (const auto& [id, sig] : gist->signatures)
    if (sig.contains(want)) out.push_back(id);
  return out;
}

void run_like(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  const auto& like = std::get<step::Like>(s);
  const bool starter = run.begin_starter_like();
  if (!starter && run.list.empty()) return;

  const LikePattern pattern(like.pattern, like.case_insensitive);
  std::optional<IdList> candidates;
  if (index_covers(run, starter, like.field))
    candidates = like_candidates(run.engine, like.field, pattern);
  IdList& list = run.list;
  if (starter) {
    run.ctx.members_only = false;
    list = candidates ? std::move(*candidates) : run.engine.all_node_ids();
  } else if (candidates) {
    if (candidates->empty()) {
      list.clear();
      return;
    }
    absl::flat_hash_set<uint64_t> keep(candidates->begin(), candidates->end());
    retain_ids_in_morsels(run.engine, list,
                          [&] { return [&](uint64_t id) { return keep.contains(id); }; });
  }

  const uint64_t limit =
      surviving_prefix(run.steps.subspan(pos + 1)).value_or(UINT64_MAX);
  if (limit >= list.size()) {
    filter_by_payload(run, s);
    return;
  }
  NodeFilter filter(run.engine, s);
  NodeDoc doc(run.engine);
  PayloadCursor cursor(run.engine);
  size_t w = 0;
  // Writes go to positions at or before the one being read, so the cursor's view of the
  // list ahead stays intact.
  auto test = [&](size_t, uint64_t id, const std::string_view* payload) {
    if (w >= limit) return;
    if (payload)
      doc.reset(*payload);
    else
      doc.reset_missing();
    if (filter.matches(id, doc)) list[w++] = id;
  };
  for (size_t at = 0; at < list.size() && w < limit; at += kLimitedChunk)
    cursor.for_each(
        std::span<const uint64_t>(list).subspan(at, std::min(kLimitedChunk, list.size() - at)),
        test);
  list.resize(w);
}

}  // namespace quvelon
