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

// One load of the topology files into an engine, in stages: the nodes are
// stored while both adjacency files and the collection lists are read on
// other threads (those reads touch only the images); then the collections
// whose lists keep another order get it back, and the edges are added.
//
// Records are laid out by id; nodes are stored, and edges added, in the node
// order the records keep, so that the engine lists them as the one that
// wrote the files did.
class TopologyLoad {
 public:
  TopologyLoad(Engine& engine, const TopologyImages& images)
      : engine_(engine),
        images_(images),
        view_(open_topology_files(images)),
        parallelism_(engine.scan_parallelism()) {
    check_optional_images(images);
    node_order_ = topo_node_order(view_);
    if (!node_order_.empty()) {
      place_of_record_.resize(node_order_.size());
      for (uint64_t k = 0; k < node_order_.size(); ++k) place_of_record_[node_order_[k]] = k;
    }
    spatial_ = images.bytes(6);
    edgemeta_ = images.bytes(7);
    // The remote store knows no end; every other store holds the bytes the
    // records point into.
    payload_end_known_ = engine.payload_store().kind() != PayloadStore::Kind::Remote;
    payload_end_ = engine.payload_store().end();
    // check_optional_images checked a present spatial.bin's count.
    spatial_count_ = spatial_.empty() ? 0 : load_le<uint64_t>(spatial_.data() + 16);
    ascii_slugs_ = topo_slugs_ascii(view_.slugs, view_.node_count, parallelism_.threads);
    slug_table_ = view_.slugs.data() + 24;
    // Both adjacency files are read in runs of nodes side by side, each run
    // into lists of its own that are joined in node order; the damaged
    // record reported is the first in file order.
    adjacency_runs_ =
        parallelism_.threads == 1 || view_.node_count < parallelism_.min_ids
            ? 1
            : std::max<uint64_t>(1, view_.node_count / std::clamp<uint64_t>(parallelism_.min_ids, 1, uint64_t{1} << 16));
  }

  std::optional<uint64_t> run() {
    read_in_parallel();
    restore_member_orders();
    add_edges();
    return payload_reach_;
  }

 private:
  // Every edge of adj_fwd.bin, checked, in file order.
  struct Loaded {
    uint64_t from, to;
    uint32_t type, meta;
  };

  uint64_t record_at(uint64_t place) const { return node_order_.empty() ? place : node_order_[place]; }
  uint64_t place_of(uint64_t record) const {
    return place_of_record_.empty() ? record : place_of_record_[record];
  }

  // Node i's slug and id (i < node_count: open_topology_files checked that
  // the offset table holds node_count + 1 entries); throws for a damaged one.
  // The same checks as topo_string_at, read straight from the table: this
  // runs once per node.
  std::pair<std::string_view, uint64_t> slug_of(uint64_t i) const {
    const uint64_t start = load_le<uint64_t>(slug_table_ + 8 * i);
    const uint64_t end = load_le<uint64_t>(slug_table_ + 8 * i + 8);
    if (start > end || end > view_.slugs.size()) damaged("slugs.bin", i, "is not a slug");
    const std::string_view slug = view_.slugs.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    if (!ascii_slugs_ && !utf8_valid(slug)) damaged("slugs.bin", i, "is not a slug");
    return std::pair<std::string_view, uint64_t>(slug, seahash(slug));
  }

