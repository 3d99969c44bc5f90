// Path rows: partial paths bound into rows of documents, edge attributes and path objects.
#include <algorithm>
#include <utility>

#include "engine/store_view.h"
#include "match/docs.h"
#include "match/memory.h"
#include "match/walk.h"
#include "pipeline/morsels.h"

namespace quvelon {
namespace {

// The documents of `ids`, read in ascending payload offset (storage order), and the heap
// bytes each holds.
DocCache read_documents(const StoreView& engine, const absl::flat_hash_set<uint64_t>& ids,
                        absl::flat_hash_map<uint64_t, size_t>& sizes) {
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (offset, id); 0 without a location
  order.reserve(ids.size());
  for (const uint64_t id : ids) {
    const std::optional<PayloadLocation> loc = engine.payload_location(id);
    order.emplace_back(loc ? loc->offset : 0, id);
  }
  std::sort(order.begin(), order.end());
  std::vector<uint64_t> found;
  std::vector<PayloadLocation> places;
  found.reserve(order.size());
  places.reserve(order.size());
  for (const auto& [offset, id] : order) {
    const std::optional<PayloadLocation> loc = engine.payload_location(id);
    if (!loc) continue;
    found.push_back(id);
    places.push_back(*loc);
  }
  // decoded runs parallel to found and places: decoded[i] is the document of found[i]. One that
  // does not decode gets no cache entry.
  std::vector<std::optional<JsonValue>> decoded = decode_documents(engine, places);
  DocCache docs;
  docs.reserve(order.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (!decoded[i]) continue;
    sizes.emplace(found[i], json_heap_bytes(*decoded[i]));
    docs.emplace(found[i], std::move(*decoded[i]));
  }
  return docs;
}

// Returns a copy, so that several rows can bind one cached document; an id without a cached
// document becomes JSON null.
JsonValue doc_or_null(const DocCache& docs, uint64_t id) {
  const auto it = docs.find(id);
  return it == docs.end() ? JsonValue() : it->second;
}

JsonValue empty_object() { return JsonValue::object(json::Object{}); }

// The first out-entry of `source` to `target` of the type (any when 0).
std::optional<AdjEntry> find_out_entry(const StoreView& engine, uint64_t source, uint64_t target,
                                       uint64_t type) {
  const AdjListView list = engine.out_edges(source);
  for (const AdjEntry& e : list) {
    if (e.neighbour != target || (type != 0 && e.edge_type != type)) continue;
    return e;
  }
  return std::nullopt;
}

// Anything but an object, including no attributes at all, becomes an empty object, so an edge
// variable bound through here always holds an object.
JsonValue attributes_of(const StoreView& engine, const AdjEntry& entry) {
  std::optional<JsonValue> attrs = engine.edge_attributes(entry);
  return attrs && attrs->is_object() ? std::move(*attrs) : empty_object();
}

// The attribute object of the edge a single step took from `before` to `after`: the
// recorded edge itself when the walk recorded it (its JSON-bag entry completed by the
// numeric columns of its own type, or its paged entry), else the first stored edge of the
// hop's type between the two nodes (both directions for an undirected hop).
JsonValue step_attributes(const StoreView& engine, const PatternHop& hop, uint64_t before,
                          uint64_t after, const StepEdge& taken) {
  // Using the recorded slot matters with parallel edges: a search by nodes and type would return
  // the first one stored for each of them.
  if (taken.known) return attributes_of(engine, AdjEntry{after, taken.edge_type, taken.slot});
  std::optional<AdjEntry> entry;
  // A backward hop walks against the stored direction, so its edge is stored from after to before.
  // An undirected hop tries before to after first and turns round only when that finds nothing.
  if (hop.backward && !hop.undirected) {
    entry = find_out_entry(engine, after, before, hop.edge_type_hash);
  } else {
    entry = find_out_entry(engine, before, after, hop.edge_type_hash);
    if (!entry && hop.undirected) entry = find_out_entry(engine, after, before, hop.edge_type_hash);
  }
  return entry ? attributes_of(engine, *entry) : empty_object();
}

// Hands each step of the path to the hop that took it, using end_positions as the step count
// reached after each hop. With slugs a, b, c, d and end positions 2 and 3, length is 3: steps 0
// and 1 belong to the first hop, step 2 to the second. A hop without an end position counts as one
// step.
JsonValue path_object(const StoreView& engine, const PartialPath& path,
                      const std::vector<PatternHop>& hops) {
  const size_t length = path.slugs.empty() ? 0 : path.slugs.size() - 1;
  json::Array nodes;
  nodes.reserve(path.slugs.size());
  for (const std::string& s : path.slugs) nodes.emplace_back(s);
  json::Array rels;
  size_t p = 0;
  for (size_t i = 0; i < hops.size(); ++i) {
    size_t end = i < path.end_positions.size() ? path.end_positions[i] : p + 1;
    // Keeps p below length, because path_step_edge reads slugs[p + 1].
    end = std::min(end, length);
    for (; p < end; ++p) rels.push_back(edge_object(path_step_edge(engine, path, p, hops[i])));
  }
  return JsonValue::object({{"length", JsonValue(uint64_t{length})},
                            {"nodes", JsonValue(std::move(nodes))},
                            {"relationships", JsonValue(std::move(rels))}});
}

}  // namespace

// The sign of the slot picks the source: from 0 up it numbers a JSON bag, below 0 it holds a paged
// index under kPagedSlotBit. No bag, no paged topology, no text and text that does not parse all
// give nullopt.
std::optional<JsonValue> edge_meta_by_slot(const EdgeSet& engine, int32_t slot) {
  if (slot >= 0) {
    const JsonValue* bag = engine.edge_store().bag(static_cast<uint32_t>(slot));
    if (bag == nullptr) return std::nullopt;
    return *bag;
  }
  if (static_cast<uint32_t>(slot) == kNoMetaSlot || !engine.paged_topology()) return std::nullopt;
  const uint64_t index = static_cast<uint32_t>(slot) & ~kPagedSlotBit;
  const std::optional<std::string_view> text = engine.paged_topology()->edge_meta_text(index);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// Finds an edge by its end nodes and type and returns it in stored direction, so from and to may
// be the reverse of the walk. If no edge is found, the names are still filled in, with an empty
// type and empty attributes.
HopEdge lookup_hop_edge(const EdgeSet& engine, std::string_view first, std::string_view second,
                        const PatternHop& hop) {
  const uint64_t a = engine.id_of(first);
  const uint64_t b = engine.id_of(second);
  auto found = [](std::string_view from, std::string_view to,
                  std::pair<std::string, JsonValue> meta) {
    return HopEdge{std::string(from), std::string(to), std::move(meta.first),
                   std::move(meta.second)};
  };
  if (hop.undirected) {
    if (auto m = engine.edge_meta(a, b, hop.edge_type_hash)) return found(first, second, std::move(*m));
    if (auto m = engine.edge_meta(b, a, hop.edge_type_hash)) return found(second, first, std::move(*m));
    return HopEdge{std::string(first), std::string(second), {}, empty_object()};
  }
  const bool rev = hop.backward;
  const std::string_view from = rev ? second : first;
  const std::string_view to = rev ? first : second;
  if (auto m = engine.edge_meta(rev ? b : a, rev ? a : b, hop.edge_type_hash))
    return found(from, to, std::move(*m));
  return HopEdge{std::string(from), std::string(to), {}, empty_object()};
}

// Prefers the edge the walk recorded for this step and looks one up by name otherwise. step must
// be below slugs.size() - 1. The against flag swaps the ends, so the result runs in stored
// direction as that of lookup_hop_edge does.
HopEdge path_step_edge(const StoreView& engine, const PartialPath& path, size_t step,
                       const PatternHop& hop) {
  const std::string& first = path.slugs[step];
  const std::string& second = path.slugs[step + 1];
  if (step >= path.step_edges.size() || !path.step_edges[step].known)
    return lookup_hop_edge(engine, first, second, hop);
  const StepEdge& e = path.step_edges[step];
  const std::string* name = engine.edge_store().type_name(e.edge_type);
  HopEdge out{e.against ? second : first, e.against ? first : second, name ? *name : std::string(),
              attributes_of(engine, AdjEntry{0, e.edge_type, e.slot})};
  out.slot = e.slot;
  return out;
}

JsonValue edge_object(HopEdge edge) {
  return JsonValue::object({{"attrs", std::move(edge.attrs)},
                            {"from", JsonValue(std::move(edge.from))},
                            {"to", JsonValue(std::move(edge.to))},
                            {"type", JsonValue(std::move(edge.type))}});
}

std::vector<BoundRow> paths_to_rows(const StoreView& engine, const std::vector<PartialPath>& paths,
                                    const std::vector<PatternHop>& hops,
                                    const std::optional<std::string>& start_var,
                                    bool bind_edge_attrs, const NeededVars* needed_vars,
                                    const std::optional<std::string>& path_var,
                                    size_t memory_budget) {
  std::vector<BoundRow> rows;
  if (paths.empty()) return rows;
  std::vector<char> bind_target(hops.size());
  for (size_t i = 0; i < hops.size(); ++i)
    bind_target[i] = needed_vars == nullptr || needed_vars->contains(hops[i].target_var);

  // A set, so a node shared by many paths is read and decoded once.
  absl::flat_hash_set<uint64_t> needed;
  for (const PartialPath& p : paths) {
    if (start_var) needed.insert(p.start_id);
    for (size_t i = 0; i < hops.size() && i < p.node_ids.size(); ++i)
      if (bind_target[i]) needed.insert(p.node_ids[i]);
  }
  absl::flat_hash_map<uint64_t, size_t> doc_sizes;
  const DocCache docs = read_documents(engine, needed, doc_sizes);
  // Held from here on: the documents (once, in the cache; each row below copies the ones
  // it binds) and the rows as they are built, all counted by their real blocks.
  size_t held = heap_block_bytes(needed.capacity() * sizeof(uint64_t)) +
                heap_block_bytes(docs.capacity() * (sizeof(DocCache::value_type) + 1)) +
                heap_block_bytes(doc_sizes.capacity() * (sizeof(uint64_t) + sizeof(size_t) + 1));
  for (const auto& [id, bytes] : doc_sizes) held += bytes;
  auto hold = [&](size_t bytes) {
    held += bytes;
    if (held > memory_budget) fail_walk_budget(memory_budget);
  };
  // This first check also covers the documents and tables added to held above, which no check has
  // seen yet.
  hold(paths.size() * sizeof(BoundRow));  // the row list's block
  // Builds one row from the shared document cache without changing it, so morsels can call it side
  // by side. Bindings are assigned in the order start, then edge and target hop by hop, then path;
  // a name used twice keeps the last value.
  auto bind = [&](const PartialPath& p) {
    BoundRow row;
    if (start_var) row[*start_var] = doc_or_null(docs, p.start_id);
    for (size_t i = 0; i < hops.size(); ++i) {
      const PatternHop& hop = hops[i];
      if (hop.edge_var) {
        JsonValue attrs;
        // Only a single-step hop has one edge to show; a variable-length hop binds its variable to
        // an empty object.
        if (bind_edge_attrs && hop.max_hops == 1 && i < p.node_ids.size()) {
          // Hop i leaves from where hop i - 1 ended: hop 0 from start_id, hop 2 from node_ids[1].
          const uint64_t before = i == 0 ? p.start_id : p.node_ids[i - 1];
          const StepEdge taken = i < p.hop_edges.size() ? p.hop_edges[i] : StepEdge{};
          attrs = step_attributes(engine, hop, before, p.node_ids[i], taken);
        } else {
          attrs = empty_object();
        }
        row[*hop.edge_var] = std::move(attrs);
      }
      if (bind_target[i])
        row[hop.target_var] = i < p.node_ids.size() ? doc_or_null(docs, p.node_ids[i]) : JsonValue();
    }
    if (path_var) row[*path_var] = path_object(engine, p, hops);
    return row;
  };
  // A long path list binds its rows in morsels, each row in its place; the rows only add
  // to what is held, so their sum decides as one thread's running count would.
  const Morsels morsels(engine, paths.size());
  if (morsels.parallel()) {
    // Sized up front so that each morsel writes only its own index range and the rows keep the
    // order of the paths without a lock.
    rows.resize(paths.size());
    // The subtraction cannot wrap: hold above has already failed if held passed the budget.
    MorselCharges charges(memory_budget, memory_budget - held);
    morsels.run([&](size_t, size_t b, size_t e) {
      MorselCharges::Local local(charges);
      for (size_t i = b; i < e; ++i) {
        rows[i] = bind(paths[i]);
        local.charge(row_heap_bytes(rows[i]));
      }
      // Adds the last partial batch; without it up to just under 64 KiB per morsel would escape
      // the budget.
      local.flush();
    });
    return rows;
  }
  rows.reserve(paths.size());
  for (const PartialPath& p : paths) {
    BoundRow row = bind(p);
    hold(row_heap_bytes(row));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Empty hops give no rows at all, so a caller with a lone node pattern binds the start nodes
// itself, as source_rows does.
std::vector<BoundRow> expand_hops(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                  const std::vector<PatternHop>& hops,
                                  const std::optional<std::string>& start_var, bool keep_steps,
                                  const std::optional<std::string>& path_var) {
  if (start_ids.empty() || hops.empty()) return {};
  // A path variable forces step recording, because path_object takes its relationships from the
  // recorded steps where it can.
  const std::vector<PartialPath> paths =
      walk_hops(engine, start_ids, hops, std::nullopt, keep_steps || path_var.has_value(), true);
  return paths_to_rows(engine, paths, hops, start_var, /*bind_edge_attrs=*/true, nullptr, path_var);
}

}  // namespace quvelon
