// The text search filters: SearchFilter (the collection's fuzzy search index)
// and Bm25Filter (a field's BM25 index). Both keep the survivors in order and
// attach no score; ranking is the score expressions' business, apart from the
// top-n shapes of text_top.h, answered here from the indexes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "bm25/bm25_rank.h"
#include "engine/store_view.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/node_filter.h"
#include "pipeline/score_fill.h"
#include "pipeline/step_run.h"
#include "pipeline/text_top.h"
#include "search/search_bitmaps.h"
#include "util/error.h"
#include "vector/store.h"

namespace quvelon {
namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// The index the Bm25Filter step reads, and the one a score leaf reads.
const Bm25Index* run_index_of(const StoreView& engine, const std::string& field) {
  const auto it = engine.bm25_indexes().find(field);
  return it == engine.bm25_indexes().end() ? nullptr : &it->second;
}
const Bm25Index* score_index_of(const StoreView& engine, std::string_view field) {
  const auto it = engine.bm25_indexes().find(field_key(field));
  return it == engine.bm25_indexes().end() ? nullptr : &it->second;
}

// Each collection's index is queried at most once per execution; every
// listed node is then answered by one probe.
void run_search_filter(PipelineRun& run, const step::SearchFilter& st) {
  const StoreView& engine = run.engine;
  IdList& list = run.list;
  auto matches_of = [&](std::string_view name) {
    IdSet set;
    if (const SearchIndex* ix = engine.search_index_for(name))
      for (const uint64_t id : ix->matching_ids(st.query, st.typo_budget)) set.insert(id);
    return set;
  };
  if (run.ctx.in_collection) {
    const std::optional<std::string_view> fixed = collection_name_of(engine, run.ctx.hash);
    if (fixed) {
      const IdSet set = matches_of(*fixed);
      retain_ids_in_morsels(engine, list, [&] {
        return [&](uint64_t id) { return set.contains(id) && node_exists(engine, id); };
      });
      return;
    }
  }
  // Nodes of many collections. Each morsel names the collections of its entries (numbered
  // in the order the morsel meets them); the collections are then numbered across the
  // list in the order it first names them, which is the order one thread would query
  // their indexes in, and each entry is kept by one probe into its collection's set.
  constexpr uint32_t kNoNode = UINT32_MAX;
  const Morsels morsels(engine, list.size());
  std::vector<uint32_t> named(list.size(), kNoNode);
  std::vector<std::vector<std::string_view>> met(morsels.count());
  morsels.run([&](size_t m, size_t b, size_t e) {
    absl::flat_hash_map<std::string_view, uint32_t> number;
    for (size_t i = b; i < e; ++i) {
      const std::optional<std::string_view> c = engine.node_collection(list[i]);
      if (!c) continue;
      const auto [it, fresh] = number.try_emplace(*c, static_cast<uint32_t>(met[m].size()));
      if (fresh) met[m].push_back(*c);
      named[i] = it->second;
    }
  });
  absl::flat_hash_map<std::string_view, uint32_t> number;
  std::vector<IdSet> sets;
  std::vector<std::vector<uint32_t>> across(morsels.count());
  for (size_t m = 0; m < met.size(); ++m) {
    for (const std::string_view name : met[m]) {
      const auto [it, fresh] = number.try_emplace(name, static_cast<uint32_t>(sets.size()));
      if (fresh) sets.push_back(matches_of(name));
      across[m].push_back(it->second);
    }
  }
  std::vector<uint8_t> kept(list.size(), 0);
  morsels.run([&](size_t m, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      kept[i] = named[i] != kNoNode && sets[across[m][named[i]]].contains(list[i]) ? 1 : 0;
  });
  size_t w = 0;
  for (size_t r = 0; r < list.size(); ++r)
    if (kept[r]) list[w++] = list[r];
  list.resize(w);
}

void run_bm25_filter(PipelineRun& run, const step::Bm25Filter& st) {
  const Bm25Index* ix = run_index_of(run.engine, st.field);
  if (ix == nullptr) {
    run.list.clear();
    return;
  }
  IdSet keep;
  bm25_score_each(*ix, st.query, [&](uint64_t id, double score) {
    if (score > st.min_score) keep.insert(id);  // a NaN score never passes
  });
  retain_ids_in_morsels(run.engine, run.list,
                        [&] { return [&](uint64_t id) { return keep.contains(id); }; });
}

}  // namespace

