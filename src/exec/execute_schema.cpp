// CREATE TABLE, DROP TABLE and ALTER TABLE.
//
// Each statement logs its entry before it changes anything; the unlogged
// halves (`apply_drop_table`, `apply_alter_table`) are what log replay runs.
// ALTER TABLE logs the change before validating it, so a refused change is in
// the log too and its replay is refused the same way.
//
// Documents that ALTER TABLE rewrites are stored again without a log entry
// (the logged change replays the rewrite) with their stamps kept; the node
// write keeps the field indexes current, and the indexes keyed by the old
// names are built again under the new ones. RENAME COLUMN also moves the
// table's stored vectors and its search declarations to the new name.
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "exec/execute.h"
#include "util/seahash.h"

namespace quvelon {

// ---- CREATE TABLE / DROP TABLE -----------------------------------------------------

uint64_t exec_create_table(Engine& engine, stmt::CreateTable s) {
  if (engine.wal()) {
    std::string text;
    serialize_table_schema(text, s.schema);
    engine.wal()->append_create_table(s.collection, text);
  }
  engine.set_table_schema(std::move(s.collection), std::move(s.schema));
  return 1;
}

uint64_t apply_drop_table(Engine& engine, std::string_view table) {
  const uint64_t cid = seahash(table);
  std::vector<std::string> slugs;
  engine.collection_node_ids(cid).for_each([&](uint64_t id) {
    if (const auto node = engine.node_by_id(id)) slugs.emplace_back(node->slug);
  });
  DeferredIndexUpkeep upkeep(engine);
  for (const std::string& slug : slugs) engine.delete_node(slug);
  engine.forget_pending_search(table);
  engine.drop_field_indexes_of(cid);
  engine.drop_field_index_files_of(cid);
  engine.drop_table_schema(table);
  upkeep.finish();
  return slugs.size();
}

uint64_t exec_drop_table(Engine& engine, stmt::DropTable s) {
  const bool exists = engine.table_schema(s.collection) != nullptr ||
                      engine.collection_node_ids(seahash(s.collection)).size() > 0;
  if (!exists) {
    if (s.if_exists) return 0;
    throw EngineError::invalid_value("table '" + s.collection + "' does not exist");
  }
  if (engine.wal()) engine.wal()->append_drop_table(s.collection);
  return apply_drop_table(engine, s.collection);
}

// ---- ALTER TABLE ----------------------------------------------------------------------

namespace {

[[noreturn]] void no_table(std::string_view table) {
  throw EngineError::invalid_value("table '" + std::string(table) + "' does not exist");
}
[[noreturn]] void no_column(std::string_view column, std::string_view table) {
  throw EngineError::invalid_value("column '" + std::string(column) + "' does not exist in '" +
                                   std::string(table) + "'");
}
[[noreturn]] void column_exists(std::string_view column, std::string_view table) {
  throw EngineError::invalid_value("column '" + std::string(column) + "' already exists in '" +
                                   std::string(table) + "'");
}

TableSchema& schema_of(Engine& engine, std::string_view table) {
  TableSchema* schema = engine.mutable_table_schema(table);
  if (schema == nullptr) no_table(table);
  return *schema;
}

FieldDef* column_of(TableSchema& schema, std::string_view name) {
  for (FieldDef& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<std::string>* name_lists(IndexHint& h, size_t i) {
  std::vector<std::string>* lists[] = {&h.hash, &h.range, &h.fulltext, &h.bm25, &h.spatial, &h.vector};
  return lists[i];
}
constexpr size_t kNameLists = 6;

// Rewrites the collection's documents with `edit` (which answers whether it
// changed the document); answers how many changed. Every new text is built
// before the first one is stored.
template <typename Edit>
uint64_t rewrite_documents(Engine& engine, uint64_t cid, Edit&& edit) {
  struct Rewrite {
    std::string slug;
    JsonValue doc;
  };
  std::vector<Rewrite> rewrites;
  engine.collection_node_ids(cid).for_each([&](uint64_t id) {
    const auto node = engine.node_by_id(id);
    if (!node) return;
    auto doc = engine.decode_payload(node->payload_offset, node->payload_len);
    if (!doc || !edit(*doc)) return;
    rewrites.push_back({std::string(node->slug), std::move(*doc)});
  });
  // The text indexes the rewrites touch are rebuilt once, at the end.
  DeferredIndexUpkeep upkeep(engine);
  for (const Rewrite& r : rewrites) {
    try {
      engine.put_node(r.slug, r.doc.dump(), r.doc, StampMode::Keep);
    } catch (const IoError& e) {
      upkeep.finish();
      throw EngineError::invalid_value(e.what());
    }
  }
  upkeep.finish();
  return rewrites.size();
}

uint64_t drop_column(Engine& engine, std::string_view table, const alter::DropColumn& op) {
  TableSchema& schema = schema_of(engine, table);
  FieldDef* column = column_of(schema, op.name);
  if (column == nullptr) {
    if (op.if_exists) return 0;
    no_column(op.name, table);
  }
  const std::string name = op.name;
  std::erase_if(schema.fields, [&](const FieldDef& f) { return f.name == name; });
  const bool in_fulltext = std::find(schema.indexes.fulltext.begin(), schema.indexes.fulltext.end(), name) != schema.indexes.fulltext.end();
  const bool in_bm25 = std::find(schema.indexes.bm25.begin(), schema.indexes.bm25.end(), name) != schema.indexes.bm25.end();
  const bool in_vector = std::find(schema.indexes.vector.begin(), schema.indexes.vector.end(), name) != schema.indexes.vector.end();
  for (size_t i = 0; i < kNameLists; ++i) std::erase(*name_lists(schema.indexes, i), name);
  const uint64_t cid = seahash(table);
  engine.drop_field_index(cid, name);
  const uint64_t changed = rewrite_documents(engine, cid, [&](JsonValue& doc) { return doc.erase(name); });
  if (in_fulltext && engine.has_gin_index(name)) rebuild_gin_index(engine, name);
  if (in_bm25 && engine.bm25_indexes().contains(name)) rebuild_bm25_index(engine, name);
  if (in_vector && engine.hnsw_graphs().contains(name)) rebuild_hnsw_index(engine, name);
  return changed;
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The indexes keyed by field name alone after a column of `table` went from
// `from` to `to` (its documents already rewritten): the table's vectors move to
// the new field, and the GIN, BM25 and HNSW structures of both names are built
// again from what now holds each name.
void move_field_indexes(Engine& engine, std::string_view table, const std::string& from,
                        const std::string& to) {
  const IndexHint& hint = schema_of(engine, table).indexes;
  engine.move_collection_vectors(seahash(table), from, to);
  if (engine.has_gin_index(from)) rebuild_gin_index(engine, from);
  if (lists(hint.fulltext, to)) engine.create_gin_index(to);
  if (engine.bm25_indexes().contains(field_key(from))) rebuild_bm25_index(engine, from);
  if (lists(hint.bm25, to)) engine.create_bm25_index(to);
  if (engine.hnsw_graphs().contains(field_key(from))) rebuild_hnsw_index(engine, from);
  if (lists(hint.vector, to)) {
    // The new name keeps the parameters and the metric the old one had.
    if (const auto p = engine.hnsw_params().find(field_key(from));
        p != engine.hnsw_params().end() && !engine.hnsw_params().contains(to))
      engine.set_hnsw_params(to, p->second);
    if (const auto m = engine.hnsw_metrics().find(field_key(from));
        m != engine.hnsw_metrics().end() && !engine.hnsw_metrics().contains(to))
      engine.set_hnsw_metric(to, m->second);
    Engine::HnswParams params;
    if (const auto p = engine.hnsw_params().find(field_key(to)); p != engine.hnsw_params().end())
      params = p->second;
    (void)engine.hnsw_build(to, params.m, params.ef_construction, engine.hnsw_metric_of(to));
  }
}

uint64_t rename_column(Engine& engine, std::string_view table, const alter::RenameColumn& op) {
  TableSchema& schema = schema_of(engine, table);
  FieldDef* column = column_of(schema, op.old_name);
  if (column == nullptr) no_column(op.old_name, table);
  if (column_of(schema, op.new_name) != nullptr) column_exists(op.new_name, table);
  column->name = op.new_name;
  for (size_t i = 0; i < kNameLists; ++i)
    for (std::string& f : *name_lists(schema.indexes, i))
      if (f == op.old_name) f = op.new_name;
  // Before the rewrites, so that the search upkeep they trigger reads the new names.
  bool searched = false;
  for (std::vector<std::string>& fields : schema.indexes.search)
    for (std::string& f : fields)
      if (f == op.old_name) {
        f = op.new_name;
        searched = true;
      }
  const uint64_t cid = seahash(table);
  const uint64_t changed = rewrite_documents(engine, cid, [&](JsonValue& doc) {
    const JsonValue* v = doc.find(op.old_name);
    if (v == nullptr) return false;
    JsonValue moved = *v;
    doc.erase(op.old_name);
    doc.set(op.new_name, std::move(moved));
    return true;
  });
  if (engine.drop_field_index(cid, op.old_name)) {
    engine.drop_field_index(cid, op.new_name);
    engine.create_btree_index(table, op.new_name);
  }
  move_field_indexes(engine, table, op.old_name, op.new_name);
  if (searched) engine.rebuild_collection_search(table);
  return changed;
}

uint64_t rename_table(Engine& engine, std::string_view table, const alter::RenameTable& op) {
  if (engine.table_schema(op.new_name) != nullptr)
    throw EngineError::invalid_value("table '" + op.new_name + "' already exists");
  TableSchema* found = engine.mutable_table_schema(table);
  if (found == nullptr) no_table(table);
  TableSchema schema = std::move(*found);
  engine.drop_table_schema(table);
  schema.collection = op.new_name;
  engine.set_table_schema(op.new_name, std::move(schema));

  const uint64_t old_cid = seahash(table);
  const uint64_t new_cid = seahash(op.new_name);
  const uint64_t listed = engine.collection_node_ids(old_cid).size();
  rewrite_documents(engine, old_cid, [&](JsonValue& doc) {
    doc.set("_collection", JsonValue(op.new_name));
    return true;
  });
  // Its members moved: the old name is no collection any more.
  if (old_cid != new_cid) engine.forget_collection_name(old_cid);
  std::vector<std::string> indexed;
  for (const auto& [key, ix] : engine.field_indexes())
    if (key.first == old_cid) indexed.push_back(key.second);
  for (const std::string& field : indexed) {
    engine.drop_field_index(old_cid, field);
    engine.drop_field_index(new_cid, field);
    engine.create_btree_index(op.new_name, field);
  }
  return listed;
}

}  // namespace

uint64_t apply_alter_table(Engine& engine, std::string_view table, const AlterTableOp& op) {
  switch (op.kind()) {
    case AlterTableOpKind::AddColumn: {
      TableSchema& schema = schema_of(engine, table);
      const FieldDef& def = std::get<alter::AddColumn>(op).def;
      if (column_of(schema, def.name) != nullptr) column_exists(def.name, table);
      schema.fields.push_back(def);
      return 0;
    }
    case AlterTableOpKind::DropColumn:
      return drop_column(engine, table, std::get<alter::DropColumn>(op));
    case AlterTableOpKind::RenameColumn:
      return rename_column(engine, table, std::get<alter::RenameColumn>(op));
    case AlterTableOpKind::RenameTable:
      return rename_table(engine, table, std::get<alter::RenameTable>(op));
    case AlterTableOpKind::AlterColumnType: {
      const auto& change = std::get<alter::AlterColumnType>(op);
      TableSchema& schema = schema_of(engine, table);
      FieldDef* column = column_of(schema, change.name);
      if (column == nullptr) no_column(change.name, table);
      column->ty = change.ty;
      const auto& range = schema.indexes.range;
      if (std::find(range.begin(), range.end(), change.name) != range.end()) {
        engine.drop_field_index(seahash(table), change.name);
        engine.create_btree_index(table, change.name);
      }
      return 0;
    }
  }
  return 0;
}

uint64_t exec_alter_table(Engine& engine, stmt::AlterTable s) {
  if (engine.wal()) engine.wal()->append_alter_table(s.collection, alter_table_op_json(s.op));
  return apply_alter_table(engine, s.collection, s.op);
}

}  // namespace quvelon
