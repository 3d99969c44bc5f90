// The hop walk: partial paths from start ids and a hop list.
#include "match/walk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "engine/store_view.h"
#include "pipeline/morsels.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "match/memory.h"
#include "match/staged_prefetch.h"
#include "storage/edgestore.h"
#include "util/worker_pool.h"

namespace quvelon {
namespace {

// A walk on the calling thread stops between paths when the call is asked to (a walk only
// reads); one path's turn is short, so the point is asked every kPathsPerPoint turns.
constexpr uint32_t kPathsPerPoint = 4096;
struct PathPoints {
  uint32_t left = kPathsPerPoint;
  void tick() {
    if (--left == 0) {
      left = kPathsPerPoint;
      interrupt_point();
    }
  }
};

// A path while it is being walked: the node it has reached and the length of its node
// list (start node included) ride along and are dropped when it is returned.
struct WalkState {
  PartialPath path;
  uint64_t current = 0;
  uint32_t node_count = 1;
};

// Calls use(i) for every i in [0, n) in order, having asked ahead for the lists of
// node(i) that the hop reads, both for an undirected hop (each list's place in the store,
// then its first entries), so that the list lookups of many nodes overlap their cache
// misses.
template <class Node, class Use>
void staged_list_loop(const StoreView& engine, const PatternHop& hop, size_t n, Node&& node,
                      Use&& use) {
  const EdgeStore& store = engine.edge_store();
  staged_prefetch_loop(
      n,
      [&](size_t i) {
        if (hop.undirected || !hop.backward) store.prefetch_out_list(node(i));
        if (hop.undirected || hop.backward) store.prefetch_in_list(node(i));
      },
      [&](size_t i) {
        if (hop.undirected || !hop.backward) store.prefetch_out_entries(node(i));
        if (hop.undirected || hop.backward) store.prefetch_in_entries(node(i));
      },
      use);
}

// Calls fn(const AdjEntry&, bool against) over the hop's directions in order: out then
// in for an undirected hop, in for a backward one, out otherwise; `against` marks the
// in-edges, walked against their stored direction.
template <class Fn>
void for_each_hop_entry(const StoreView& engine, const PatternHop& hop, uint64_t id, Fn&& fn) {
  if (hop.undirected || !hop.backward) {
    const AdjListView out = engine.out_edges(id);
    for (const AdjEntry& e : out) fn(e, false);
  }
  if (hop.undirected || hop.backward) {
    const AdjListView in = engine.in_edges(id);
    for (const AdjEntry& e : in) fn(e, true);
  }
}

StepEdge step_edge(const AdjEntry& e, bool against) {
  return StepEdge{e.edge_type, e.slot, against, true};
}

std::optional<WalkState> start_path(const StoreView& engine, bool with_slugs, uint64_t id) {
  const std::optional<NodeData> node = engine.node_by_id(id);
  if (!node || walks_skip(engine.undecodable_nodes(), id)) return std::nullopt;
  WalkState s;
  s.path.start_id = id;
  s.current = id;
  if (with_slugs) s.path.slugs.emplace_back(node->slug);
  return s;
}

// The walk keeps no visited set, so the number of walks can grow exponentially with the
// depth of a repeated hop or the number of hops. The budget is charged an estimate of the
// bytes each walk held at one time occupies and ends the query with an orderly error
// before the host process runs out of memory.
//
// The walks of one query's morsels share one guard instead: the bytes all of them hold,
// which stops every morsel (SharedBudgetFull) once it passes the limit or one morsel has
// stopped. A stop there is no answer: the caller walks again on one thread, whose budget
// decides.
struct SharedBudgetFull {};

struct SharedBudget {
  std::atomic<size_t> held{0};
  std::atomic<bool> stopped{false};
};

class WalkBudget {
 public:
  explicit WalkBudget(size_t limit, SharedBudget* shared = nullptr)
      : limit_(limit), shared_(shared) {}

  void charge(size_t bytes) {
    held_ += bytes;
    if (shared_ != nullptr) {
      if (shared_->held.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_ ||
          shared_->stopped.load(std::memory_order_relaxed)) {
        shared_->stopped.store(true, std::memory_order_relaxed);
        throw SharedBudgetFull{};
      }
    } else if (held_ > limit_) {
      fail();
    }
  }
  void release(size_t bytes) {
    const size_t freed = bytes > held_ ? held_ : bytes;
    held_ -= freed;
    if (shared_ != nullptr) shared_->held.fetch_sub(freed, std::memory_order_relaxed);
  }
  size_t held() const { return held_; }
  size_t limit() const { return limit_; }
  bool shared() const { return shared_ != nullptr; }
  // The bytes that may still be charged before the walk fails.
  size_t room() const { return held_ < limit_ ? limit_ - held_ : 0; }
  // Back to an earlier reading once the structures charged since then are freed.
  void reset(size_t held) { held_ = held; }
  // Takes over `bytes` charged elsewhere (to the shared count) without charging them.
  void adopt(size_t bytes) { held_ += bytes; }

  // What a walk state really holds: its blocks by capacity (match/memory.h), and its
  // object twice over, since the list it sits in grows by doubling.
  static size_t cost(const WalkState& w) {
    return 2 * sizeof(WalkState) + path_bytes(w.path) - sizeof(PartialPath);
  }
  static size_t cost(const std::vector<WalkState>& paths) {
    size_t total = 0;
    for (const WalkState& w : paths) total += cost(w);
    return total;
  }

 private:
  [[noreturn]] void fail() const { fail_walk_budget(limit_); }

