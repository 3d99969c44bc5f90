// UPDATE and DELETE of nodes.
//
// UPDATE has two roads. The fast one (`apply_update`) splices the assigned
// members and `_updated_unix` into each selected node's stored text, logs
// either the statement itself (logical mode: steps, assignments and the
// time, so replay repeats it exactly) or one put per node (physical mode, and
// any selection that reads an index replay leaves out), then stores the new
// texts. The general one parses each document, assigns, recomputes generated
// columns, keeps vectors apart and writes each document back through `put`.
// Either road logs before memory changes. The fast road is taken only when
// no assignment is a vector, no table declares an assigned column GEO, and no
// table has a generated column.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/stamp.h"
#include "exec/execute.h"
#include "plan/plan_json.h"
#include "select/select.h"
#include "storage/payload_store.h"
#include "storage/wal_entry.h"

namespace quvelon {

namespace {

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A name the splice can write between quotes as it stands.
bool plain_member_name(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

bool needs_general_path(const Engine& engine, const std::vector<Assignment>& sets) {
  for (const Assignment& a : sets)
    if (is_vector_like(a.value) || !plain_member_name(a.field)) return true;
  for (const auto& [name, schema] : engine.table_schemas())
    for (const FieldDef& f : schema.fields) {
      if (f.generated) return true;
      if (f.ty != FieldType::Geo) continue;
      for (const Assignment& a : sets)
        if (a.field == f.name) return true;
    }
  return false;
}

// The compact text of the assignments, [["name",value],...].
std::string updates_json(const std::vector<Assignment>& sets) {
  json::Array pairs;
  pairs.reserve(sets.size());
  for (const Assignment& a : sets) pairs.push_back(JsonValue(json::Array{JsonValue(a.field), a.value}));
  return JsonValue(std::move(pairs)).dump();
}

// The steps as logged text when they read back; otherwise nothing, and the
// update is logged as its puts (a step holding a non-finite number would not
// replay).
std::optional<std::string> replayable_steps(const Pipeline& steps) {
  std::string text = pipeline_json(steps);
  try {
    (void)parse_pipeline(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return text;
}

// Whether the selection reads an index that replay does not keep current
// (spatial grid, vector graphs, BM25, search) or a score built from one: the
// same steps run at replay would select other nodes, so such an UPDATE is
// logged as its puts.
bool selection_reads_indexes(const Pipeline& steps);

bool step_reads_indexes(const Step& st) {
  if (is_spatial_step(st.kind())) return true;
  switch (st.kind()) {
    case StepKind::VectorNear:
    case StepKind::SearchFilter:
    case StepKind::Bm25Filter:
    case StepKind::ScoreProject:
    case StepKind::SortByVector:
    case StepKind::SortByExpr:
      return true;
    case StepKind::WhereNot:
      return step_reads_indexes(*std::get<step::WhereNot>(st).inner);
    case StepKind::WhereOr:
      for (const Pipeline& branch : std::get<step::WhereOr>(st).branches)
        if (selection_reads_indexes(branch)) return true;
      return false;
    case StepKind::Intersect:
      return selection_reads_indexes(std::get<step::Intersect>(st).steps);
    case StepKind::Union:
      return selection_reads_indexes(std::get<step::Union>(st).steps);
    case StepKind::Subtract:
      return selection_reads_indexes(std::get<step::Subtract>(st).steps);
    case StepKind::Having:
      return selection_reads_indexes(std::get<step::Having>(st).filters);
    default:
      return false;
  }
}

bool selection_reads_indexes(const Pipeline& steps) {
  for (const Step& st : steps)
    if (step_reads_indexes(st)) return true;
  return false;
}

std::vector<Hit> select_rows(const Engine& engine, Pipeline steps) {
  SelectInput in;
  in.steps = std::move(steps);
  return execute_select(engine, std::move(in));
}

uint64_t general_update(Engine& engine, stmt::Update& s) {
  struct Doc {
    std::string slug;
    JsonValue value;
  };
  std::vector<Doc> docs;
  for (Hit& row : select_rows(engine, std::move(s.steps))) {
    const auto node = engine.node_by_id(row.node_id);
    if (!node) continue;
    auto value = engine.decode_payload(node->payload_offset, node->payload_len);
    if (!value) continue;
    docs.push_back({std::string(node->slug), std::move(*value)});
  }
  auto schema_of_doc = [&](const Doc& d) -> const TableSchema* {
    const JsonValue* c = d.value.find("_collection");
    return c != nullptr && c->is_string() ? engine.table_schema(c->as_string()) : nullptr;
  };
  // An assignment is stored as a vector unless the document's table declares
  // the column GEO.
  auto is_vector_assignment = [](const TableSchema* schema, const Assignment& a) {
    if (schema != nullptr)
      for (const FieldDef& f : schema->fields)
        if (f.ty == FieldType::Geo && f.name == a.field) return false;
    return is_vector_like(a.value);
  };
  // Vectors are refused before anything of the statement is logged.
  for (const Doc& d : docs) {
    const TableSchema* schema = schema_of_doc(d);
    for (const Assignment& a : s.assignments) {
      if (!is_vector_assignment(schema, a)) continue;
      if (auto refusal = non_finite_vector_error(a.field, *collect_f32_vector(a.value.as_array())))
        throw EngineError::invalid_value(std::move(*refusal));
    }
  }
  BatchFrame frame(engine, true);
  std::vector<std::string> touched;
  for (Doc& d : docs) {
    const TableSchema* schema = schema_of_doc(d);
    if (schema != nullptr) check_row_types(schema->fields, s.assignments);
    std::vector<std::pair<std::string, std::vector<float>>> pending;
    for (const Assignment& a : s.assignments) {
      if (is_vector_assignment(schema, a)) {
        pending.emplace_back(a.field, *collect_f32_vector(a.value.as_array()));
      } else if (d.value.is_object()) {
        d.value.set(a.field, schema != nullptr ? column_value(schema->fields, a.field, a.value) : a.value);
      }
    }
    if (schema != nullptr && d.value.is_object())
      for (const FieldDef& f : schema->fields)
        if (f.generated) d.value.set(f.name, JsonValue(evaluate_gen_expr(*f.generated, d.value)));
    try {
      engine.put(d.slug, d.value.dump());
    } catch (const json::Error& e) {
      throw json_error_to_engine_error(e);
    } catch (const IoError& e) {
      throw EngineError::invalid_value(e.what());
    }
    for (const auto& [field, data] : pending) {
      store_batch_vector(engine, d.slug, field, data);
      bool seen = false;
      for (const std::string& t : touched) seen = seen || t == field;
      if (!seen) touched.push_back(field);
    }
  }
  rebuild_declared_hnsw(engine, touched);
  frame.finish();
  return docs.size();
}

}  // namespace

uint64_t apply_update(Engine& engine, const Pipeline& steps,
                      const std::vector<Assignment>& assignments_as_written, int64_t now_ms) {
  struct Target {
    std::string slug;
    std::string collection;
    std::string text;
  };
  std::vector<Target> targets;
  {
    std::vector<Hit> rows = select_rows(engine, steps);
    targets.reserve(rows.size());
    for (const Hit& row : rows) {
      const auto node = engine.node_by_id(row.node_id);
      if (!node) continue;
      auto text = engine.node_json(node->payload_offset, node->payload_len);
      if (!text) continue;
      targets.push_back({std::string(node->slug), std::string(node->collection), std::move(*text)});
    }
  }
  if (targets.empty()) return 0;
  const TableSchema* schema = engine.table_schema(targets.front().collection);
  std::vector<Assignment> assignments = assignments_as_written;
  if (schema != nullptr) {
    check_row_types(schema->fields, assignments);
    for (Assignment& a : assignments) a.value = column_value(schema->fields, a.field, std::move(a.value));
  }

  // One edit per name, the last assignment winning; the time stamp last.
  std::vector<StampEdit> edits;
  for (const Assignment& a : assignments) {
    std::string value = a.value.dump();
    bool replaced = false;
    for (StampEdit& e : edits)
      if (e.key == a.field) {
        e.value = value;
        replaced = true;
      }
    if (!replaced) edits.push_back({a.field, std::move(value)});
  }
  std::erase_if(edits, [](const StampEdit& e) { return e.key == "_updated_unix"; });
  edits.push_back({"_updated_unix", std::to_string(now_ms)});

  std::vector<std::string> new_texts;
  new_texts.reserve(targets.size());
  for (const Target& t : targets) {
    auto spliced = apply_stamps(t.text, edits);
    // A stored payload that is not an object text keeps its bytes.
    new_texts.push_back(spliced ? std::move(*spliced) : t.text);
  }
  // Everything the store would refuse is refused before anything is
  // written, so that the log never holds an UPDATE that memory does not.
  std::vector<JsonValue> docs;
  docs.reserve(targets.size());
  for (const std::string& text : new_texts) {
    try {
      docs.push_back(json::parse(text));
    } catch (const json::Error&) {
      throw Panic("spliced JSON bytes were not valid UTF-8");
    }
    if (!docs.back().is_object()) throw EngineError::invalid_value("payload must be a JSON object");
    if (text.size() > kMaxPayloadLen)
      throw EngineError::invalid_value(payload_too_large_message(text.size()));
  }

  // As every write: payloads first (unreferenced until the records point at
  // them), then the log, then memory.
  std::vector<PayloadLocation> places;
  places.reserve(targets.size());
  for (const std::string& text : new_texts) places.push_back(engine.store_payload(text));
  if (engine.wal()) {
    std::optional<std::string> steps_text;
    if (engine.wal_mode() == static_cast<uint8_t>(WalMode::Logical) && !selection_reads_indexes(steps))
      steps_text = replayable_steps(steps);
    if (steps_text) {
      engine.wal()->append_update(*steps_text, updates_json(assignments), now_ms);
    } else {
      // One batch of puts and at most one sync.
      std::vector<WalEntry> puts;
      puts.reserve(targets.size());
      for (size_t i = 0; i < targets.size(); ++i)
        puts.emplace_back(wal::Put{targets[i].slug, new_texts[i]});
      engine.wal()->append_batch(puts, "quvelon: WAL batch write failed");
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    try {
      engine.put_node(targets[i].slug, new_texts[i], docs[i], StampMode::Keep, places[i]);
    } catch (const IoError& e) {
      throw EngineError::invalid_value(e.what());
    }
  }
  return targets.size();
}

uint64_t exec_update(Engine& engine, stmt::Update s) {
  if (needs_general_path(engine, s.assignments)) return general_update(engine, s);
  return apply_update(engine, s.steps, s.assignments, now_millis());
}

uint64_t exec_delete(Engine& engine, stmt::Delete s) {
  std::vector<std::string> slugs;
  for (Hit& row : select_rows(engine, std::move(s.steps))) slugs.push_back(std::move(row.slug));
  BatchFrame frame(engine, true);
  for (const std::string& slug : slugs) engine.remove(slug);
  frame.finish();
  return slugs.size();
}

}  // namespace quvelon
