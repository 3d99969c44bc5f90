// The engine's edge writes: log first, then change the edge store, then the
// after-write step; and the unlogged halves that log replay calls.
//
// Conditions and assignments arrive as JSON object texts. They are read and
// checked before the entry is logged: a text that does not parse, or is not an
// object, is refused instead of being taken as "no conditions" (which would
// remove or rewrite every edge of the triple on a typo). So the log never
// holds such a text, and replay, which runs the same checks, decides the same
// way the original call did.
#include <string>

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

[[noreturn]] void no_edge_log() { throw Panic("quvelon: this log cannot record edge writes"); }

}  // namespace

void WalSink::append_link(std::string_view, std::string_view, std::string_view) { no_edge_log(); }
void WalSink::append_link_meta(std::string_view, std::string_view, std::string_view,
                               std::string_view) {
  no_edge_log();
}
void WalSink::append_unlink(std::string_view, std::string_view, std::string_view) { no_edge_log(); }
void WalSink::append_unlink_where(std::string_view, std::string_view, std::string_view,
                                  std::string_view) {
  no_edge_log();
}
void WalSink::append_update_edge(std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view) {
  no_edge_log();
}

void Engine::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_if_read_only();
  if (wal) wal->append_link(from, to, edge_type);
  if (!listeners.empty()) note_changed_name(change_set.edge_types, edge_type);
  edge_store.add_edge(id_of(from), id_of(to), edge_type_hash(edge_type), edge_type);
  after_write();
}

void Engine::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view meta_json) {
  refuse_if_read_only();
  // Refusals come before the log: a text that does not parse, and an edge that
  // would need a slot the store cannot give.
  const json::Value meta = json::parse(meta_json);
  edge_store.check_insert(id_of(from), edge_type_hash(edge_type), meta);
  if (wal) wal->append_link_meta(from, to, edge_type, meta_json);
  if (!listeners.empty()) note_changed_name(change_set.edge_types, edge_type);
  edge_store.insert_edge(id_of(from), id_of(to), edge_type_hash(edge_type), edge_type, meta);
  after_write();
}

void Engine::insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json) {
  if (!listeners.empty()) note_changed_name(change_set.edge_types, edge_type);
  const json::Value meta = json::parse(meta_json);
  edge_store.insert_edge(id_of(from), id_of(to), edge_type_hash(edge_type), edge_type, meta);
}

void Engine::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_if_read_only();
  if (wal) wal->append_unlink(from, to, edge_type);
  if (!listeners.empty()) note_changed_name(change_set.edge_types, edge_type);
  edge_store.remove_edge(id_of(from), id_of(to), edge_type_hash(edge_type));
  after_write();
}

uint64_t Engine::update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                             std::string_view props_json, std::string_view sets_json) {
  refuse_if_read_only();
  read_object_text(props_json, "conditions (props_json)");
  read_object_text(sets_json, "assignments (sets_json)");
  if (wal) wal->append_update_edge(from, to, edge_type, props_json, sets_json);
  const uint64_t n = apply_update_edge(from, to, edge_type, props_json, sets_json);
  after_write();
  return n;
}

uint64_t Engine::apply_update_edge(std::string_view from, std::string_view to,
                                   std::string_view edge_type, std::string_view props_json,
                                   std::string_view sets_json) {
  const json::Value conds = read_object_text(props_json, "conditions (props_json)");
  const json::Value sets = read_object_text(sets_json, "assignments (sets_json)");
  if (!listeners.empty()) note_changed_name(change_set.edge_types, edge_type);
  return edge_store.update_edges(id_of(from), id_of(to), edge_type_hash(edge_type), conds, sets);
}

uint64_t Engine::unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                              std::string_view props_json) {
  refuse_if_read_only();
  read_object_text(props_json, "conditions (props_json)");
  if (wal) wal->append_unlink_where(from, to, edge_type, props_json);
  const uint64_t n = apply_unlink_where(from, to, edge_type, props_json);
  after_write();
  return n;
}

uint64_t Engine::apply_unlink_where(std::string_view from, std::string_view to,
                                    std::string_view edge_type, std::string_view props_json) {
  const json::Value conds = read_object_text(props_json, "conditions (props_json)");
  return edge_store.remove_edges_where(id_of(from), id_of(to), edge_type_hash(edge_type), conds);
}

void Engine::edges_remove_node(uint64_t id) {
  edge_store.remove_node(id);
  // Edges the paged files hold for the node cannot be cut out of the files;
  // the readers drop them from now on.
  if (paged_topology && paged_topology->lookup_id(id)) paged_edge_drops.insert(id);
}

}  // namespace quvelon