  size_t limit_;
  SharedBudget* shared_;
  size_t held_ = 0;
};

// The concatenation of parts made side by side, in part order.
template <class T>
std::vector<T> join_parts(std::vector<std::vector<T>>& parts) {
  size_t total = 0;
  for (const std::vector<T>& part : parts) total += part.size();
  std::vector<T> joined;
  joined.reserve(total);
  for (std::vector<T>& part : parts) {
    for (T& x : part) joined.push_back(std::move(x));
    part = std::vector<T>();
  }
  return joined;
}

// A hop that names a collection binds only nodes of that collection; a repeated hop tests
// its end node, not the nodes it passes on the way.
bool in_hop_collection(const PatternHop& hop, const NodeData& node) {
  return !hop.target_collection || node.collection == *hop.target_collection;
}

// A copy of `w` whose lists have room for one more hop of `steps` nodes, so that extending
// it fills the blocks it copied into instead of doubling them.
WalkState copy_for_extension(const WalkState& w, size_t steps, bool with_slugs, bool record_slots,
                             bool record_steps) {
  WalkState s;
  s.current = w.current;
  s.node_count = w.node_count;
  s.path.start_id = w.path.start_id;
  auto copy = [](auto& dst, const auto& src, size_t more) {
    if (src.empty() && more == 0) return;
    dst.reserve(src.size() + more);
    dst.assign(src.begin(), src.end());
  };
  copy(s.path.node_ids, w.path.node_ids, 1);
  copy(s.path.end_positions, w.path.end_positions, 1);
  copy(s.path.slugs, w.path.slugs, with_slugs ? steps : 0);
  copy(s.path.hop_edges, w.path.hop_edges, record_slots ? 1 : 0);
  copy(s.path.step_edges, w.path.step_edges, record_steps ? steps : 0);
  return s;
}

// Extends every path one step over the hop. Without a limit and with `split`, a long
// path list is extended in morsels joined in list order: a step keeps the order of the
// paths it extends, so the list is one thread's list.
std::vector<WalkState> single_step(const StoreView& engine, std::vector<WalkState>& paths,
                                   const PatternHop& hop, std::optional<uint64_t> limit,
                                   bool with_slugs, bool record_slots, bool record_steps,
                                   WalkBudget& budget, bool split = false) {
  // Calls emit(WalkState&&) for each extension of `w`, in adjacency order; stops when
  // emit returns false.
  const auto& bad = engine.undecodable_nodes();
  auto extend = [&](const WalkState& w, auto&& emit) {
    bool more = true;
    for_each_hop_entry(engine, hop, w.current, [&](const AdjEntry& e, bool against) {
      if (!more) return;
      if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) return;
      const std::optional<NodeData> node = engine.node_by_id(e.neighbour);
      if (!node || !in_hop_collection(hop, *node) || walks_skip(bad, e.neighbour)) return;
      WalkState s = copy_for_extension(w, 1, with_slugs, record_slots, record_steps);
      s.path.node_ids.push_back(e.neighbour);
      if (with_slugs) s.path.slugs.emplace_back(node->slug);
      s.path.end_positions.push_back(w.node_count);
      if (record_slots) s.path.hop_edges.push_back(step_edge(e, against));
      if (record_steps) s.path.step_edges.push_back(step_edge(e, against));
      s.current = e.neighbour;
      s.node_count = w.node_count + 1;
      more = emit(std::move(s));
    });
    return more;
  };
  const Morsels morsels(engine, split && !limit ? paths.size() : 0);
  if (morsels.parallel()) {
    std::vector<std::vector<WalkState>> parts(morsels.count());
    MorselCharges charges(budget.limit(), budget.room());
    morsels.run([&](size_t m, size_t b, size_t e) {
      MorselCharges::Local local(charges);
      PathPoints points;
      for (size_t i = b; i < e; ++i) {
        points.tick();
        extend(paths[i], [&](WalkState&& s) {
          local.charge(WalkBudget::cost(s));
          parts[m].push_back(std::move(s));
          return true;
        });
      }
      local.flush();
    });
    budget.adopt(charges.total());
    return join_parts(parts);
  }
  std::vector<WalkState> next;
  PathPoints points;
  for (WalkState& w : paths) {
    points.tick();
    const bool more = extend(w, [&](WalkState&& s) {
      budget.charge(WalkBudget::cost(s));
      next.push_back(std::move(s));
      return !(limit && next.size() >= *limit);
    });
    if (!more) break;
  }
  return next;
}

struct LevelEntry {
  size_t origin = 0;
  uint64_t current = 0;
  uint64_t previous = 0;
  std::vector<uint64_t> steps;  // with keep_steps: the nodes passed, end node last
  std::vector<StepEdge> edges;  // with record_steps: the edge of each step
};

size_t level_cost(const LevelEntry& le) {
  return 2 * sizeof(LevelEntry) + vector_heap_bytes(le.steps) + vector_heap_bytes(le.edges);
}

// Extends every path over a repeated hop, level by level; the result is ordered by depth,
// then by origin path and adjacency order.
//
// With `split`, a long level is extended in morsels of its entries and the parts joined
// in level order, which is the order one thread makes the next level in; the kept
// entries are copied and the result turned into paths in morsels too. Levels stay in
// step, so a limit stops after the same level as on one thread, and each part of the work
// charges the budget through MorselCharges, so the walk fails exactly where one thread's
// would.
std::vector<WalkState> repeated_hop(const StoreView& engine, const std::vector<WalkState>& paths,
                                    const PatternHop& hop, std::optional<uint64_t> limit,
                                    bool keep_steps, bool with_slugs, bool record_slots,
                                    bool record_steps, WalkBudget& budget, bool split) {
  std::vector<LevelEntry> level;
  level.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    level.push_back(LevelEntry{i, paths[i].current, paths[i].current, {}, {}});
  const size_t base = budget.held();
  size_t level_bytes = level.size() * sizeof(LevelEntry);
  budget.charge(level_bytes);
  auto morsels_of = [&](size_t n) { return Morsels(engine, split ? n : 0); };

  // Calls emit(LevelEntry&&) for each step from `le`, in adjacency order.
  const auto& bad = engine.undecodable_nodes();
  auto extend = [&](const LevelEntry& le, auto&& emit) {
    for_each_hop_entry(engine, hop, le.current, [&](const AdjEntry& e, bool against) {
      if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) return;
      if (hop.undirected && e.neighbour == le.previous) return;
      if (!engine.node_collection(e.neighbour) || walks_skip(bad, e.neighbour)) return;
      LevelEntry n{le.origin, e.neighbour, le.current, {}, {}};
      if (keep_steps) {
        n.steps.reserve(le.steps.size() + 1);
        n.steps = le.steps;
        n.steps.push_back(e.neighbour);
      }
      if (record_steps) {
        n.edges.reserve(le.edges.size() + 1);
        n.edges = le.edges;
        n.edges.push_back(step_edge(e, against));
      }
      emit(std::move(n));
    });
  };
  // A hop that names a collection keeps only the walks that end in one of its nodes.
  auto ends_in_collection = [&](const LevelEntry& le) {
    const std::optional<NodeData> node = engine.node_by_id(le.current);
    return node && in_hop_collection(hop, *node);
  };