  // Node i as its record says; throws for a damaged one.
  void store(uint64_t i, std::pair<std::string_view, uint64_t> slug_id) {
    const std::string_view slug = slug_id.first;
    const auto rec = topo_node_record(view_, i);
    if (!rec) damaged("nodes.bin", i, "is missing");
    if (payload_end_known_ &&
        (rec->payload_offset > payload_end_ || payload_end_ - rec->payload_offset < rec->payload_len))
      damaged("nodes.bin", i, "points past the end of payloads.bin");
    std::string_view collection;
    if (rec->collection_index != tf::kNone) {
      if (rec->collection_index >= view_.collections.size()) damaged("nodes.bin", i, "names no collection");
      collection = view_.collections[rec->collection_index];
    }
    std::optional<SpatialMeta> meta;
    if (spatial_count_ == 0 && !spatial_.empty()) {
      if (rec->spatial_index != tf::kNone) damaged("nodes.bin", i, "names no spatial record");
    } else if (!spatial_.empty()) {
      meta = topo_spatial_record(spatial_, rec->spatial_index);
      if (!meta && rec->spatial_index != tf::kNone) damaged("nodes.bin", i, "names no spatial record");
    } else if (const auto doc = engine_.decode_payload(rec->payload_offset, rec->payload_len)) {
      meta = engine_.spatial_meta_of(*doc);
    }
    engine_.store_node_record(slug_id.second, slug, collection, meta,
                              PayloadLocation{rec->payload_offset, rec->payload_len}, true);
  }

  std::pair<uint64_t, uint64_t> run_bounds(size_t r) const {
    const uint64_t per = view_.node_count / adjacency_runs_;
    return {r * per, r + 1 == adjacency_runs_ ? view_.node_count : (r + 1) * per};
  }