std::optional<std::vector<uint64_t>> answer_search_first(const StoreView& engine, uint64_t collection_id,
                                                         std::span<const Step> after) {
  if (after.empty()) return std::nullopt;
  const auto* st = std::get_if<step::SearchFilter>(&after[0]);
  if (st == nullptr) return std::nullopt;
  // Members served from paged files have no place in the node map: the scan lists them.
  if (engine.paged_topology()) return std::nullopt;
  const std::optional<std::string_view> name = collection_name_of(engine, collection_id);
  const SearchIndex* ix = name ? engine.search_index_for(*name) : nullptr;
  if (ix == nullptr) return std::nullopt;
  std::vector<std::pair<uint32_t, uint64_t>> placed;
  for (const uint64_t id : ix->matching_ids(st->query, st->typo_budget))
    if (const auto at = engine.member_position(collection_id, id)) placed.emplace_back(*at, id);
  // The index numbers documents in the order they were added, mostly the collection's.
  if (!std::is_sorted(placed.begin(), placed.end())) std::sort(placed.begin(), placed.end());
  std::vector<uint64_t> ids;
  ids.reserve(placed.size());
  for (const auto& [at, id] : placed) ids.push_back(id);
  return ids;
}

namespace {

// The steps after a top-n shape's sort: only row-shaping and paging, with a Take. The
// number of list entries they can keep (Skip not applied), or nothing.
std::optional<uint64_t> top_prefix(std::span<const Step> after) {
  for (const Step& s : after) {
    const StepKind k = s.kind();
    if (k != StepKind::ScoreProject && k != StepKind::Select && k != StepKind::Skip &&
        k != StepKind::Take)
      return std::nullopt;
  }
  return surviving_prefix(after);
}

// Whether node `id`, scored by an index that may hold nodes of other collections, is a
// member of collection `coll` (named `name`).
bool member_of(const StoreView& engine, uint64_t coll, std::string_view name, uint64_t id) {
  if (engine.member_position(coll, id)) return true;
  if (engine.collection_position(id)) return false;  // a member of another collection
  const auto node = engine.node_by_id(id);           // one the paged files serve
  return node && node->collection == name;
}

// Puts `hits` (members of `coll` with their scores, ordered by score descending) in the
// order the stable sort of the member list gives them, equal scores in member order, and
// keeps the first n. With `fill`, every score is above 0 and every other member scores 0:
// when there are fewer than n hits, the other members that `keep` takes follow in member
// order until there are n (they rank below every hit and tie with each other).
void order_like_member_list(const StoreView& engine, uint64_t coll,
                            std::vector<std::pair<uint64_t, double>>& hits, uint64_t n,
                            bool fill, const std::function<bool(uint64_t)>& keep) {
  // Member positions, read for the tied hits only.
  absl::flat_hash_map<uint64_t, uint64_t> position;
  for (size_t i = 0; i + 1 < hits.size(); ++i) {
    if (hits[i].second != hits[i + 1].second) continue;
    position.emplace(hits[i].first, 0);
    position.emplace(hits[i + 1].first, 0);
  }
  size_t placed = 0;
  for (auto& [id, at] : position) {
    const std::optional<uint32_t> p = engine.member_position(coll, id);
    if (!p) break;
    at = *p;
    ++placed;
  }
  if (!position.empty() && placed < position.size()) {
    uint64_t at = 0;
    size_t found = 0;
    engine.collection_node_ids(coll).for_each_while([&](uint64_t id) {
      if (const auto it = position.find(id); it != position.end()) {
        it->second = at;
        ++found;
      }
      ++at;
      return found < position.size();
    });
  }
  if (!position.empty()) {
    std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      const auto pa = position.find(a.first);
      const auto pb = position.find(b.first);
      return pa != position.end() && pb != position.end() && pa->second < pb->second;
    });
  }
  if (hits.size() >= n || !fill) {
    if (hits.size() > n) hits.resize(n);
    return;
  }
  IdSet scored;
  scored.reserve(hits.size());
  for (const auto& hit : hits) scored.insert(hit.first);
  engine.collection_node_ids(coll).for_each_while([&](uint64_t id) {
    if (!scored.contains(id) && keep(id)) hits.emplace_back(id, 0.0);
    return hits.size() < n;
  });
}

}  // namespace