  std::vector<LevelEntry> result;
  for (uint32_t depth = 1; depth <= hop.max_hops; ++depth) {
    const bool keeps = depth >= hop.min_hops;
    const bool tests = keeps && hop.target_collection.has_value();
    std::vector<LevelEntry> next;
    std::vector<uint8_t> kept;  // when `tests`: per entry of `next`, whether it is kept
    size_t next_bytes = 0;
    const Morsels morsels = morsels_of(level.size());
    if (!morsels.parallel()) {
      PathPoints points;
      for (const LevelEntry& le : level) {
        points.tick();
        extend(le, [&](LevelEntry&& n) {
          const size_t bytes = level_cost(n);
          budget.charge(bytes);
          next_bytes += bytes;
          next.push_back(std::move(n));
        });
      }
      if (tests) {
        kept.resize(next.size());
        for (size_t i = 0; i < next.size(); ++i) kept[i] = ends_in_collection(next[i]) ? 1 : 0;
      }
    } else {
      std::vector<std::vector<LevelEntry>> parts(morsels.count());
      std::vector<std::vector<uint8_t>> kept_parts(morsels.count());
      MorselCharges charges(budget.limit(), budget.room());
      morsels.run([&](size_t m, size_t b, size_t e) {
        MorselCharges::Local local(charges);
        PathPoints points;
        for (size_t i = b; i < e; ++i) {
          points.tick();
          extend(level[i], [&](LevelEntry&& n) {
            local.charge(level_cost(n));
            parts[m].push_back(std::move(n));
          });
        }
        local.flush();
        if (tests)
          for (const LevelEntry& le : parts[m]) kept_parts[m].push_back(ends_in_collection(le) ? 1 : 0);
      });
      next_bytes = charges.total();
      budget.adopt(next_bytes);
      next = join_parts(parts);
      if (tests) kept = join_parts(kept_parts);
    }
    if (keeps) {
      // The kept copies are held as long as the level entries they came from.
      budget.charge(next_bytes);
      std::vector<size_t> take;
      for (size_t i = 0; i < next.size(); ++i)
        if (!tests || kept[i]) take.push_back(i);
      if (limit && result.size() + take.size() > *limit) take.resize(*limit - result.size());
      const size_t at = result.size();
      result.resize(at + take.size());
      morsels_of(take.size()).run([&](size_t, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) result[at + i] = next[take[i]];
      });
      if (limit && result.size() >= *limit) break;
    }
    if (next.empty()) break;
    budget.release(level_bytes);
    level = std::move(next);
    level_bytes = next_bytes;
  }
  level.clear();
  level.shrink_to_fit();
  // Only `result` remains of the level entries until it is turned into paths.
  budget.reset(base);
  size_t result_bytes = 0;
  for (const LevelEntry& le : result) result_bytes += level_cost(le);
  budget.charge(result_bytes);

  auto make_path = [&](const LevelEntry& le) {
    const uint32_t steps = keep_steps ? static_cast<uint32_t>(le.steps.size()) : 1;
    WalkState s = copy_for_extension(paths[le.origin], steps, with_slugs, record_slots, record_steps);
    s.path.node_ids.push_back(le.current);
    if (with_slugs) {
      auto add_slug = [&](uint64_t id) {
        const std::optional<NodeData> node = engine.node_by_id(id);
        s.path.slugs.emplace_back(node ? node->slug : std::string_view());
      };
      if (keep_steps) {
        for (const uint64_t id : le.steps) add_slug(id);
      } else {
        add_slug(le.current);
      }
    }
    s.path.end_positions.push_back(s.node_count + steps - 1);
    if (record_slots) s.path.hop_edges.push_back(StepEdge{});
    if (record_steps) s.path.step_edges.insert(s.path.step_edges.end(), le.edges.begin(), le.edges.end());
    s.current = le.current;
    s.node_count += steps;
    return s;
  };
  std::vector<WalkState> out;
  const Morsels morsels = morsels_of(result.size());
  if (!morsels.parallel()) {
    out.reserve(result.size());
    PathPoints points;
    for (const LevelEntry& le : result) {
      points.tick();
      WalkState s = make_path(le);
      budget.charge(WalkBudget::cost(s));
      out.push_back(std::move(s));
    }
  } else {
    out.resize(result.size());
    MorselCharges charges(budget.limit(), budget.room());
    morsels.run([&](size_t, size_t b, size_t e) {
      MorselCharges::Local local(charges);
      PathPoints points;
      for (size_t i = b; i < e; ++i) {
        points.tick();
        out[i] = make_path(result[i]);
        local.charge(WalkBudget::cost(out[i]));
      }
      local.flush();
    });
    budget.adopt(charges.total());
  }
  budget.release(result_bytes);
  return out;
}

