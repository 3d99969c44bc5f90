// The edge statements: INSERT, DELETE and UPDATE of edges, and MATCH ...
// INSERT. Each item goes through the engine's logged edge writes; the
// multi-edge statements run in the bulk-only batch frame (one log sync at the
// end). Slugs are not checked against stored nodes.
#include <string>
#include <utility>
#include <vector>

#include "exec/execute.h"
#include "select/select.h"

namespace quvelon {

namespace {

void link_one(Engine& engine, std::string_view from, std::string_view to,
              std::string_view edge_type, const std::optional<std::string>& meta) {
  if (!meta) {
    engine.link(from, to, edge_type);
    return;
  }
  try {
    engine.link_meta(from, to, edge_type, *meta);
  } catch (const json::Error& e) {
    throw json_error_to_engine_error(e);
  } catch (const IoError& e) {
    throw EngineError::invalid_value(e.what());
  }
}

}  // namespace

uint64_t exec_insert_edges(Engine& engine, stmt::InsertEdges s) {
  BatchFrame frame(engine, false);
  for (const EdgeInsert& e : s.edges) link_one(engine, e.from, e.to, e.edge_type, e.meta);
  frame.finish();
  return s.edges.size();
}

uint64_t exec_delete_edges(Engine& engine, stmt::DeleteEdges s) {
  BatchFrame frame(engine, false);
  for (const EdgeDelete& e : s.edges) {
    if (e.props && e.props->is_object() && e.props->size() > 0)
      (void)engine.unlink_where(e.from, e.to, e.edge_type, e.props->dump());
    else
      engine.unlink(e.from, e.to, e.edge_type);
  }
  frame.finish();
  return s.edges.size();
}

uint64_t exec_update_edges(Engine& engine, stmt::UpdateEdges s) {
  const std::string props = s.props ? s.props->dump() : std::string("{}");
  json::Object members;
  for (auto& [name, value] : s.sets) members.emplace_back(std::move(name), std::move(value));
  const std::string sets = JsonValue::object(std::move(members)).dump();
  try {
    return engine.update_edge(s.from, s.to, s.edge_type, props, sets);
  } catch (const json::Error& e) {
    throw json_error_to_engine_error(e);
  } catch (const IoError& e) {
    throw EngineError::invalid_value(e.what());
  }
}

uint64_t exec_match_insert_edges(Engine& engine, stmt::MatchInsertEdges s) {
  SelectInput in;
  in.steps = std::move(s.steps);
  std::vector<Hit> rows = execute_select(engine, std::move(in));
  BatchFrame frame(engine, false);
  for (const Hit& row : rows) link_one(engine, row.slug, s.to, s.edge_type, s.meta);
  frame.finish();
  return rows.size();
}

}  // namespace quvelon