namespace {

// The BM25 leaf of a sort key that is the score times powers of two between 1 and 2^64
// (`BM25(f, q) * 2`, `4 * BM25(f, q)`): such a product keeps every score's order and every
// tie, since a score is finite, not below 0 and small enough that the product is exact, so
// the key ranks the members as the score does. Nothing for any other key.
const score::Bm25* bm25_under_doubling(const ScoreExpr& e) {
  if (const auto* leaf = std::get_if<score::Bm25>(&e)) return leaf;
  const auto* mul = std::get_if<score::Mul>(&e);
  if (mul == nullptr) return nullptr;
  auto doubling = [](const ScoreExpr& x) {
    const auto* lit = std::get_if<score::Lit>(&x);
    if (lit == nullptr || !(lit->value >= 1.0 && lit->value <= 0x1p64)) return false;
    int exp = 0;
    return std::frexp(lit->value, &exp) == 0.5;
  };
  if (doubling(*mul->right)) return bm25_under_doubling(*mul->left);
  if (doubling(*mul->left)) return bm25_under_doubling(*mul->right);
  return nullptr;
}

// The node filter steps between a top-n shape's collection and its sort, compiled once:
// a member is kept by all of them, tested on its stored payload as the scan tests it.
class MemberTests {
 public:
  explicit MemberTests(const StoreView& engine) : engine_(engine), doc_(engine) {}
  // False when a step does not compile into a per-node test (the scan then answers).
  bool add(const Step& s) {
    try {
      filters_.emplace_back(engine_, s);
    } catch (const EngineError&) {
      return false;
    }
    return true;
  }
  bool empty() const { return filters_.empty(); }
  bool passes(uint64_t id) {
    if (filters_.empty()) return true;
    const std::optional<PayloadLocation> loc = engine_.payload_location(id);
    std::optional<std::string_view> bytes;
    if (loc) bytes = engine_.payload_store().view(loc->offset, loc->length, scratch_);
    if (bytes)
      doc_.reset(*bytes);
    else
      doc_.reset_missing();
    for (const NodeFilter& f : filters_)
      if (!f.matches(id, doc_)) return false;
    return true;
  }

 private:
  const StoreView& engine_;
  std::vector<NodeFilter> filters_;
  NodeDoc doc_;
  std::string scratch_;
};

}  // namespace

TextTop text_top_shape(std::span<const Step> steps) {
  if (steps.size() < 2 || !std::holds_alternative<step::Collection>(steps[0])) return TextTop::None;
  const step::Bm25Filter* filter = nullptr;
  size_t at = 1;
  for (; at < steps.size(); ++at) {
    if (const auto* f = std::get_if<step::Bm25Filter>(&steps[at])) {
      if (filter != nullptr) return TextTop::None;
      filter = f;
    } else if (!is_node_filter(steps[at].kind())) {
      break;
    }
  }
  if (at >= steps.size()) return TextTop::None;
  const auto* sort = std::get_if<step::SortByExpr>(&steps[at]);
  if (sort == nullptr || sort->ascending || !top_prefix(steps.subspan(at + 1))) return TextTop::None;
  if (const score::Bm25* leaf = bm25_under_doubling(sort->expr)) {
    if (filter != nullptr && (leaf->field != filter->field || leaf->query != filter->query))
      return TextTop::None;
    return TextTop::Bm25;
  }
  if (filter == nullptr && std::holds_alternative<score::SearchScore>(sort->expr)) return TextTop::Search;
  return TextTop::None;
}