// The walk of hops that are all single steps from a long list of starts, in morsels of
// the list: each morsel walks its own starts, and the parts are joined in morsel order,
// which is the order of one thread (a single step keeps the order of the paths it
// extends). The one thread's budget is then applied to the bytes it would have held: the
// starts charged at `starts_cost`, and during hop h the paths before and after it (its
// error, when they pass `limit`). Nothing when the morsels together held more than
// `limit` at one time (the caller walks on one thread).
std::optional<std::vector<WalkState>> single_steps_in_morsels(
    const StoreView& engine, const std::vector<WalkState>& starts, size_t starts_cost,
    const std::vector<PatternHop>& hops, const Morsels& morsels, bool with_slugs,
    bool record_slots, bool record_steps, size_t limit) {
  struct Part {
    std::vector<WalkState> paths;
    std::vector<size_t> before;  // per hop, the bytes of the paths it extended
    std::vector<size_t> after;   // per hop, the bytes of the paths it made
  };
  std::vector<Part> parts(morsels.count());
  SharedBudget shared;
  shared.held.store(starts_cost, std::memory_order_relaxed);
  morsels.run([&](size_t m, size_t b, size_t e) {
    Part& part = parts[m];
    part.before.assign(hops.size(), 0);
    part.after.assign(hops.size(), 0);
    try {
      WalkBudget budget(limit, &shared);
      size_t held = 0;
      for (size_t i = b; i < e; ++i) held += WalkBudget::cost(starts[i]);
      std::vector<WalkState> paths(starts.begin() + static_cast<ptrdiff_t>(b),
                                   starts.begin() + static_cast<ptrdiff_t>(e));
      // The starts are already in the shared count; this budget releases them.
      budget.adopt(held);
      for (size_t h = 0; h < hops.size() && !paths.empty(); ++h) {
        std::vector<WalkState> next = single_step(engine, paths, hops[h], std::nullopt,
                                                  with_slugs, record_slots, record_steps, budget);
        part.before[h] = held;
        held = WalkBudget::cost(next);
        part.after[h] = held;
        paths = std::move(next);
        budget.release(part.before[h]);
      }
      part.paths = std::move(paths);
    } catch (const SharedBudgetFull&) {
      part.paths.clear();
    }
  });
  if (shared.stopped.load(std::memory_order_relaxed)) return std::nullopt;
  for (size_t h = 0; h < hops.size(); ++h) {
    size_t held = 0;
    for (const Part& part : parts) held += part.before[h] + part.after[h];
    if (held > limit) fail_walk_budget(limit);
  }
  size_t total = 0;
  for (const Part& part : parts) total += part.paths.size();
  std::vector<WalkState> joined;
  joined.reserve(total);
  for (Part& part : parts)
    for (WalkState& w : part.paths) joined.push_back(std::move(w));
  return joined;
}

}  // namespace

void fail_walk_budget(size_t budget) {
  throw EngineError::invalid_value("graph pattern walk exceeds " + std::to_string(budget >> 20) +
                                   " MiB of paths; narrow the hops' depth ranges or edge types");
}

std::vector<PartialPath> walk_hops(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                   const std::vector<PatternHop>& hops,
                                   std::optional<uint64_t> limit, bool keep_steps,
                                   bool with_slugs, size_t memory_budget) {
  if (start_ids.empty() || hops.empty()) return {};
  WalkBudget budget(memory_budget);
  bool record_slots = false;
  for (const PatternHop& h : hops)
    if (h.edge_var && h.max_hops == 1) record_slots = true;
  // Path objects read the edge of every step: they are built from walks that keep their
  // steps and slugs.
  const bool record_steps = keep_steps && with_slugs;

  std::vector<WalkState> paths;
  paths.reserve(start_ids.size());
  for (const uint64_t id : start_ids) {
    if (std::optional<WalkState> s = start_path(engine, with_slugs, id)) paths.push_back(std::move(*s));
  }
  size_t held = WalkBudget::cost(paths);
  budget.charge(held);
  bool walked = false;
  const bool single_steps = std::all_of(hops.begin(), hops.end(),
                                        [](const PatternHop& h) { return h.max_hops == 1; });
  if (single_steps && !limit) {
    const Morsels morsels(engine, paths.size());
    if (morsels.parallel()) {
      if (std::optional<std::vector<WalkState>> joined =
              single_steps_in_morsels(engine, paths, held, hops, morsels, with_slugs,
                                      record_slots, record_steps, memory_budget)) {
        paths = std::move(*joined);
        held = WalkBudget::cost(paths);
        budget.reset(held);
        walked = true;
      }
    }
  }
  for (size_t h = 0; h < hops.size() && !walked; ++h) {
    if (paths.empty()) break;
    const PatternHop& hop = hops[h];
    // The limit counts whole walks: a partial path cut after an earlier hop might have
    // been the one that completes, so only the last hop stops early.
    const std::optional<uint64_t> hop_limit = h + 1 == hops.size() ? limit : std::nullopt;
    paths = hop.max_hops == 1
                ? single_step(engine, paths, hop, hop_limit, with_slugs, record_slots, record_steps,
                              budget, /*split=*/true)
                : repeated_hop(engine, paths, hop, hop_limit, keep_steps, with_slugs, record_slots,
                               record_steps, budget, /*split=*/true);
    // The previous hop's paths are gone; the new ones were charged as they were made.
    budget.release(held);
    held = WalkBudget::cost(paths);
  }
  // The returned list's block is held beside the last paths until they are moved into it.
  budget.charge(paths.size() * sizeof(PartialPath));
  std::vector<PartialPath> out;
  out.reserve(paths.size());
  for (WalkState& w : paths) {
    if (w.path.node_ids.size() == hops.size()) out.push_back(std::move(w.path));
  }
  return out;
}

// ---- counting ---------------------------------------------------------------------------

void add_walk_count(uint64_t& total, uint64_t n) {
  if (__builtin_add_overflow(total, n, &total))
    throw EngineError::invalid_value(
        "graph pattern has more than 18446744073709551615 walks; narrow the hops' depth "
        "ranges or edge types");
}

namespace {

// Node -> walks ending there, each node once, in the order the walk first meets it.
using CountList = std::vector<std::pair<uint64_t, uint64_t>>;

// A count list being built from one walk's lists, with an index of its nodes.
class LocalCounts {
 public:
  void add(uint64_t node, uint64_t n) {
    const auto [it, fresh] = index_.try_emplace(node, list_.size());
    if (fresh) list_.emplace_back(node, n);
    else add_walk_count(list_[it->second].second, n);
  }
  CountList take() && { return std::move(list_); }

 private:
  absl::flat_hash_map<uint64_t, size_t> index_;
  CountList list_;
};

// A count list that lists are merged into, in order: a node enters where it is first met
// (list by list, each list in its order) and its counts add up. The index of its nodes is
// split by node into shards, so that a long merge runs on the worker pool one shard per
// task, and the merged list is the one a merge on one thread makes: the same nodes in the
// same order with the same sums, and an overflowing sum (counts only grow) overflows on
// both or neither.
class CountTable {
 public:
  using Piece = std::span<const std::pair<uint64_t, uint64_t>>;

  explicit CountTable(const StoreView& engine) : engine_(engine) {}

  CountList take() && { return std::move(list_); }

