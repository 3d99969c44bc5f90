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
// so that every list keeps the order of the rest. A write that changes the
// metadata of a paged edge (an update, a keyed upsert) gives that edge alone
// a slot of the edge store, which the readers list in place of its record
// (`paged_meta_slots`): the edge keeps its place in both of its lists, and no
// other edge is copied.
//
// An edge may name ends that are no stored node (yet). The slugs of such ends
// are kept (`unstored_slugs`) so that compaction can write those edges into
// the snapshot instead of dropping them with the topology files, which hold
// edges between stored nodes only.
#include <optional>
#include <string>
#include <utility>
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

namespace {

// The metadata object of a paged edge's record; nothing for an unreadable
// record or one that is no object.
std::optional<json::Value> paged_meta_object(const PagedTopology& topo, uint32_t record) {
  const std::optional<std::string_view> text = topo.edge_meta_text(record);
  if (!text) return std::nullopt;
  try {
    json::Value v = json::parse(*text);
    if (v.is_object()) return v;
  } catch (const json::Error&) {
  }
  return std::nullopt;
}

bool conditions_hold(const json::Value& attrs, const json::Value& conds) {
  for (const auto& [name, wanted] : conds.as_object()) {
    const json::Value* stored = attrs.find(name);
    if (stored == nullptr || !edge_condition_holds(*stored, wanted)) return false;
  }
  return true;
}

}  // namespace

uint64_t Engine::unlink_paged(uint64_t from, uint64_t to, uint64_t type, const json::Value* conds) {
  // A dropped end's paged edges are listed no more.
  if (!paged_topology_ || paged_edge_drops_.contains(from) || paged_edge_drops_.contains(to)) return 0;
  uint64_t hidden = 0;
  for (const PagedEdge& p : visible_paged_edges(from, true)) {
    const AdjEntry& e = p.entry;
    if (e.neighbour != to || e.edge_type != type) continue;
    if (conds != nullptr) {
      // Conditions hold only for an edge with metadata, as in the store.
      if (p.record == kTopoNone) continue;
      const std::optional<json::Value> attrs = edge_attributes(e);
      if (!attrs || !attrs->is_object() || !conditions_hold(*attrs, *conds)) continue;
      paged_unlinked_records_.insert(p.record);
    }
    // The edge goes: so does the registration of its key.
    if (is_memory_slot(e.slot)) edge_store_.forget_key_of(e.slot);
    ++hidden;
  }
  if (conds == nullptr && hidden > 0) paged_unlinked_.insert(EdgeTriple{from, to, type});
  return hidden;
}

namespace {

// The name of a paged edge's type: the store's, else the files'.
std::string paged_type_name(const EdgeStore& store, const PagedTopology& topo, uint64_t type) {
  if (const std::string* name = store.type_name(type)) return *name;
  const std::span<const uint64_t> hashes = topo.edge_type_hashes();
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != type) continue;
    if (const auto name = topo.edge_type_name(i)) return std::string(*name);
  }
  return std::string();
}

}  // namespace

uint64_t Engine::update_paged(uint64_t from, uint64_t to, uint64_t type, const json::Value& conds,
                              const json::Value& sets) {
  if (!paged_topology_ || paged_edge_drops_.contains(from) || paged_edge_drops_.contains(to)) return 0;
  // The edges first, then their slots, then the assignments: a refused slot
  // (none left) changes no answer.
  std::vector<uint32_t> slots;
  std::vector<std::pair<uint32_t, json::Value>> unslotted;  // (record, metadata)
  for (const PagedEdge& p : visible_paged_edges(from, true)) {
    const AdjEntry& e = p.entry;
    if (e.neighbour != to || e.edge_type != type || p.record == kTopoNone) continue;
    if (is_memory_slot(e.slot)) {
      if (edge_store_.slot_matches(type, e.slot, conds)) slots.push_back(e.slot);
      continue;
    }
    std::optional<json::Value> attrs = paged_meta_object(*paged_topology_, p.record);
    if (attrs && conditions_hold(*attrs, conds)) unslotted.emplace_back(p.record, std::move(*attrs));
  }
  if (slots.empty() && unslotted.empty()) return 0;
  const std::string name = paged_type_name(edge_store_, *paged_topology_, type);
  for (const auto& [record, attrs] : unslotted) {
    const uint32_t slot = edge_store_.add_detached_slot(from, type, name, attrs);
    paged_meta_slots_.emplace(record, slot);
    slots.push_back(slot);
  }
  for (const uint32_t slot : slots) edge_store_.assign_edge_meta(type, slot, sets);
  return slots.size();
}

void Engine::register_paged_key(uint64_t from, uint64_t type, std::string_view type_name,
                                const json::Value& meta) {
  if (!paged_topology_ || paged_edge_drops_.contains(from)) return;
  const json::Value* key = meta.find("_key");
  if (key == nullptr || !key->is_string() || edge_store_.is_key_registered(from, type, meta)) return;
  for (const PagedEdge& p : visible_paged_edges(from, true)) {
    // An edge with a slot registered its key when it got the slot.
    if (p.entry.edge_type != type || p.record == kTopoNone || is_memory_slot(p.entry.slot)) continue;
    std::optional<json::Value> attrs = paged_meta_object(*paged_topology_, p.record);
    if (!attrs) continue;
    const json::Value* k = attrs->find("_key");
    if (k == nullptr || !k->is_string() || k->as_string() != key->as_string()) continue;
    paged_meta_slots_.emplace(p.record, edge_store_.add_detached_slot(from, type, type_name, *attrs));
    return;
  }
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
  if (WalSink* sink = wal()) sink->append_link(from, to, edge_type);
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
  if (is_keyed(meta)) register_paged_key(id_of(from), edge_type_hash(edge_type), edge_type, meta);
  edge_store_.check_insert(id_of(from), edge_type_hash(edge_type), meta);
  if (WalSink* sink = wal()) sink->append_link_meta(from, to, edge_type, meta_json);
  apply_insert_edge(from, to, edge_type, meta);
  after_write();
}

void Engine::insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json) {
  const json::Value meta = json::parse(meta_json);
  if (is_keyed(meta)) register_paged_key(id_of(from), edge_type_hash(edge_type), edge_type, meta);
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
  if (WalSink* sink = wal()) sink->append_unlink(from, to, edge_type);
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
  if (WalSink* sink = wal()) sink->append_update_edge(from, to, edge_type, props_json, sets_json);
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
  const uint64_t from_id = id_of(from), to_id = id_of(to), type = edge_type_hash(edge_type);
  const uint64_t paged = update_paged(from_id, to_id, type, conds, sets);
  return paged + edge_store_.update_edges(from_id, to_id, type, conds, sets);
}

uint64_t Engine::unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                              std::string_view props_json) {
  refuse_if_read_only();
  read_object_text(props_json, "conditions (props_json)");
  if (WalSink* sink = wal()) sink->append_unlink_where(from, to, edge_type, props_json);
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
  // the readers drop them from now on, and the keys of those with a slot go.
  if (!paged_topology_ || !paged_topology_->lookup_id(id)) return;
  if (!paged_meta_slots_.empty()) {
    for (const bool forward : {true, false}) {
      for (const PagedEdge& p : visible_paged_edges(id, forward))
        if (is_memory_slot(p.entry.slot)) edge_store_.forget_key_of(p.entry.slot);
    }
  }
  paged_edge_drops_.insert(id);
}

}  // namespace quvelon
