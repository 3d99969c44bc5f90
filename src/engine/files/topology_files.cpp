// The engine's side of the topology files: loading them into the maps,
// the structures derived after a load, and leaving paged mode before a
// compaction rewrites the files the paged view reads.
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/files/topology_load.h"
#include "storage/edge_order.h"
#include "storage/topology_writer.h"
#include "util/json/value.h"
#include "util/seahash.h"
#include "util/worker_pool.h"

namespace quvelon {

void Engine::load_topology(std::string nodes, std::string adj_fwd, std::string adj_rev,
                           std::string idx, std::string slugs, std::string dict,
                           std::string spatial, std::string edgemeta, std::string collections) {
  TopologyImages images;
  images.files = {std::move(nodes), std::move(adj_fwd),  std::move(adj_rev),
                  std::move(idx),   std::move(slugs),    std::move(dict),
                  std::move(spatial), std::move(edgemeta), std::move(collections)};
  ::quvelon::load_topology(*this, images);
}

void Engine::load_topology_files(const std::filesystem::path& dir) {
  ::quvelon::load_topology_files(*this, dir);
}

void Engine::rebuild_topology() { rebuild_spatial_grid(); }

bool Engine::store_new_nodes(size_t n, const std::function<NodeMap::NewNode(size_t)>& node,
                             std::span<const std::string> collections) {
  if (!node_map_.empty() || !collections_.empty() || !spatial_.empty() || paged_topology_) return false;
  if (!node_map_.insert_all(n, node, scan_parallelism_)) return false;
  ids_maybe_foreign_ = true;  // records loaded from files, as store_node_record notes
  if (n == 0) return true;
  // Slot i holds node i and its tag. Collections are interned on first use,
  // in node order, and each node is listed where the one-by-one stores would
  // list it: after the members of its collection that come before it. Runs
  // of slots are counted side by side, then listed side by side, each from
  // the places the runs before it leave free.
  const size_t tags = collections.size();
  const ScanParallelism& p = scan_parallelism_;
  size_t every = n;
  if (pool_threads(p.threads) > 1 && n >= p.min_ids) {
    every = std::clamp<size_t>(p.min_ids, 1, size_t{1} << 14);
    // Each run keeps a count and a first use per tag.
    constexpr size_t kMaxCells = size_t{1} << 22;
    if (tags != 0 && (n + every - 1) / every > kMaxCells / tags) every = n;
  }
  const size_t runs = (n + every - 1) / every;
  const unsigned threads = runs > 1 ? p.threads : 1;
  auto run_begin = [&](size_t r) { return static_cast<uint32_t>(r * every); };
  auto run_end = [&](size_t r) { return static_cast<uint32_t>(std::min(n, (r + 1) * every)); };
  std::vector<uint32_t> counts(runs * tags, 0);
  std::vector<uint32_t> firsts(runs * tags, 0);
  run_chunks(runs, threads, [&](size_t r) {
    uint32_t* count = counts.data() + r * tags;
    uint32_t* first = firsts.data() + r * tags;
    uint32_t i = run_begin(r);
    node_map_.for_each_mut_in(run_begin(r), run_end(r), [&](NodeSlot& s) {
      if (s.collection < tags && count[s.collection]++ == 0) first[s.collection] = i;
      ++i;
    });
  });
  // Tags in order of first use; the first run that counts one saw it first.
  std::vector<std::pair<uint32_t, uint32_t>> used;  // (first use, tag)
  std::vector<bool> seen(tags, false);
  for (size_t r = 0; r < runs; ++r)
    for (size_t t = 0; t < tags; ++t)
      if (!seen[t] && counts[r * tags + t] != 0) {
        seen[t] = true;
        used.emplace_back(firsts[r * tags + t], static_cast<uint32_t>(t));
      }
  std::sort(used.begin(), used.end());
  std::vector<uint32_t> interned(tags, kNoCollection);
  for (const auto& [at, t] : used) {
    if (collections[t].empty()) continue;
    interned[t] = intern_collection(collections[t]);
    collections_[interned[t]].named = true;
  }
  // Each run's first place in each collection.
  const size_t lists = collections_.size();
  std::vector<uint32_t> starts(runs * lists, 0);
  {
    std::vector<uint64_t> members(lists, 0);
    for (size_t r = 0; r < runs; ++r)
      for (size_t t = 0; t < tags; ++t)
        if (interned[t] != kNoCollection) members[interned[t]] += counts[r * tags + t];
    std::vector<uint32_t> next(lists, 0);
    for (size_t c = 0; c < lists; ++c)
      if (members[c] != 0) next[c] = collections_[c].members.append_places(members[c]);
    for (size_t r = 0; r < runs; ++r) {
      std::copy(next.begin(), next.end(), starts.begin() + static_cast<ptrdiff_t>(r * lists));
      for (size_t t = 0; t < tags; ++t)
        if (interned[t] != kNoCollection) next[interned[t]] += counts[r * tags + t];
    }
  }
  run_chunks(runs, threads, [&](size_t r) {
    uint32_t* next = starts.data() + r * lists;
    node_map_.for_each_mut_in(run_begin(r), run_end(r), [&](NodeSlot& s) {
      const uint32_t t = s.collection;
      s.flags |= NodeSlot::kInSlugIndex;
      s.collection = kNoCollection;
      if (t >= tags || interned[t] == kNoCollection) return;
      s.collection = interned[t];
      s.collection_pos = next[s.collection]++;
      collections_[s.collection].members.place(s.collection_pos) = s.id;
      s.flags |= NodeSlot::kListed;
    });
  });
  return true;
}

void Engine::materialize_paged_view() {
  if (!paged_topology_) return;
  const PagedTopology& topo = *paged_topology_;

  // Every edge as the readers see it now (paged entries first, drops
  // applied), collected before any node moves into the map: the merge rules
  // depend on which nodes the map holds.
  struct Edge {
    uint64_t from, to, type;
    std::string name;
    std::optional<json::Value> attrs;
  };
  absl::flat_hash_map<uint64_t, std::string> paged_names;
  const std::span<const uint64_t> hashes = topo.edge_type_hashes();
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    if (const auto name = topo.edge_type_name(i)) paged_names.try_emplace(hashes[i], *name);
  }
  auto name_of = [&](uint64_t type) -> std::string {
    if (const std::string* n = edge_store_.type_name(type)) return *n;
    if (const auto it = paged_names.find(type); it != paged_names.end()) return it->second;
    return std::string();
  };
  // Sources: every node, and the in-memory lists of ids that are no node
  // (an edge needs no stored end).
  std::vector<uint64_t> sources = all_node_ids();
  const std::vector<uint64_t> node_order = sources;
  {
    // The other sources in ascending id order: their edges land in the in-lists in this
    // order, which must not follow the lists' hash order.
    const absl::flat_hash_set<uint64_t> known(sources.begin(), sources.end());
    std::vector<uint64_t> rest;
    for (const auto& [from, list] : edge_store_.out_lists())
      if (!known.contains(from)) rest.push_back(from);
    std::sort(rest.begin(), rest.end());
    sources.insert(sources.end(), rest.begin(), rest.end());
  }
  std::vector<Edge> edges;
  for (const uint64_t from : sources) {
    const AdjListView list = out_edges(from);
    for (const AdjEntry& e : list) edges.push_back({from, e.neighbour, e.edge_type, name_of(e.edge_type), edge_attributes(e)});
  }
  // The orders the readers give now, which the maps keep once the view is
  // gone: each node's in-edges (the rebuild adds the edges in an order that
  // keeps both lists) and each collection's members (paged-only nodes join
  // the map last and are moved into place).
  std::vector<InListOrder> in_orders;
  {
    std::vector<uint64_t> targets = sources;
    const absl::flat_hash_set<uint64_t> known(sources.begin(), sources.end());
    std::vector<uint64_t> rest;
    for (const auto& [to, list] : edge_store_.in_lists())
      if (!known.contains(to)) rest.push_back(to);
    std::sort(rest.begin(), rest.end());
    targets.insert(targets.end(), rest.begin(), rest.end());
    for (const uint64_t id : targets) {
      const AdjListView list = in_edges(id);
      if (list.size() < 2) continue;
      InListOrder order{id, {}};
      order.sources.reserve(list.size());
      for (const AdjEntry& e : list) order.sources.emplace_back(e.neighbour, e.edge_type);
      in_orders.push_back(std::move(order));
    }
  }
  std::vector<std::pair<std::string, std::vector<uint64_t>>> member_orders;
  {
    absl::flat_hash_set<std::string> names;
    for (const auto& [cid, name] : collection_names()) names.emplace(name);
    for (uint32_t i = 0;; ++i) {
      const auto name = topo.collection_name(i);
      if (!name) break;
      names.emplace(*name);
    }
    for (const std::string& name : names) member_orders.emplace_back(name, collection_node_ids(seahash(name)).ids());
  }