  void merge(const std::vector<std::span<const std::pair<uint64_t, uint64_t>>>& lists) {
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    if (!Morsels(engine_, total).parallel()) {
      for (const auto& l : lists)
        for (const auto& [node, n] : l) {
          const auto [it, fresh] = index_[shard(node)].try_emplace(node, list_.size());
          if (fresh) list_.emplace_back(node, n);
          else add_walk_count(list_[it->second].second, n);
        }
      return;
    }
    merge_in_shards(lists);
  }

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kPiece = size_t{1} << 16;
  static size_t shard(uint64_t node) { return (node * 0x9E3779B97F4A7C15ull) >> 58; }

  void merge_in_shards(const std::vector<Piece>& lists) {
    // The lists cut into pieces, in order: the unit of the passes over the entries.
    std::vector<Piece> pieces;
    for (const Piece& l : lists)
      for (size_t at = 0; at < l.size(); at += kPiece) pieces.push_back(l.subspan(at, std::min(kPiece, l.size() - at)));
    const unsigned threads = engine_.scan_parallelism().threads;
    // Each piece's positions grouped by shard, in order within each shard.
    struct Sorted {
      std::vector<uint32_t> cut;  // kShards + 1 offsets into `order`
      std::vector<uint32_t> order;
      std::vector<uint8_t> first;  // whether the entry is its node's first meeting
      std::vector<uint32_t> rank;  // for a first meeting, its place among the piece's firsts
      size_t firsts = 0;
    };
    std::vector<Sorted> sorted(pieces.size());
    run_chunks(pieces.size(), threads, [&](size_t p) {
      Sorted& s = sorted[p];
      s.cut.assign(kShards + 1, 0);
      for (const auto& e : pieces[p]) ++s.cut[shard(e.first) + 1];
      for (size_t k = 0; k < kShards; ++k) s.cut[k + 1] += s.cut[k];
      std::vector<uint32_t> fill(s.cut.begin(), s.cut.end() - 1);
      s.order.resize(pieces[p].size());
      for (size_t i = 0; i < pieces[p].size(); ++i) s.order[fill[shard(pieces[p][i].first)]++] = static_cast<uint32_t>(i);
      s.first.assign(pieces[p].size(), 0);
    });
    // Per shard, the nodes new to the list: where they are first met and their sums.
    struct Newcomer {
      uint32_t piece;
      uint32_t pos;
      uint64_t sum;
    };
    constexpr size_t kPending = size_t{1} << 63;
    std::vector<std::vector<Newcomer>> newcomers(kShards);
    run_chunks(kShards, threads, [&](size_t k) {
      auto& index = index_[k];
      std::vector<Newcomer>& fresh = newcomers[k];
      for (size_t p = 0; p < pieces.size(); ++p) {
        Sorted& s = sorted[p];
        for (uint32_t o = s.cut[k]; o < s.cut[k + 1]; ++o) {
          const uint32_t pos = s.order[o];
          const auto& [node, n] = pieces[p][pos];
          const auto [it, added] = index.try_emplace(node, kPending | fresh.size());
          if (added) {
            fresh.push_back(Newcomer{static_cast<uint32_t>(p), pos, n});
            s.first[pos] = 1;
          } else if (it->second & kPending) {
            add_walk_count(fresh[it->second & ~kPending].sum, n);
          } else {
            add_walk_count(list_[it->second].second, n);
          }
        }
      }
    });
    // The new nodes take their places in order of first meeting.
    run_chunks(pieces.size(), threads, [&](size_t p) {
      Sorted& s = sorted[p];
      s.rank.resize(s.first.size());
      uint32_t r = 0;
      for (size_t i = 0; i < s.first.size(); ++i)
        if (s.first[i]) s.rank[i] = r++;
      s.firsts = r;
    });
    std::vector<size_t> start(pieces.size());
    size_t at = list_.size();
    for (size_t p = 0; p < pieces.size(); ++p) {
      start[p] = at;
      at += sorted[p].firsts;
    }
    list_.resize(at);
    run_chunks(kShards, threads, [&](size_t k) {
      auto& index = index_[k];
      for (const Newcomer& c : newcomers[k]) {
        const uint64_t node = pieces[c.piece][c.pos].first;
        const size_t place = start[c.piece] + sorted[c.piece].rank[c.pos];
        list_[place] = {node, c.sum};
        index[node] = place;
      }
    });
  }

  const StoreView& engine_;
  CountList list_;
  std::array<absl::flat_hash_map<uint64_t, size_t>, kShards> index_;
};

// The walks reaching each node one step of `hop` beyond the entries of `current`, in the
// order the entries, then their lists, first reach each node. A long list is split into
// morsels whose counts are merged in morsel order: a node enters the merged list where
// its first morsel met it first, which is where one thread meets it first.
CountList count_one_step(const StoreView& engine, const CountList& current, const PatternHop& hop) {
  const NeighbourTest any_node;
  const auto& bad = engine.undecodable_nodes();
  const std::pair<uint64_t, uint64_t>* entries = current.data();
  auto expand = [&](size_t first, size_t stop, LocalCounts& next) {
    staged_list_loop(
        engine, hop, stop - first, [&](size_t i) { return entries[first + i].first; },
        [&](size_t i) {
          const auto& [node, count] = entries[first + i];
          const AdjListView list = hop.backward ? engine.in_edges(node) : engine.out_edges(node);
          for (const AdjEntry& e : list) {
            if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
            if (!engine.neighbour_passes(e, any_node) || walks_skip(bad, e.neighbour)) continue;
            next.add(e.neighbour, count);
          }
        });
  };
  const Morsels morsels(engine, current.size());
  if (!morsels.parallel()) {
    LocalCounts next;
    expand(0, current.size(), next);
    return std::move(next).take();
  }
  std::vector<CountList> parts(morsels.count());
  morsels.run([&](size_t m, size_t b, size_t e) {
    LocalCounts next;
    expand(b, e, next);
    parts[m] = std::move(next).take();
  });
  CountTable merged(engine);
  merged.merge(std::vector<CountTable::Piece>(parts.begin(), parts.end()));
  return std::move(merged).take();
}

// The entries of `list` that end in the hop's collection, in order.
CountList in_collection(const StoreView& engine, const CountList& list, const PatternHop& hop) {
  std::vector<uint8_t> keep(list.size(), 0);
  const auto& bad = engine.undecodable_nodes();
  Morsels(engine, list.size()).run([&](size_t, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const std::optional<std::string_view> c = engine.node_collection(list[i].first);
      keep[i] = c && *c == *hop.target_collection && !walks_skip(bad, list[i].first) ? 1 : 0;
    }
  });
  CountList out;
  for (size_t i = 0; i < list.size(); ++i)
    if (keep[i]) out.push_back(list[i]);
  return out;
}