  // The nodes, the member orders and both adjacency files; a damaged node is
  // reported before a damaged edge list, as one thread would find them.
  void read_in_parallel() {
    if (parallelism_.threads == 1) {
      store_nodes();
      read_member_orders();
      read_forward();
      read_reverse();
      return;
    }
    std::exception_ptr failed[4];
    auto guarded = [](auto part, std::exception_ptr& failure) {
      try {
        part();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    const PoolHandOver hand_over;
    tbb::parallel_invoke(hand_over.task([&] { guarded([this] { store_nodes(); }, failed[0]); }),
                         hand_over.task([&] { guarded([this] { read_member_orders(); }, failed[1]); }),
                         hand_over.task([&] { guarded([this] { read_forward(); }, failed[2]); }),
                         hand_over.task([&] { guarded([this] { read_reverse(); }, failed[3]); }));
    hand_over.joined();
    for (const std::exception_ptr& e : failed)
      if (e) std::rethrow_exception(e);
  }

  void read_forward() {
    std::vector<std::vector<Loaded>> run_loaded(adjacency_runs_);
    run_chunks(adjacency_runs_, parallelism_.threads, [&](size_t r) {
      const auto [begin, end] = run_bounds(r);
      std::vector<Loaded>& out = run_loaded[r];
      for (uint64_t k = begin; k < end; ++k) {
        const uint64_t j = record_at(k);
        const auto entries = topo_decode_adjacency(view_.adj_fwd, j, view_.node_count);
        if (!entries) damaged("adj_fwd.bin", j, "cannot be decoded");
        for (const TopoAdjEntry& e : *entries) {
          if (e.node_index >= view_.node_count) damaged("adj_fwd.bin", j, "names no node");
          if (e.type_number >= view_.edge_types.size()) damaged("adj_fwd.bin", j, "names no edge type");
          out.push_back({j, e.node_index, e.type_number, e.meta_record});
        }
      }
    });
    size_t total = 0;
    for (const std::vector<Loaded>& run : run_loaded) total += run.size();
    loaded_.reserve(total);
    ends_.reserve(total);
    for (const std::vector<Loaded>& run : run_loaded)
      for (const Loaded& e : run) {
        loaded_.push_back(e);
        ends_.push_back({e.from, e.to, e.type});
      }
  }

  // Adding the edges source by source gives each target its edges in source
  // order; adj_rev.bin holds the order in which they reached it, which any
  // other order of adding keeps when it is needed. A damaged record
  // constrains nothing.
  void read_reverse() {
    std::vector<std::vector<InListOrder>> run_lists(adjacency_runs_);
    std::vector<char> run_source_order(adjacency_runs_, 1);
    run_chunks(adjacency_runs_, parallelism_.threads, [&](size_t r) {
      const auto [begin, end] = run_bounds(r);
      for (uint64_t t = begin; t < end; ++t) {
        const auto entries = topo_decode_adjacency(view_.adj_rev, t, view_.node_count);
        if (!entries || entries->size() < 2) continue;
        InListOrder list{t, {}};
        list.sources.reserve(entries->size());
        for (const TopoAdjEntry& e : *entries) {
          if (!list.sources.empty() && e.node_index < view_.node_count &&
              place_of(e.node_index) < place_of(list.sources.back().first))
            run_source_order[r] = 0;
          list.sources.emplace_back(e.node_index, e.type_number);
        }
        run_lists[r].push_back(std::move(list));
      }
    });
    for (size_t r = 0; r < adjacency_runs_; ++r) {
      if (!run_source_order[r]) source_order_ = false;
      for (InListOrder& list : run_lists[r]) in_lists_.push_back(std::move(list));
    }
  }

  void store_nodes() {
    if (!store_nodes_in_bulk()) store_nodes_one_by_one();
  }

  // The usual load: no spatial summaries (spatial.bin present and empty), an
  // engine that holds nothing yet. Every node is read and checked on the
  // worker pool, then stored in one pass. False when a node fails a check,
  // or two share an id: the one-by-one road then throws for the first
  // damaged node in file order.
  bool store_nodes_in_bulk() {
    const uint64_t n = view_.node_count;
    if (spatial_count_ != 0 || spatial_.empty() || n > SIZE_MAX / sizeof(uint64_t)) return false;
    std::vector<uint64_t> ids(static_cast<size_t>(n));
    std::atomic<bool> refused{false};
    std::atomic<uint64_t> reach{0};
    auto check = [&](uint64_t begin, uint64_t end) {
      uint64_t run_reach = 0;
      try {
        for (uint64_t i = begin; i < end && !refused.load(std::memory_order_relaxed); ++i) {
          const auto rec = topo_node_record(view_, i);
          if (!rec || rec->spatial_index != tf::kNone ||
              (rec->collection_index != tf::kNone && rec->collection_index >= view_.collections.size()) ||
              (payload_end_known_ && (rec->payload_offset > payload_end_ ||
                                      payload_end_ - rec->payload_offset < rec->payload_len))) {
            refused = true;
            return;
          }
          ids[i] = slug_of(i).second;
          // Within the store's end, checked above.
          if (payload_end_known_) run_reach = std::max(run_reach, rec->payload_offset + rec->payload_len);
        }
      } catch (const IoError&) {
        refused = true;
      }
      uint64_t seen = reach.load(std::memory_order_relaxed);
      while (seen < run_reach && !reach.compare_exchange_weak(seen, run_reach, std::memory_order_relaxed)) {
      }
    };
    constexpr uint64_t kGrain = 16384;
    if (n >= 2 * kGrain && parallelism_.threads != 1) {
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
      const auto rec = topo_node_record(view_, i);
      const uint64_t start = load_le<uint64_t>(slug_table_ + 8 * i);
      const uint64_t end = load_le<uint64_t>(slug_table_ + 8 * i + 8);
      return NodeMap::NewNode{ids[i], view_.slugs.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                              rec->payload_offset, rec->payload_len, rec->collection_index};
    };
    const bool stored = !refused && engine_.store_new_nodes(static_cast<size_t>(n), node, view_.collections);
    if (stored && payload_end_known_) payload_reach_ = reach.load();
    return stored;
  }

  // The node map grows once, and each node's bucket is asked for a few nodes
  // ahead of its insert (the ids are random, so each insert would miss the
  // cache otherwise).
  void store_nodes_one_by_one() {
    const uint64_t n = view_.node_count;
    constexpr uint64_t kAhead = 8;
    std::pair<std::string_view, uint64_t> ahead[kAhead];
    engine_.expect_new_nodes(n);
    for (uint64_t k = 0; k < std::min(n, kAhead); ++k) {
      ahead[k] = slug_of(record_at(k));
      engine_.prefetch_node(ahead[k].second);
    }
    for (uint64_t k = 0; k < n; ++k) {
      const auto here = ahead[k % kAhead];
      if (k + kAhead < n) {
        ahead[k % kAhead] = slug_of(record_at(k + kAhead));
        engine_.prefetch_node(ahead[k % kAhead].second);
      }
      store(record_at(k), here);
    }
    engine_.expect_new_nodes(0);
  }

  // Members join their collections in the node order. A collection whose
  // list in collections.bin keeps another order gets it back after the nodes
  // are stored (storing a node again moves it to the end of its collection
  // and leaves its place in the node map); the lists are read beside the
  // stores.
  void read_member_orders() {
    const std::string_view colls = images_.bytes(8);
    for (size_t c = 0; !colls.empty() && c < view_.collections.size(); ++c) {
      auto members = topo_collection_members(colls, c);
      if (!members) continue;
      const bool in_node_order = std::is_sorted(members->begin(), members->end(), [&](uint64_t a, uint64_t b) {
        return a < view_.node_count && b < view_.node_count && place_of(a) < place_of(b);
      });
      if (in_node_order) continue;
      reordered_.push_back(std::move(*members));
    }
  }

  void restore_member_orders() {
    // Each of these nodes was stored above from the same record, so storing
    // it again finds nothing new to refuse.
    for (const std::vector<uint64_t>& members : reordered_)
      for (const uint64_t i : members)
        if (i < view_.node_count) store(i, slug_of(i));
  }

  void add_edges() {
    std::vector<size_t> order;
    if (!source_order_) {
      order = edge_insertion_order(ends_, in_lists_);
    } else {
      order.resize(loaded_.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    }
    in_lists_.clear();
    ends_.clear();
    for (const size_t k : order) {
      const Loaded& e = loaded_[k];
      const auto from = topo_string_at(view_.slugs, view_.node_count, e.from, ascii_slugs_);
      if (!from) damaged("slugs.bin", e.from, "is not a slug");
      const auto to = topo_string_at(view_.slugs, view_.node_count, e.to, ascii_slugs_);
      if (!to) damaged("slugs.bin", e.to, "is not a slug");
      const std::string& type = view_.edge_types[e.type];
      if (!edgemeta_.empty() && e.meta != tf::kNone) {
        const auto text = topo_edge_meta(edgemeta_, e.meta);
        if (!text || !utf8_valid(*text)) damaged("adj_fwd.bin", e.from, "names no edge metadata");
        try {
          engine_.insert_edge(*from, *to, type, *text);
        } catch (const std::exception&) {
          // metadata the store refuses (not JSON): the edge is not loaded
        }
        continue;
      }
      engine_.load_edge(*from, *to, type);
    }
  }

  Engine& engine_;
  const TopologyImages& images_;
  const TopologyView view_;
  const ScanParallelism& parallelism_;
  std::vector<uint64_t> node_order_;
  std::vector<uint64_t> place_of_record_;
  std::string_view spatial_;
  std::string_view edgemeta_;
  bool payload_end_known_ = false;
  uint64_t payload_end_ = 0;
  uint64_t spatial_count_ = 0;
  bool ascii_slugs_ = false;
  const char* slug_table_ = nullptr;
  uint64_t adjacency_runs_ = 1;
  std::vector<Loaded> loaded_;
  std::vector<EdgeEnds> ends_;
  std::vector<InListOrder> in_lists_;
  bool source_order_ = true;
  std::vector<std::vector<uint64_t>> reordered_;
  // See load_topology.
  std::optional<uint64_t> payload_reach_;
};

}  // namespace

std::optional<uint64_t> load_topology(Engine& engine, const TopologyImages& images) {
  return TopologyLoad(engine, images).run();
}

void load_topology_files(Engine& engine, const std::filesystem::path& dir) {
  const TopologyImages images = read_topology_images(dir);
  load_topology(engine, images);
}

}  // namespace quvelon