std::optional<Bm25TopAnswer> answer_bm25_top(const StoreView& engine, std::span<const Step> steps) {
  if (steps.size() < 2) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr) return std::nullopt;
  // Between the collection and the sort: at most one BM25 filter and any node filters, in
  // any order (each keeps a member by itself, so their order changes nothing).
  const step::Bm25Filter* filter = nullptr;
  MemberTests tests(engine);
  size_t at = 1;
  for (; at < steps.size(); ++at) {
    if (const auto* f = std::get_if<step::Bm25Filter>(&steps[at])) {
      if (filter != nullptr) return std::nullopt;
      filter = f;
    } else if (is_node_filter(steps[at].kind())) {
      if (!tests.add(steps[at])) return std::nullopt;
    } else {
      break;
    }
  }
  const size_t covered = at + 1;
  if (steps.size() < covered) return std::nullopt;
  // The index files nodes whose documents do not decode: the scan tests the others.
  if (!tests.empty() && !engine.undecodable_nodes().empty()) return std::nullopt;
  const auto* sort = std::get_if<step::SortByExpr>(&steps[covered - 1]);
  if (sort == nullptr || sort->ascending) return std::nullopt;
  const score::Bm25* leaf = bm25_under_doubling(sort->expr);
  if (leaf == nullptr) return std::nullopt;
  if (filter != nullptr && (leaf->field != filter->field || leaf->query != filter->query))
    return std::nullopt;
  const std::optional<uint64_t> prefix = top_prefix(steps.subspan(covered));
  if (!prefix) return std::nullopt;
  // The sort's score table reads this index; a filter step must read the same one.
  const Bm25Index* ix = score_index_of(engine, leaf->field);
  if (ix == nullptr || (filter != nullptr && ix != run_index_of(engine, filter->field)))
    return std::nullopt;
  const std::optional<std::string_view> name = engine.collection_name(coll->key);
  if (!name) return std::nullopt;
  // Without a filter every member stays in the list, and a member the query's terms miss
  // scores 0. A posting's score is finite and above 0 (its term's weight and its count
  // are), so the members that are not among the hits above 0 all score 0.
  const double above = filter != nullptr ? filter->min_score : 0.0;
  // The node filters are tested as the ranking goes, on the hits that could still enter
  // the list, so a filter costs a test per candidate rather than a scan of the members.
  const std::function<bool(uint64_t)> keep = [&](uint64_t id) { return tests.passes(id); };
  auto hits = bm25_best_with_ties(*ix, leaf->query, *prefix, above, [&](uint64_t id) {
    return member_of(engine, coll->key, *name, id) && tests.passes(id);
  });
  // With a filter, the members at or below its cut are gone from the list: none fills it.
  order_like_member_list(engine, coll->key, hits, *prefix, filter == nullptr, keep);
  Bm25TopAnswer out;
  out.field = leaf->field;
  out.query = leaf->query;
  out.covered = covered;
  out.ids.reserve(hits.size());
  out.scores.reserve(hits.size());
  for (const auto& [id, score] : hits) {
    out.ids.push_back(id);
    out.scores.push_back(score);
  }
  return out;
}