// Each stored start once, in first-seen order, with one walk to it.
CountList stored_starts_once(const StoreView& engine, const std::vector<uint64_t>& start_ids) {
  std::vector<uint64_t> starts;
  starts.reserve(start_ids.size());
  absl::flat_hash_set<uint64_t> seen;
  for (const uint64_t id : start_ids)
    if (seen.insert(id).second) starts.push_back(id);
  retain_ids_in_morsels(engine, starts, [&] {
    return [&](uint64_t id) {
      return engine.node_collection(id).has_value() && !walks_skip(engine.undecodable_nodes(), id);
    };
  });
  CountList out;
  out.reserve(starts.size());
  for (const uint64_t id : starts) out.emplace_back(id, 1);
  return out;
}

// count_paths_by_end as a count list.
CountList count_ends(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                     const std::vector<PatternHop>& hops) {
  if (start_ids.empty() || hops.empty()) return {};
  CountList frontier = stored_starts_once(engine, start_ids);
  for (const PatternHop& hop : hops) {
    CountTable acc(engine);
    CountList current = std::move(frontier);
    for (uint32_t depth = 1; depth <= hop.max_hops; ++depth) {
      CountList next = count_one_step(engine, current, hop);
      if (depth >= hop.min_hops) {
        if (hop.target_collection) {
          const CountList kept = in_collection(engine, next, hop);
          acc.merge({CountTable::Piece(kept)});
        } else {
          acc.merge({CountTable::Piece(next)});
        }
      }
      if (next.empty()) break;
      current = std::move(next);
    }
    frontier = std::move(acc).take();
  }
  return frontier;
}

}  // namespace

NodeCountMap count_paths_by_end(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                const std::vector<PatternHop>& hops) {
  NodeCountMap out;
  for (const auto& [node, n] : count_ends(engine, start_ids, hops)) out.try_emplace(node, n);
  return out;
}

void add_step_walks(const StoreView& engine, uint64_t node, uint64_t n, const PatternHop& hop,
                    const NeighbourTest& test, uint64_t& total) {
  const AdjListView list = hop.backward ? engine.in_edges(node) : engine.out_edges(node);
  const auto& bad = engine.undecodable_nodes();
  auto takes = [&](const AdjEntry& e) {
    return hop.edge_type_hash == 0 || e.edge_type == hop.edge_type_hash;
  };
  // The node lookups of one list overlap their cache misses.
  const AdjEntry* entries = list.begin();
  staged_prefetch_loop(
      list.size(),
      [&](size_t k) {
        if (takes(entries[k])) engine.prefetch_node_hinted(entries[k].neighbour, entries[k].node_hint);
      },
      [&](size_t k) {
        if (takes(entries[k]))
          engine.prefetch_node_slot_hinted(entries[k].neighbour, entries[k].node_hint);
      },
      [&](size_t k) {
        if (takes(entries[k]) && engine.neighbour_passes(entries[k], test) && !walks_skip(bad, entries[k].neighbour))
          add_walk_count(total, n);
      });
}

uint64_t count_walks(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                     const std::vector<PatternHop>& hops) {
  uint64_t total = 0;
  if (start_ids.empty() || hops.empty()) return total;
  const PatternHop& last = hops.back();
  if (last.max_hops != 1) {
    for (const auto& [node, n] : count_ends(engine, start_ids, hops)) add_walk_count(total, n);
    return total;
  }
  if (last.min_hops > 1) return total;
  // The walks reaching each node before the last hop; a repeated start id counts once.
  std::vector<std::pair<uint64_t, uint64_t>> before;
  if (hops.size() > 1) {
    const std::vector<PatternHop> prefix(hops.begin(), hops.end() - 1);
    before = count_ends(engine, start_ids, prefix);
  } else if (start_ids.size() == 1) {
    if (engine.node_collection(start_ids[0]) && !walks_skip(engine.undecodable_nodes(), start_ids[0]))
      before.emplace_back(start_ids[0], 1);
  } else {
    before = stored_starts_once(engine, start_ids);
  }
  // The walks over the last hop from the entries [first, stop) of `before`.
  // The lists of the nodes ahead are asked for while the walks from the current one are
  // counted, so that their lookups overlap instead of each waiting in turn.
  const NeighbourTest test = engine.neighbour_test(last.target_collection);
  auto count_from = [&](size_t first, size_t stop) {
    uint64_t part = 0;
    staged_list_loop(
        engine, last, stop - first, [&](size_t i) { return before[first + i].first; },
        [&](size_t i) {
          add_step_walks(engine, before[first + i].first, before[first + i].second, last, test, part);
        });
    return part;
  };
  // Counts only grow, so a part overflows only when the whole does: the parts added in
  // morsel order fail exactly where the one-thread sum fails.
  const Morsels morsels(engine, before.size());
  if (!morsels.parallel()) return count_from(0, before.size());
  std::vector<uint64_t> parts(morsels.count(), 0);
  morsels.run([&](size_t m, size_t b, size_t e) { parts[m] = count_from(b, e); });
  for (const uint64_t part : parts) add_walk_count(total, part);
  return total;
}