  // Nodes only the view holds, in the node order the files keep.
  const uint64_t count = topo.node_count();
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t r = topo.record_at_place(k);
    const std::optional<uint64_t> id = topo.id_at(r);
    if (!id || paged_tombstones_.contains(*id) || node_map_.find(*id)) continue;
    const auto rec = topo.node_record(r);
    const auto slug = topo.slug_at(r);
    if (!rec || !slug) continue;
    const std::string_view collection = topo.collection_name(rec->collection_index).value_or(std::string_view());
    store_node_record(*id, *slug, collection, topo.spatial_meta(r),
                      PayloadLocation{rec->payload_offset, rec->payload_len}, true);
  }

  // The node map in the order the readers gave (paged records first, then the
  // nodes only memory held), where the overlay's nodes came first: the map is
  // emptied, which starts its slots at 0 again, and filled in that order.
  {
    std::vector<uint64_t> by_slot;
    by_slot.reserve(node_map_.size());
    node_map_.for_each([&](const NodeSlot& s) { by_slot.push_back(s.id); });
    if (by_slot != node_order) {
      struct Held {
        uint64_t id;
        std::string slug, collection;
        std::optional<SpatialMeta> spatial;
        PayloadLocation where;
        bool indexed;
      };
      std::vector<Held> held;
      held.reserve(node_order.size());
      for (const uint64_t id : node_order) {
        const NodeSlot* s = node_map_.find(id);
        if (s == nullptr) continue;
        const NodeData d = view_of(*s);
        held.push_back({id, std::string(d.slug), std::string(d.collection), d.spatial_meta, d.location(),
                        (s->flags & NodeSlot::kInSlugIndex) != 0});
      }
      for (auto it = by_slot.rbegin(); it != by_slot.rend(); ++it) {
        NodeSlot* s = node_map_.find(*it);
        unlist_node(*s);
        node_map_.erase(*it);
      }
      for (const Held& h : held) store_node_record(h.id, h.slug, h.collection, h.spatial, h.where, h.indexed);
    }
  }

  // Each collection in the order the readers gave: storing a node again moves
  // it to the end of its collection and leaves its place in the node map.
  for (const auto& [name, ids] : member_orders) {
    if (collection_node_ids(seahash(name)).ids() == ids) continue;
    for (const uint64_t id : ids) {
      const std::optional<NodeData> d = node_by_id(id);
      if (!d) continue;
      const std::string slug(d->slug), collection(d->collection);
      const bool indexed = slug_index_find(slug).has_value();
      store_node_record(id, slug, collection, d->spatial_meta, d->location(), indexed);
    }
  }

  EdgeStore rebuilt;
  std::vector<size_t> order;
  {
    std::vector<EdgeEnds> ends;
    ends.reserve(edges.size());
    for (const Edge& e : edges) ends.push_back({e.from, e.to, e.type});
    order = edge_insertion_order(ends, in_orders);
  }
  for (const size_t k : order) {
    Edge& e = edges[k];
    if (e.attrs) {
      try {
        rebuilt.insert_edge(e.from, e.to, e.type, e.name, *e.attrs);
        continue;
      } catch (const IoError&) {
        // no slot left for its metadata: kept without it
      }
    }
    rebuilt.add_edge(e.from, e.to, e.type, e.name);
  }
  edge_store_ = std::move(rebuilt);

  paged_topology_.reset();
  paged_tombstones_.clear();
  paged_edge_drops_.clear();
  paged_unlinked_.clear();
  paged_unlinked_records_.clear();
  paged_meta_slots_.clear();
}

}  // namespace quvelon