std::optional<SearchTopAnswer> answer_search_score_top(const StoreView& engine,
                                                      std::span<const Step> steps,
                                                      SearchPreparations& preps) {
  if (steps.size() < 2) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr) return std::nullopt;
  MemberTests tests(engine);
  size_t at = 1;
  for (; at < steps.size() && is_node_filter(steps[at].kind()); ++at)
    if (!tests.add(steps[at])) return std::nullopt;
  const size_t covered = at + 1;
  if (steps.size() < covered) return std::nullopt;
  // The index files nodes whose documents do not decode: the scan tests the others.
  if (!tests.empty() && !engine.undecodable_nodes().empty()) return std::nullopt;
  const auto* sort = std::get_if<step::SortByExpr>(&steps[covered - 1]);
  if (sort == nullptr || sort->ascending) return std::nullopt;
  const auto* leaf = std::get_if<score::SearchScore>(&sort->expr);
  if (leaf == nullptr) return std::nullopt;
  const std::optional<uint64_t> prefix = top_prefix(steps.subspan(covered));
  if (!prefix) return std::nullopt;
  const std::optional<std::string_view> name = engine.collection_name(coll->key);
  const SearchIndex* ix = name ? engine.search_index_for(*name) : nullptr;
  if (ix == nullptr) return std::nullopt;
  // A node's search score comes from the first index that holds it. A collection's index
  // holds only members of that collection, so a member's score comes from this index: a
  // document that no term of the query matches (outside `any`) scores 0.
  const PreparedSearch& prepared = preps.get(*ix, leaf->query);
  if (prepared.terms.empty() || !prepared.any) return std::nullopt;
  if (*prefix == 0) return SearchTopAnswer{{}, covered};
  // A document number a later write retired is no node's current one.
  std::optional<Roaring> current;
  const Roaring* live = &*prepared.any;
  if (ix->layer && !ix->layer->retired.isEmpty()) live = &current.emplace(*live - ix->layer->retired);
  // The documents grouped by how many of the query's terms reach them: a document fewer
  // terms reach has a lower bound (search_score_bound), so once n hits are in and the
  // bound of the next group is below the n-th score, no later document can enter the list
  // or tie with it. One group when there is one term.
  const size_t nterms = prepared.terms.size();
  const size_t ndocs = ix->node_ids.size();
  std::vector<std::vector<uint32_t>> groups(1);
  if (nterms >= 2 && nterms < 256) {
    std::vector<uint8_t> reach(ndocs, 0);
    for (const PreparedSearch::Term& t : prepared.terms) {
      Roaring docs;
      if (t.exact) docs |= *t.exact;
      for (const std::optional<FuzzyMatch>& fm : t.within)
        if (fm) docs |= fm->docs;
      for (const uint32_t d : docs)
        if (d < ndocs) ++reach[d];
    }
    groups.assign(nterms + 1, {});
    for (const uint32_t d : *live)
      if (d < ndocs) groups[reach[d]].push_back(d);
  } else {
    groups[0].reserve(live->cardinality());
    for (const uint32_t d : *live)
      if (d < ndocs) groups[0].push_back(d);
  }
  std::vector<std::pair<uint64_t, double>> hits;
  bool zero_or_below = false;
  const auto better = [](const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  for (size_t g = groups.size(); g-- > 0;) {
    const std::vector<uint32_t>& docs = groups[g];
    const Morsels morsels(engine, docs.size());
    std::vector<std::vector<std::pair<uint64_t, double>>> parts(morsels.count());
    std::vector<uint8_t> below(morsels.count(), 0);
    morsels.run([&](size_t m, size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const double score = ix->evaluate(prepared, docs[i]);
        if (score > 0.0) parts[m].emplace_back(ix->node_ids[docs[i]], score);
        else if (!(score >= 0.0)) below[m] = 1;
      }
    });
    // The other conditions are tested here, on the thread that owns the tests: only the
    // hits above 0 of the groups read are tested, never every member.
    for (const auto& part : parts)
      for (const auto& hit : part)
        if (tests.passes(hit.first)) hits.push_back(hit);
    zero_or_below = zero_or_below || std::find(below.begin(), below.end(), 1) != below.end();
    if (g == 0 || hits.size() < *prefix) continue;
    const auto nth = hits.begin() + static_cast<ptrdiff_t>(*prefix - 1);
    std::nth_element(hits.begin(), nth, hits.end(), better);
    if (search_score_bound(prepared, g - 1) < nth->second) break;
  }
  // The first n and every hit tied with the n-th, best first.
  if (hits.size() > *prefix) {
    const auto nth = hits.begin() + static_cast<ptrdiff_t>(*prefix - 1);
    std::nth_element(hits.begin(), nth, hits.end(), better);
    const double cut = nth->second;
    hits.erase(std::partition(hits.begin(), hits.end(),
                              [&](const auto& h) { return h.second >= cut; }),
               hits.end());
  }
  std::sort(hits.begin(), hits.end(), better);
  // The index holds members only; should one of the chosen be none, the scan answers.
  for (const auto& hit : hits)
    if (!member_of(engine, coll->key, *name, hit.first)) return std::nullopt;
  // Members below 0 (or NaN) rank after the zero scores: the filling below cannot place them.
  if (hits.size() < *prefix && zero_or_below) return std::nullopt;
  order_like_member_list(engine, coll->key, hits, *prefix, true,
                         [&](uint64_t id) { return tests.passes(id); });
  SearchTopAnswer out;
  out.covered = covered;
  out.ids.reserve(hits.size());
  for (const auto& hit : hits) out.ids.push_back(hit.first);
  return out;
}

void run_text_search_step(PipelineRun& run, size_t pos) {
  if (run.begin_starter_like()) run.list = run.engine.all_node_ids();
  const Step& s = run.steps[pos];
  if (const auto* st = std::get_if<step::SearchFilter>(&s))
    run_search_filter(run, *st);
  else if (const auto* st = std::get_if<step::Bm25Filter>(&s))
    run_bm25_filter(run, *st);
  else
    refuse_unsupported_step(s.kind());
}

}  // namespace quvelon