std::vector<uint64_t> distinct_walk_ends(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                         const std::vector<PatternHop>& hops, PayloadLocations* where) {
  // One entry per node met, in one table: whether it exists and its collection (looked up
  // once), and the level and hop whose sets it last joined. Stamps instead of sets: a
  // neighbour costs one table probe however many sets it is tested against.
  struct Known {
    uint64_t id = 0;
    std::string_view collection;
    PayloadLocation place;
    uint32_t level_stamp = 0;  // the level (counted over all hops) it was last added to
    uint32_t hop_stamp = 0;    // the hop (1-based) whose frontier it last joined
    uint32_t hint = 0;         // the node hint of the entry that first met it
    uint32_t pos = 0;          // its place in the level of `level_stamp` while it is built
    uint8_t state = 0;         // 0 not looked up, 1 present, 2 absent
  };
  std::vector<Known> nodes;
  const auto& bad = engine.undecodable_nodes();
  absl::flat_hash_map<uint64_t, uint32_t> index;
  auto entry = [&](uint64_t id, uint32_t hint) -> uint32_t {
    auto [it, fresh] = index.try_emplace(id, static_cast<uint32_t>(nodes.size()));
    if (fresh) nodes.push_back(Known{id, {}, {}, 0, 0, hint, 0, 0});
    return it->second;
  };
  auto present = [&](uint32_t k) {
    Known& n = nodes[k];
    if (n.state == 0) {
      const std::optional<std::string_view> c = engine.node_collection(n.id, n.hint, &n.place);
      n.state = c && !walks_skip(bad, n.id) ? 1 : 2;
      if (c) n.collection = *c;
    }
    return n.state == 1;
  };
  uint32_t level_no = 1;
  uint32_t hop_no = 0;
  std::vector<uint32_t> frontier;
  for (const uint64_t id : start_ids) {
    const uint32_t k = entry(id, 0);
    if (nodes[k].level_stamp != level_no && present(k)) {
      nodes[k].level_stamp = level_no;
      frontier.push_back(k);
    }
  }
  std::vector<uint32_t> level;
  std::vector<uint32_t> next;
  // A repeated undirected hop never steps straight back to the node it just left, so an
  // entry of its level is a node with the node it came from (`level_from`, `next_from`:
  // table entries, parallel to `level` and `next`). A node reached from two different
  // nodes continues to every neighbour, since each way in forbids only its own: its entry
  // then holds kFromAny. At the first step the node it came from is the node itself.
  constexpr uint32_t kFromAny = 0xFFFFFFFFu;
  auto merge_from = [](uint32_t& held, uint32_t from) {
    if (held != from) held = kFromAny;
  };
  std::vector<uint32_t> level_from;
  std::vector<uint32_t> next_from;
  for (const PatternHop& hop : hops) {
    // A level holds each node a walk of that many steps reaches once: the walks that
    // continue from it continue alike, whichever way they came.
    ++hop_no;
    level = std::move(frontier);
    frontier.clear();
    const bool no_back_step = hop.undirected && hop.max_hops > 1;
    if (no_back_step) level_from = level;
    for (uint32_t depth = 1; depth <= hop.max_hops && !level.empty(); ++depth) {
      ++level_no;
      next.clear();
      next_from.clear();
      const size_t fresh_from = nodes.size();
      // The list reads of a level, then its node lookups, overlap their cache misses.
      // Reads `nodes` only, so that morsels may run it side by side. An undirected hop
      // reads the out-edges, then the in-edges, as the walk does.
      auto read_lists = [&](size_t first, size_t stop, auto&& met) {
        staged_list_loop(
            engine, hop, stop - first, [&](size_t i) { return nodes[level[first + i]].id; },
            [&](size_t i) {
              const uint32_t from = level[first + i];
              const uint64_t node = nodes[from].id;
              const uint32_t back_entry = no_back_step ? level_from[first + i] : kFromAny;
              const uint64_t back = back_entry == kFromAny ? 0 : nodes[back_entry].id;
              auto read = [&](const AdjListView& list) {
                for (const AdjEntry& e : list) {
                  if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
                  if (back_entry != kFromAny && e.neighbour == back) continue;
                  met(e, from);
                }
              };
              if (hop.undirected || !hop.backward) read(engine.out_edges(node));
              if (hop.undirected || hop.backward) read(engine.in_edges(node));
            });
      };
      auto meet = [&](const AdjEntry& e, uint32_t from) {
        const uint32_t n = entry(e.neighbour, e.node_hint);
        if (nodes[n].level_stamp == level_no) {
          if (no_back_step) merge_from(next_from[nodes[n].pos], from);
          return;
        }
        nodes[n].level_stamp = level_no;
        nodes[n].pos = static_cast<uint32_t>(next.size());
        next.push_back(n);
        if (no_back_step) next_from.push_back(from);
      };
      // A long level reads its lists in morsels, each keeping the neighbours it meets in
      // order; they are met in morsel order, which is the order of one thread. A morsel
      // keeps only the first meeting of each neighbour (a later one in the same level
      // changes nothing but the node it came from), finds the table entry of those
      // already known, and drops those known to have no node (the test below drops
      // them), so that the merge on the calling thread probes the table only for nodes
      // new to the walk.
      const Morsels level_morsels(engine, level.size());
      if (!level_morsels.parallel()) {
        read_lists(0, level.size(), meet);
      } else {
        constexpr uint32_t kNew = 0xFFFFFFFFu;
        constexpr uint32_t kDropped = 0xFFFFFFFFu;
        struct Met {
          uint64_t id;
          uint32_t entry;  // kNew: not in the table when the level began
          uint32_t hint;
          uint32_t from;
        };
        std::vector<std::vector<Met>> parts(level_morsels.count());
        level_morsels.run([&](size_t m, size_t b, size_t e) {
          absl::flat_hash_map<uint64_t, uint32_t> seen;  // neighbour -> its place in the part
          read_lists(b, e, [&](const AdjEntry& a, uint32_t from) {
            const auto [at, fresh] = seen.try_emplace(a.neighbour, kDropped);
            if (!fresh) {
              if (no_back_step && at->second != kDropped) merge_from(parts[m][at->second].from, from);
              return;
            }
            const auto it = index.find(a.neighbour);
            if (it == index.end()) {
              at->second = static_cast<uint32_t>(parts[m].size());
              parts[m].push_back(Met{a.neighbour, kNew, a.node_hint, from});
            } else if (nodes[it->second].state != 2) {
              at->second = static_cast<uint32_t>(parts[m].size());
              parts[m].push_back(Met{a.neighbour, it->second, 0, from});
            }
          });
        });
        for (const std::vector<Met>& part : parts) {
          for (const Met& met : part) {
            const uint32_t n = met.entry == kNew ? entry(met.id, met.hint) : met.entry;
            if (nodes[n].level_stamp == level_no) {
              if (no_back_step) merge_from(next_from[nodes[n].pos], met.from);
              continue;
            }
            nodes[n].level_stamp = level_no;
            nodes[n].pos = static_cast<uint32_t>(next.size());
            next.push_back(n);
            if (no_back_step) next_from.push_back(met.from);
          }
        }
      }
      // Only the nodes met for the first time are looked up (`present` keeps the answer).
      // A level holds each node once, so morsels testing it write distinct entries.
      auto test_range = [&](size_t first, size_t stop, uint8_t* keep) {
        staged_prefetch_loop(
            stop - first,
            [&](size_t i) {
              const Known& n = nodes[next[first + i]];
              if (next[first + i] >= fresh_from) engine.prefetch_node_hinted(n.id, n.hint);
            },
            [&](size_t i) {
              const Known& n = nodes[next[first + i]];
              if (next[first + i] >= fresh_from) engine.prefetch_node_slot_hinted(n.id, n.hint);
            },
            [&](size_t i) { keep[first + i] = present(next[first + i]) ? 1 : 0; });
      };
      std::vector<uint8_t> keep(next.size(), 0);
      const Morsels test_morsels(engine, next.size());
      test_morsels.run([&](size_t, size_t b, size_t e) { test_range(b, e, keep.data()); });
      size_t kept = 0;
      for (size_t i = 0; i < next.size(); ++i) {
        if (!keep[i]) continue;
        if (no_back_step) next_from[kept] = next_from[i];
        next[kept++] = next[i];
      }
      next.resize(kept);
      if (no_back_step) next_from.resize(kept);
      if (depth >= hop.min_hops) {
        for (const uint32_t k : next) {
          Known& n = nodes[k];
          if (n.hop_stamp == hop_no) continue;
          if (hop.target_collection && n.collection != *hop.target_collection) continue;
          n.hop_stamp = hop_no;
          frontier.push_back(k);
        }
      }
      std::swap(level, next);
      if (no_back_step) std::swap(level_from, next_from);
    }
  }
  std::vector<uint64_t> ends;
  ends.reserve(frontier.size());
  for (const uint32_t k : frontier) ends.push_back(nodes[k].id);
  if (where != nullptr) {
    where->at.clear();
    where->at.reserve(frontier.size());
    for (const uint32_t k : frontier) where->at.push_back(nodes[k].place);
    where->found.assign(frontier.size(), 1);
  }
  return ends;
}

