// The engine's edge writes: log first, then change the edge store, then the
// after-write step; and the unlogged halves that log replay calls.
//
// Conditions and assignments arrive as JSON object texts. They are read and
// checked before the entry is logged: a text that does not parse, or is not an
// object, is refused instead of being taken as "no conditions" (which would
// remove or rewrite every edge of the triple on a typo). So the log never
// holds such a text, and replay, which runs the same checks, decides the same
// way the original call did.
//
// Paged mode. The edges of the paged files cannot be changed in place. An
// unlink hides the paged edges it removes where they stand (`unlink_paged`),
// so that every list keeps the order of the rest. A write that changes
// existing edges first takes the paged edges of the source node into the edge
// store (`take_paged_edges`) and then works on the store alone, as without a
// paged view.
//
// An edge may name ends that are no stored node (yet). The slugs of such ends
// are kept (`unstored_slugs`) so that compaction can write those edges into
// the snapshot instead of dropping them with the topology files, which hold
// edges between stored nodes only.
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// Parses a conditions or assignments text; `what` names it in the refusal.
json::Value read_object_text(std::string_view text, const char* what) {
  json::Value v = json::parse(text);
  if (!v.is_object()) {
    throw IoError(IoErrorKind::InvalidInput, std::string(what) + " must be a JSON object");
  }
  return v;
}

}  // namespace

void Engine::take_paged_edges(uint64_t id) {
  if (!paged_topology_ || paged_edge_drops_.contains(id) || !paged_topology_->lookup_id(id)) return;
  std::vector<EdgeStore::AdoptedEdge> edges;
  // The readers list a node's paged entries ahead of its in-memory ones.
  auto take = [&](const AdjListView& merged, const EdgeStore::AdjList* memory, bool forward) {
    const size_t paged = merged.size() - (memory ? memory->size() : 0);
    for (size_t i = 0; i < paged; ++i) {
      const AdjEntry& e = merged.begin()[i];
      if (!forward && e.neighbour == id) continue;  // a loop: taken with the out-list
      EdgeStore::AdoptedEdge a;
      a.from = forward ? id : e.neighbour;
      a.to = forward ? e.neighbour : id;
      a.type = e.edge_type;
      const std::string* name = edge_store_.type_name(e.edge_type);
      a.type_name = name ? *name : std::string();
      a.meta = edge_attributes(e);
      edges.push_back(std::move(a));
    }
  };
  take(out_edges(id), edge_store_.out_list(id), true);
  take(in_edges(id), edge_store_.in_list(id), false);
  // From now on the readers skip the files' copies of these edges at both ends.
  paged_edge_drops_.insert(id);
  edge_store_.adopt_edges(std::move(edges));
}

uint64_t Engine::unlink_paged(uint64_t from, uint64_t to, uint64_t type, const json::Value* conds) {
  // A dropped end's paged edges are listed from the edge store, or not at all.
  if (!paged_topology_ || paged_edge_drops_.contains(from) || paged_edge_drops_.contains(to)) return 0;
  const AdjListView merged = out_edges(from);
  const EdgeStore::AdjList* memory = edge_store_.out_list(from);
  // The readers list a node's paged entries ahead of its in-memory ones.
  const size_t paged = merged.size() - (memory ? memory->size() : 0);
  uint64_t hidden = 0;
  for (size_t i = 0; i < paged; ++i) {
    const AdjEntry& e = merged.begin()[i];
    if (e.neighbour != to || e.edge_type != type) continue;
    if (conds == nullptr) {
      ++hidden;
      continue;
    }
    // Conditions hold only for an edge with metadata, as in the store.
    if (!is_paged_slot(e.slot)) continue;
    const std::optional<json::Value> attrs = edge_attributes(e);
    if (!attrs || !attrs->is_object()) continue;
    bool holds = true;
    for (const auto& [name, wanted] : conds->as_object()) {
      const json::Value* stored = attrs->find(name);
      if (stored == nullptr || !edge_condition_holds(*stored, wanted)) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    paged_unlinked_records_.insert(e.slot & ~kPagedSlotBit);
    ++hidden;
  }
  if (conds == nullptr && hidden > 0) paged_unlinked_.insert(EdgeTriple{from, to, type});
  return hidden;
}

void Engine::note_unstored_end(std::string_view slug, uint64_t id) {
  // The node map first: a stored node needs no slug read.
  if (!unstored_slugs_.contains(id) && node_map_.find(id) == nullptr && !node_by_id(id))
    unstored_slugs_.emplace(id, slug);
}

std::optional<std::string_view> Engine::slug_for_id(uint64_t id) const {
  if (const std::optional<NodeData> node = node_by_id(id)) return node->slug;
  const auto it = unstored_slugs_.find(id);
  if (it == unstored_slugs_.end()) return std::nullopt;
  return std::string_view(it->second);
}

uint32_t Engine::link_end(std::string_view slug, uint64_t id) {
  if (const uint32_t hint = node_map_.hint_for(id)) return hint;
  note_unstored_end(slug, id);
  return 0;
}

void Engine::apply_link(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  const uint64_t from_id = id_of(from), to_id = id_of(to);
  const uint32_t from_hint = link_end(from, from_id);
  const uint32_t to_hint = link_end(to, to_id);
  edge_store_.add_edge(from_id, to_id, edge_type_hash(edge_type), edge_type,
                       EdgeEndHints{from_hint, to_hint});
}

void Engine::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_if_read_only();
  if (wal_) wal_->append_link(from, to, edge_type);
  apply_link(from, to, edge_type);
  after_write();
}

