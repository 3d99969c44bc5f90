#include "engine/files/topology_load.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "engine/engine.h"
#include "util/coding.h"
#include "util/io_error.h"
#include "storage/edge_order.h"
#include "storage/topology_format.h"
#include "storage/topology_view.h"
#include "util/json/value.h"
#include "util/pool_hand_over.h"
#include "util/seahash.h"
#include "util/utf8.h"
#include "util/worker_pool.h"

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_invoke.h"

namespace quvelon {

namespace tf = topology_format;

namespace {

[[noreturn]] void damaged(std::string_view file, uint64_t record, std::string_view what) {
  throw IoError(IoErrorKind::InvalidData, "topology: " + std::string(file) + " is damaged: record " +
                                              std::to_string(record) + " " + std::string(what));
}

}  // namespace

std::optional<uint64_t> load_topology(Engine& engine, const TopologyImages& images) {
  const TopologyView view = open_topology_files(images);
  check_optional_images(images);
  // Records are laid out by id; nodes are stored, and edges added, in the
  // node order the records keep, so that the engine lists them as the one
  // that wrote the files did.
  const std::vector<uint64_t> node_order = topo_node_order(view);
  std::vector<uint64_t> place_of_record;
  if (!node_order.empty()) {
    place_of_record.resize(node_order.size());
    for (uint64_t k = 0; k < node_order.size(); ++k) place_of_record[node_order[k]] = k;
  }
  auto record_at = [&](uint64_t place) { return node_order.empty() ? place : node_order[place]; };
  auto place_of = [&](uint64_t record) { return place_of_record.empty() ? record : place_of_record[record]; };
  const std::string_view spatial = images.bytes(6);
  const std::string_view edgemeta = images.bytes(7);
  // The remote store knows no end; every other store holds the bytes the
  // records point into.
  const bool payload_end_known = engine.payload_store().kind() != PayloadStore::Kind::Remote;
  const uint64_t payload_end = engine.payload_store().end();

  // check_optional_images checked a present spatial.bin's count.
  const uint64_t spatial_count = spatial.empty() ? 0 : load_le<uint64_t>(spatial.data() + 16);
  const bool ascii_slugs = topo_slugs_ascii(view.slugs, view.node_count, engine.scan_parallelism().threads);
  // Node i's slug and id (i < node_count: open_topology_files checked that
  // the offset table holds node_count + 1 entries); throws for a damaged one.
  // The same checks as topo_string_at, read straight from the table: this
  // runs once per node.
  const char* slug_table = view.slugs.data() + 24;
  auto slug_of = [&](uint64_t i) {
    const uint64_t start = load_le<uint64_t>(slug_table + 8 * i);
    const uint64_t end = load_le<uint64_t>(slug_table + 8 * i + 8);
    if (start > end || end > view.slugs.size()) damaged("slugs.bin", i, "is not a slug");
    const std::string_view slug = view.slugs.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    if (!ascii_slugs && !utf8_valid(slug)) damaged("slugs.bin", i, "is not a slug");
    return std::pair<std::string_view, uint64_t>(slug, seahash(slug));
  };
  // Node i as its record says; throws for a damaged one.
  auto store = [&](uint64_t i, std::pair<std::string_view, uint64_t> slug_id) {
    const std::string_view slug = slug_id.first;
    const auto rec = topo_node_record(view, i);
    if (!rec) damaged("nodes.bin", i, "is missing");
    if (payload_end_known && (rec->payload_offset > payload_end || payload_end - rec->payload_offset < rec->payload_len))
      damaged("nodes.bin", i, "points past the end of payloads.bin");
    std::string_view collection;
    if (rec->collection_index != tf::kNone) {
      if (rec->collection_index >= view.collections.size()) damaged("nodes.bin", i, "names no collection");
      collection = view.collections[rec->collection_index];
    }
    std::optional<SpatialMeta> meta;
    if (spatial_count == 0 && !spatial.empty()) {
      if (rec->spatial_index != tf::kNone) damaged("nodes.bin", i, "names no spatial record");
    } else if (!spatial.empty()) {
      meta = topo_spatial_record(spatial, rec->spatial_index);
      if (!meta && rec->spatial_index != tf::kNone) damaged("nodes.bin", i, "names no spatial record");
    } else if (const auto doc = engine.decode_payload(rec->payload_offset, rec->payload_len)) {
      meta = engine.spatial_meta_of(*doc);
    }
    engine.store_node_record(slug_id.second, slug, collection, meta,
                             PayloadLocation{rec->payload_offset, rec->payload_len}, true);
  };
  // Every edge of adj_fwd.bin, checked, in file order.
  struct Loaded {
    uint64_t from, to;
    uint32_t type, meta;
  };
  std::vector<Loaded> loaded;
  std::vector<EdgeEnds> ends;
  // Adding them source by source gives each target its edges in source order;
  // adj_rev.bin holds the order in which they reached it, which any other
  // order of adding keeps when it is needed. A damaged record constrains
  // nothing.
  std::vector<InListOrder> in_lists;
  bool source_order = true;
  // Both adjacency files are read in runs of nodes side by side, each run
  // into lists of its own that are joined in node order; the damaged record
  // reported is the first in file order.
  const ScanParallelism& parallelism = engine.scan_parallelism();
  const uint64_t adjacency_runs =
      parallelism.threads == 1 || view.node_count < parallelism.min_ids
          ? 1
          : std::max<uint64_t>(1, view.node_count / std::clamp<uint64_t>(parallelism.min_ids, 1, uint64_t{1} << 16));
  auto run_bounds = [&](size_t r) {
    const uint64_t per = view.node_count / adjacency_runs;
    return std::pair<uint64_t, uint64_t>(r * per, r + 1 == adjacency_runs ? view.node_count : (r + 1) * per);
  };
  auto read_forward = [&] {
    std::vector<std::vector<Loaded>> run_loaded(adjacency_runs);
    run_chunks(adjacency_runs, parallelism.threads, [&](size_t r) {
      const auto [begin, end] = run_bounds(r);
      std::vector<Loaded>& out = run_loaded[r];
      for (uint64_t k = begin; k < end; ++k) {
        const uint64_t j = record_at(k);
        const auto entries = topo_decode_adjacency(view.adj_fwd, j, view.node_count);
        if (!entries) damaged("adj_fwd.bin", j, "cannot be decoded");
        for (const TopoAdjEntry& e : *entries) {
          if (e.node_index >= view.node_count) damaged("adj_fwd.bin", j, "names no node");
          if (e.type_number >= view.edge_types.size()) damaged("adj_fwd.bin", j, "names no edge type");
          out.push_back({j, e.node_index, e.type_number, e.meta_record});
        }
      }
    });
    size_t total = 0;
    for (const std::vector<Loaded>& run : run_loaded) total += run.size();
    loaded.reserve(total);
    ends.reserve(total);
    for (const std::vector<Loaded>& run : run_loaded)
      for (const Loaded& e : run) {
        loaded.push_back(e);
        ends.push_back({e.from, e.to, e.type});
      }
  };
  auto read_reverse = [&] {
    std::vector<std::vector<InListOrder>> run_lists(adjacency_runs);
    std::vector<char> run_source_order(adjacency_runs, 1);
    run_chunks(adjacency_runs, parallelism.threads, [&](size_t r) {
      const auto [begin, end] = run_bounds(r);
      for (uint64_t t = begin; t < end; ++t) {
        const auto entries = topo_decode_adjacency(view.adj_rev, t, view.node_count);
        if (!entries || entries->size() < 2) continue;
        InListOrder list{t, {}};
        list.sources.reserve(entries->size());
        for (const TopoAdjEntry& e : *entries) {
          if (!list.sources.empty() && e.node_index < view.node_count &&
              place_of(e.node_index) < place_of(list.sources.back().first))
            run_source_order[r] = 0;
          list.sources.emplace_back(e.node_index, e.type_number);
        }
        run_lists[r].push_back(std::move(list));
      }
    });
    for (size_t r = 0; r < adjacency_runs; ++r) {
      if (!run_source_order[r]) source_order = false;
      for (InListOrder& list : run_lists[r]) in_lists.push_back(std::move(list));
    }
  };
  std::optional<uint64_t> payload_reach;
  auto store_nodes = [&] {
    const uint64_t n = view.node_count;
    // The usual load: no spatial summaries (spatial.bin present and empty), an
    // engine that holds nothing yet. Every node is read and checked on the
    // worker pool, then stored in one pass; a node that fails a check, or two
    // that share an id, send the load down the one-by-one road below, which
    // throws for the first damaged node in file order.
    bool stored = false;
    if (spatial_count == 0 && !spatial.empty() && n <= SIZE_MAX / sizeof(uint64_t)) {
      std::vector<uint64_t> ids(static_cast<size_t>(n));
      std::atomic<bool> refused{false};
      std::atomic<uint64_t> reach{0};
      auto check = [&](uint64_t begin, uint64_t end) {
        uint64_t run_reach = 0;
        try {
          for (uint64_t i = begin; i < end && !refused.load(std::memory_order_relaxed); ++i) {
            const auto rec = topo_node_record(view, i);
            if (!rec || rec->spatial_index != tf::kNone ||
                (rec->collection_index != tf::kNone && rec->collection_index >= view.collections.size()) ||
                (payload_end_known && (rec->payload_offset > payload_end ||
                                       payload_end - rec->payload_offset < rec->payload_len))) {
              refused = true;
              return;
            }
            ids[i] = slug_of(i).second;
            // Within the store's end, checked above.
            if (payload_end_known) run_reach = std::max(run_reach, rec->payload_offset + rec->payload_len);
          }
        } catch (const IoError&) {
          refused = true;
        }
        uint64_t seen = reach.load(std::memory_order_relaxed);
        while (seen < run_reach && !reach.compare_exchange_weak(seen, run_reach, std::memory_order_relaxed)) {
        }
      };
      constexpr uint64_t kGrain = 16384;
      if (n >= 2 * kGrain && engine.scan_parallelism().threads != 1) {
        const PoolHandOver hand_over;
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, kGrain),
                          hand_over.task([&](const tbb::blocked_range<uint64_t>& r) { check(r.begin(), r.end()); }));
        hand_over.joined();
      } else {
        check(0, n);
      }
      // Every node passed its checks: its slug and record are read again
      // without them.
      auto node = [&](size_t k) {
        const uint64_t i = record_at(k);
        const auto rec = topo_node_record(view, i);
        const uint64_t start = load_le<uint64_t>(slug_table + 8 * i);
        const uint64_t end = load_le<uint64_t>(slug_table + 8 * i + 8);
        return NodeMap::NewNode{ids[i], view.slugs.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                                rec->payload_offset, rec->payload_len, rec->collection_index};
      };
      stored = !refused && engine.store_new_nodes(static_cast<size_t>(n), node, view.collections);
      if (stored && payload_end_known) payload_reach = reach.load();
    }
    if (!stored) {
      // The node map grows once, and each node's bucket is asked for a few
      // nodes ahead of its insert (the ids are random, so each insert would
      // miss the cache otherwise).
      constexpr uint64_t kAhead = 8;
      std::pair<std::string_view, uint64_t> ahead[kAhead];
      engine.expect_new_nodes(n);
      for (uint64_t k = 0; k < std::min(n, kAhead); ++k) {
        ahead[k] = slug_of(record_at(k));
        engine.prefetch_node(ahead[k].second);
      }
      for (uint64_t k = 0; k < n; ++k) {
        const auto here = ahead[k % kAhead];
        if (k + kAhead < n) {
          ahead[k % kAhead] = slug_of(record_at(k + kAhead));
          engine.prefetch_node(ahead[k % kAhead].second);
        }
        store(record_at(k), here);
      }
      engine.expect_new_nodes(0);
    }
  };
  // Members join their collections in the node order. A collection whose list in
  // collections.bin keeps another order gets it back after the nodes are
  // stored (storing a node again moves it to the end of its collection and
  // leaves its place in the node map); the lists are read beside the stores.
  std::vector<std::vector<uint64_t>> reordered;
  auto read_member_orders = [&] {
    const std::string_view colls = images.bytes(8);
    for (size_t c = 0; !colls.empty() && c < view.collections.size(); ++c) {
      auto members = topo_collection_members(colls, c);
      if (!members) continue;
      const bool in_node_order = std::is_sorted(members->begin(), members->end(), [&](uint64_t a, uint64_t b) {
        return a < view.node_count && b < view.node_count && place_of(a) < place_of(b);
      });
      if (in_node_order) continue;
      reordered.push_back(std::move(*members));
    }
  };
  // The nodes are stored while both adjacency files are read on other
  // threads (those reads touch only the images). A damaged node is reported
  // before a damaged edge list, as one thread would find them.
  if (engine.scan_parallelism().threads == 1) {
    store_nodes();
    read_member_orders();
    read_forward();
    read_reverse();
  } else {
    std::exception_ptr failed[4];
    auto guarded = [&](auto& part, std::exception_ptr& failure) {
      try {
        part();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    const PoolHandOver hand_over;
    tbb::parallel_invoke(hand_over.task([&] { guarded(store_nodes, failed[0]); }),
                         hand_over.task([&] { guarded(read_member_orders, failed[1]); }),
                         hand_over.task([&] { guarded(read_forward, failed[2]); }),
                         hand_over.task([&] { guarded(read_reverse, failed[3]); }));
    hand_over.joined();
    for (const std::exception_ptr& e : failed)
      if (e) std::rethrow_exception(e);
  }
  // Each of these nodes was stored above from the same record, so storing it
  // again finds nothing new to refuse.
  for (const std::vector<uint64_t>& members : reordered)
    for (const uint64_t i : members)
      if (i < view.node_count) store(i, slug_of(i));
  std::vector<size_t> order;
  if (!source_order) {
    order = edge_insertion_order(ends, in_lists);
  } else {
    order.resize(loaded.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  }
  in_lists.clear();
  ends.clear();

  for (const size_t k : order) {
    const Loaded& e = loaded[k];
    const auto from = topo_string_at(view.slugs, view.node_count, e.from, ascii_slugs);
    if (!from) damaged("slugs.bin", e.from, "is not a slug");
    const auto to = topo_string_at(view.slugs, view.node_count, e.to, ascii_slugs);
    if (!to) damaged("slugs.bin", e.to, "is not a slug");
    const std::string& type = view.edge_types[e.type];
    if (!edgemeta.empty() && e.meta != tf::kNone) {
      const auto text = topo_edge_meta(edgemeta, e.meta);
      if (!text || !utf8_valid(*text)) damaged("adj_fwd.bin", e.from, "names no edge metadata");
      try {
        engine.insert_edge(*from, *to, type, *text);
      } catch (const std::exception&) {
        // metadata the store refuses (not JSON): the edge is not loaded
      }
      continue;
    }
    engine.load_edge(*from, *to, type);
  }
  return payload_reach;
}

void load_topology_files(Engine& engine, const std::filesystem::path& dir) {
  const TopologyImages images = read_topology_images(dir);
  load_topology(engine, images);
}

}  // namespace quvelon