std::optional<std::vector<PartialPath>> key_anchored_hop(const StoreView& engine,
                                                        const std::vector<uint64_t>& start_ids,
                                                        const std::vector<PatternHop>& hops,
                                                        const std::vector<FieldCond>& conditions) {
  if (hops.size() != 1) return std::nullopt;
  const PatternHop& hop = hops[0];
  // The slug is "collection/key": without a named collection the key alone does not name
  // the node, and the general walk tests `_key` on each node instead.
  if (hop.max_hops != 1 || hop.backward || hop.undirected || !hop.target_collection)
    return std::nullopt;
  const std::string* key = nullptr;
  for (const FieldCond& c : conditions) {
    if (c.var != hop.target_var || c.field != "_key" || c.op != CmpOp::Eq) continue;
    const auto* lit = std::get_if<cond_value::Literal>(&c.value);
    if (lit == nullptr || !lit->value.is_string()) continue;
    key = &lit->value.as_string();
    break;
  }
  if (key == nullptr) return std::nullopt;

  const uint64_t target = engine.id_of(*hop.target_collection + "/" + *key);
  std::vector<PartialPath> out;
  const std::optional<NodeData> node = engine.node_by_id(target);
  if (!node || !in_hop_collection(hop, *node) || walks_skip(engine.undecodable_nodes(), target)) return out;
  // The target's in-edges of the hop's type, in list order; each source's first place in
  // the start list puts the paths in walk order (by start, then adjacency), not in the
  // order of the in-list. The start list is read for the few sources only (on morsels
  // when long), not made into a table.
  const std::string target_slug(node->slug);
  const AdjListView in = engine.in_edges(target);
  std::vector<const AdjEntry*> edges;
  constexpr size_t kNowhere = ~size_t{0};
  absl::flat_hash_map<uint64_t, size_t> first_place;
  for (const AdjEntry& e : in) {
    if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
    edges.push_back(&e);
    first_place.try_emplace(e.neighbour, kNowhere);
  }
  if (edges.empty()) return out;
  const Morsels morsels(engine, start_ids.size());
  std::vector<absl::flat_hash_map<uint64_t, size_t>> found(morsels.count());
  morsels.run([&](size_t m, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      if (first_place.contains(start_ids[i])) found[m].try_emplace(start_ids[i], i);
  });
  for (const auto& part : found)
    for (const auto& [id, at] : part) {
      size_t& place = first_place[id];
      place = std::min(place, at);
    }
  for (const AdjEntry* e : edges) {
    if (first_place.at(e->neighbour) == kNowhere) continue;
    const std::optional<NodeData> source = engine.node_by_id(e->neighbour);
    if (!source || walks_skip(engine.undecodable_nodes(), e->neighbour)) continue;
    PartialPath p;
    p.start_id = e->neighbour;
    p.node_ids = {target};
    p.slugs = {std::string(source->slug), target_slug};
    p.end_positions = {1};
    p.hop_edges = {step_edge(*e, false)};
    p.step_edges = {step_edge(*e, false)};
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [&](const PartialPath& a, const PartialPath& b) {
    return first_place.at(a.start_id) < first_place.at(b.start_id);
  });
  return out;
}

bool projections_on_var_only(const std::vector<MatchItem>& items, std::string_view var) {
  for (const MatchItem& item : items) {
    switch (item.expr.kind()) {
      case MatchExprKind::Count:
      case MatchExprKind::Now:
        break;
      case MatchExprKind::Field:
        if (std::get<match_expr::Field>(item.expr).var != var) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool conditions_on_position_only(const std::vector<FieldCond>& conditions,
                                 const HopVarIndex& index, size_t position) {
  if (index.empty()) return true;
  for (const FieldCond& c : conditions) {
    const auto it = index.find(c.var);
    if (it != index.end() && it->second != position) return false;
  }
  return true;
}

}  // namespace quvelon