namespace {

bool is_keyed(const json::Value& meta) {
  const json::Value* k = meta.find("_key");
  return k != nullptr && k->is_string();
}

}  // namespace

void Engine::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view meta_json) {
  refuse_if_read_only();
  // Refusals come before the log: a text that does not parse, and an edge that
  // would need a slot the store cannot give.
  const json::Value meta = json::parse(meta_json);
  // A keyed edge may be the upsert of one the paged files hold.
  if (is_keyed(meta)) take_paged_edges(id_of(from));
  edge_store_.check_insert(id_of(from), edge_type_hash(edge_type), meta);
  if (wal_) wal_->append_link_meta(from, to, edge_type, meta_json);
  apply_insert_edge(from, to, edge_type, meta);
  after_write();
}

void Engine::insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json) {
  const json::Value meta = json::parse(meta_json);
  if (is_keyed(meta)) take_paged_edges(id_of(from));
  apply_insert_edge(from, to, edge_type, meta);
}

void Engine::apply_insert_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type, const json::Value& meta) {
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  const uint64_t from_id = id_of(from), to_id = id_of(to);
  const EdgeEndHints hints{node_map_.hint_for(from_id), node_map_.hint_for(to_id)};
  edge_store_.insert_edge(from_id, to_id, edge_type_hash(edge_type), edge_type, meta, hints);
  // An end with a hint is a stored node, which needs no note.
  if (hints.from == 0) note_unstored_end(from, from_id);
  if (hints.to == 0) note_unstored_end(to, to_id);
}

void Engine::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_if_read_only();
  if (wal_) wal_->append_unlink(from, to, edge_type);
  apply_unlink(from, to, edge_type);
  after_write();
}

void Engine::apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  const uint64_t from_id = id_of(from), to_id = id_of(to), type = edge_type_hash(edge_type);
  unlink_paged(from_id, to_id, type, nullptr);
  edge_store_.remove_edge(from_id, to_id, type);
}

uint64_t Engine::update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                             std::string_view props_json, std::string_view sets_json) {
  refuse_if_read_only();
  read_object_text(props_json, "conditions (props_json)");
  read_object_text(sets_json, "assignments (sets_json)");
  if (wal_) wal_->append_update_edge(from, to, edge_type, props_json, sets_json);
  const uint64_t n = apply_update_edge(from, to, edge_type, props_json, sets_json);
  after_write();
  return n;
}

uint64_t Engine::apply_update_edge(std::string_view from, std::string_view to,
                                   std::string_view edge_type, std::string_view props_json,
                                   std::string_view sets_json) {
  const json::Value conds = read_object_text(props_json, "conditions (props_json)");
  const json::Value sets = read_object_text(sets_json, "assignments (sets_json)");
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  take_paged_edges(id_of(from));
  return edge_store_.update_edges(id_of(from), id_of(to), edge_type_hash(edge_type), conds, sets);
}

uint64_t Engine::unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                              std::string_view props_json) {
  refuse_if_read_only();
  read_object_text(props_json, "conditions (props_json)");
  if (wal_) wal_->append_unlink_where(from, to, edge_type, props_json);
  const uint64_t n = apply_unlink_where(from, to, edge_type, props_json);
  after_write();
  return n;
}

uint64_t Engine::apply_unlink_where(std::string_view from, std::string_view to,
                                    std::string_view edge_type, std::string_view props_json) {
  const json::Value conds = read_object_text(props_json, "conditions (props_json)");
  const uint64_t from_id = id_of(from), to_id = id_of(to), type = edge_type_hash(edge_type);
  const uint64_t hidden = unlink_paged(from_id, to_id, type, conds.as_object().empty() ? nullptr : &conds);
  return hidden + edge_store_.remove_edges_where(from_id, to_id, type, conds);
}

void Engine::edges_remove_node(uint64_t id) {
  edge_store_.remove_node(id);
  // Edges the paged files hold for the node cannot be cut out of the files;
  // the readers drop them from now on.
  if (paged_topology_ && paged_topology_->lookup_id(id)) paged_edge_drops_.insert(id);
}

}  // namespace quvelon
