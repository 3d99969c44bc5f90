#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "vector/kernels.h"

namespace quvelon {

bool candidate_nearer(const Candidate& a, const Candidate& b) noexcept {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (!an && !bn) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  } else if (an != bn) {
    return bn;  // the number is nearer than the NaN
  }
  return a.node > b.node;
}

bool distance_before(float a, float b) noexcept {
  return !std::isnan(a) && (std::isnan(b) || a < b);
}

namespace {

void sort_by_distance(std::vector<Candidate>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Candidate& a, const Candidate& b) {
    return distance_before(a.distance, b.distance);
  });
}

}  // namespace

HnswGraph HnswGraph::with_m(uint64_t m) {
  HnswGraph g;
  g.m = std::max<uint64_t>(m, 2);
  g.m_max0 = 2 * g.m;
  g.level_mult = 1.0 / std::log(static_cast<double>(g.m));
  return g;
}

uint64_t draw_level(uint64_t node_id, uint64_t node_count, double level_mult) noexcept {
  uint64_t x = (node_id + node_count * 0x5851f42d4c957f2dULL) ^ 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  double u = static_cast<double>((x * 0x2545f4914f6cdd1dULL) >> 11) * 1.1102230246251565e-16;
  double level = -std::log(std::max(u, 1e-15)) * level_mult;
  // Saturate explicitly: converting a double outside the u64 range is undefined.
  if (!(level > 0.0)) return 0;
  if (level >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(level);
}

std::vector<Candidate> search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                    uint64_t level, const HnswNodes& nodes,
                                    const VectorMap& vectors, Metric metric) {
  auto ev = vectors.find(entry);
  if (ev == vectors.end()) return {};
  const float d0 = distance_f32(metric, query, ev->second);
  absl::flat_hash_set<uint64_t> visited;
  visited.insert(entry);
  std::vector<Candidate> candidates{{entry, d0}};
  std::vector<Candidate> results{{entry, d0}};
  constexpr float kInf = std::numeric_limits<float>::infinity();

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    float f = results.empty() ? kInf : results.front().distance;
    // A plain comparison: a NaN distance never ends the loop.
    if (c.distance > f && results.size() >= ef) break;
    auto it = nodes.find(c.node);
    if (it == nodes.end() || it->second.size() <= level) continue;
    for (uint64_t n : it->second[level]) {
      if (!visited.insert(n).second) continue;
      auto nv = vectors.find(n);
      if (nv == vectors.end()) continue;
      const float dn = distance_f32(metric, query, nv->second);
      f = results.empty() ? kInf : results.front().distance;
      if (dn < f || results.size() < ef) {
        candidates.push_back({n, dn});
        std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
        results.push_back({n, dn});
        std::push_heap(results.begin(), results.end(), FurtherFirst{});
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), FurtherFirst{});
          results.pop_back();
        }
      }
    }
  }
  sort_by_distance(results);
  return results;
}

std::vector<uint64_t> select_neighbors_keyed(const std::vector<Candidate>& candidates, uint64_t m,
                                             const VectorMap& vectors, Metric metric) {
  std::vector<uint64_t> kept;
  if (candidates.size() <= m) {
    kept.reserve(candidates.size());
    for (const Candidate& c : candidates) kept.push_back(c.node);
    return kept;
  }
  std::vector<uint64_t> discarded;
  std::vector<const std::vector<float>*> kept_vectors;
  for (const Candidate& c : candidates) {
    if (kept.size() >= m) break;
    auto cv = vectors.find(c.node);
    if (cv == vectors.end()) continue;
    bool closer_to_kept = false;
    for (const std::vector<float>* k : kept_vectors) {
      if (distance_f32(metric, cv->second, *k) < c.distance) {
        closer_to_kept = true;
        break;
      }
    }
    if (closer_to_kept) {
      discarded.push_back(c.node);
    } else {
      kept.push_back(c.node);
      kept_vectors.push_back(&cv->second);
    }
  }
  for (uint64_t d : discarded) {
    if (kept.size() >= m) break;
    kept.push_back(d);
  }
  return kept;
}

void HnswGraph::insert(uint64_t id, std::span<const float> q, const VectorMap& vectors,
                       uint64_t ef_construction, Metric metric) {
  // A graph with a sane `level_mult` (m >= 2) never draws above 49; the bound
  // only keeps a damaged restored graph from asking for 2^64 lists.
  const uint64_t level = std::min<uint64_t>(draw_level(id, nodes.size(), level_mult), 255);
  nodes[id] = HnswLevels(level + 1);
  if (!entry_point) {
    entry_point = {id, level};
    return;
  }
  const auto [ep, top] = *entry_point;
  uint64_t cur = ep;
  for (uint64_t lc = top; lc > level; --lc) {
    auto w = search_layer(q, cur, 1, lc, nodes, vectors, metric);
    if (!w.empty()) cur = w.front().node;
  }
  for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    auto w = search_layer(q, cur, ef_construction, lc, nodes, vectors, metric);
    if (!w.empty()) cur = w.front().node;
    const uint64_t cap = lc == 0 ? m_max0 : m;
    std::vector<uint64_t> selected = select_neighbors_keyed(w, cap, vectors, metric);
    nodes[id][lc] = selected;
    for (uint64_t n : selected) {
      auto it = nodes.find(n);
      if (it == nodes.end() || it->second.size() <= lc) continue;
      std::vector<uint64_t>& list = it->second[lc];
      list.push_back(id);
      if (list.size() <= cap) continue;
      auto nv = vectors.find(n);
      if (nv == vectors.end()) {
        // The owner has no vector to measure from (a node left in a restored
        // graph without its vector): keep the cap by dropping the newest links.
        list.resize(cap);
        continue;
      }
      std::vector<Candidate> cs;
      cs.reserve(list.size());
      for (uint64_t x : list) {
        auto xv = vectors.find(x);
        if (xv != vectors.end()) cs.push_back({x, distance_f32(metric, nv->second, xv->second)});
      }
      sort_by_distance(cs);
      list = select_neighbors_keyed(cs, cap, vectors, metric);
    }
  }
  if (level > top) entry_point = {id, level};
}

void HnswGraph::remove(uint64_t id) {
  auto it = nodes.find(id);
  if (it != nodes.end()) {
    HnswLevels levels = std::move(it->second);
    nodes.erase(it);
    for (const auto& list : levels) {
      for (uint64_t n : list) {
        auto nt = nodes.find(n);
        if (nt == nodes.end()) continue;
        for (auto& l : nt->second) std::erase(l, id);
      }
    }
  }
  if (entry_point && entry_point->first == id) {
    if (nodes.empty()) {
      entry_point.reset();
      return;
    }
    // Among nodes with the most levels, the smallest id, so that the choice
    // does not depend on the map's iteration order.
    uint64_t best = 0;
    size_t best_levels = 0;
    bool any = false;
    for (const auto& [n, lv] : nodes) {
      if (!any || lv.size() > best_levels || (lv.size() == best_levels && n < best)) {
        best = n;
        best_levels = lv.size();
        any = true;
      }
    }
    entry_point = {best, best_levels == 0 ? 0 : best_levels - 1};
  }
}

HnswGraph hnsw_build_keyed(const VectorMap& vectors, Metric metric) {
  HnswGraph g = HnswGraph::with_m(kHnswDefaultM);
  // Inserted in ascending id order, so that the graph (and every search over it) does not
  // depend on the map's iteration order.
  std::vector<uint64_t> ids;
  ids.reserve(vectors.size());
  for (const auto& [id, v] : vectors) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) g.insert(id, vectors.at(id), vectors, kHnswDefaultEfConstruction, metric);
  return g;
}

std::vector<Candidate> hnsw_search(const HnswGraph& graph, const VectorMap& vectors,
                                   std::span<const float> query, uint64_t k, uint64_t ef,
                                   Metric metric) {
  if (!graph.entry_point) return {};
  auto [cur, top] = *graph.entry_point;
  for (uint64_t lc = top; lc >= 1; --lc) {
    auto w = search_layer(query, cur, 1, lc, graph.nodes, vectors, metric);
    if (!w.empty()) cur = w.front().node;
  }
  auto w = search_layer(query, cur, std::max(ef, k), 0, graph.nodes, vectors, metric);
  if (w.size() > k) w.resize(k);
  return w;
}

}  // namespace quvelon
