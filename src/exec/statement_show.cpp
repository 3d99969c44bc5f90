// SHOW statements and the CREATE TABLE text of a declared schema.
#include "exec/statement_show.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "exec/execute.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// Appends a name so that the statement reader reads it back as the same name:
// bare when it is a plain ASCII word that is no keyword (a keyword would read
// back in lower case, other characters would split it or end the list), else
// between double quotes with each double quote doubled.
void append_sql_name(std::string& out, std::string_view name) {
  // An empty name or one that starts with a digit goes between quotes as well.
  bool bare = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (const char c : name)
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  Keyword kw;
  if (bare && !keyword_from_upper(ascii_upper(name), &kw)) {
    out += name;
    return;
  }
  // For example, a"b is written as "a""b".
  out += '"';
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// Builds the statement from the declared schema, giving nothing when the collection has none. Each
// column contributes its name, type and primary key mark, as in CREATE TABLE docs (code TEXT
// PRIMARY KEY, n INTEGER).
std::optional<std::string> schema_ddl_text(const Engine& engine, std::string_view collection) {
  const TableSchema* schema = engine.table_schema(collection);
  if (schema == nullptr) return std::nullopt;
  std::string out = "CREATE TABLE ";
  append_sql_name(out, schema->collection);
  out += " (";
  bool first = true;
  for (const FieldDef& f : schema->fields) {
    if (!first) out += ", ";
    first = false;
    append_sql_name(out, f.name);
    out += ' ';
    out += field_type_sql_name(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
  }
  out += ')';
  return out;
}

namespace {

// `from` and `to` are filled only for Edges, and `name` only for Collection and CreateTable.
struct ShowCommand {
  enum class Form { Tables, Edges, Collection, CreateTable } form = Form::Tables;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string name;
};

// The token after SHOW picks the form. TABLES and EDGES arrive as plain identifiers and are
// compared in upper case, so they match in any case; another identifier is taken as a collection
// name. CREATE and TABLE are keywords and need their own branches.
ShowCommand parse_show(std::string_view sql) {
  Parser p(tokenize(sql), {});
  p.expect_keyword(Keyword::Show, "SHOW");
  ShowCommand cmd;
  const Token& t = p.peek();
  if (t.kind == TokenKind::Ident) {
    const std::string word = ascii_upper(t.text);
    if (word == "TABLES") {
      p.advance();
      cmd.form = ShowCommand::Form::Tables;
    } else if (word == "EDGES") {
      p.advance();
      cmd.form = ShowCommand::Form::Edges;
      if (p.eat_keyword(Keyword::From)) cmd.from = p.expect_ident();
      if (p.eat_keyword(Keyword::To)) cmd.to = p.expect_ident();
    } else {
      cmd.form = ShowCommand::Form::Collection;
      cmd.name = p.expect_ident();
    }
  } else if (t.is_keyword(Keyword::Create)) {
    p.advance();
    p.expect_keyword(Keyword::Table, "TABLE");
    cmd.form = ShowCommand::Form::CreateTable;
    cmd.name = p.expect_ident();
  } else if (t.is_keyword(Keyword::Table)) {
    // With a name after it, TABLE means the same as CREATE TABLE; without one, it lists the
    // tables.
    p.advance();
    if (p.at(TokenKind::Ident)) {
      cmd.form = ShowCommand::Form::CreateTable;
      cmd.name = p.expect_ident();
    } else {
      cmd.form = ShowCommand::Form::Tables;
    }
  } else {
    p.fail_expected_token("TABLES, CREATE TABLE, EDGES, or a collection name");
  }
  return cmd;
}

Hit row_of(JsonValue payload) {
  Hit h;
  h.payload = std::move(payload);
  return h;
}

// Calls fn(id, NodeData) for every stored node: the node map and, in a paged
// open, the nodes only the files hold.
template <typename Fn>
void for_each_stored_node(const Engine& engine, Fn&& fn) {
  // Only the id of each visit is used, and the node is looked up by it; an id that yields no node
  // is skipped. `fn` gets a reference to a local value that ends with the call, so callers must
  // copy what they keep.
  engine.for_each_stored_payload([&](uint64_t id, PayloadLocation) {
    if (const std::optional<NodeData> node = engine.node_by_id(id)) fn(id, *node);
  });
}

// Each map value holds the node count and the sum of payload lengths: two nodes of 10 and 30 bytes
// give count 2 and size_bytes 40. The map's order makes the rows come out sorted by name.
std::vector<Hit> show_tables(const Engine& engine) {
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> tables;
  for_each_stored_node(engine, [&](uint64_t, const NodeData& node) {
    if (node.collection.empty()) return;
    auto it = tables.find(node.collection);
    // A key string is built only when a collection is first met; the lookup above compares without
    // one, thanks to std::less<>.
    if (it == tables.end()) it = tables.emplace(std::string(node.collection), std::make_pair(0, 0)).first;
    ++it->second.first;
    it->second.second += node.payload_len;
  });
  // Named collections without members, and declared tables, are listed empty.
  for (const auto& [cid, name] : engine.collection_names()) tables.try_emplace(std::string(name), 0, 0);
  // try_emplace leaves an existing entry alone, so counted totals survive and a name known from
  // several sources is listed once.
  for (const auto& [name, schema] : engine.table_schemas()) tables.try_emplace(name, 0, 0);
  std::vector<Hit> rows;
  rows.reserve(tables.size());
  for (const auto& [name, cs] : tables)
    rows.push_back(row_of(JsonValue::object(
        {{"count", JsonValue(cs.first)}, {"name", JsonValue(name)}, {"size_bytes", JsonValue(cs.second)}})));
  return rows;
}

// The member "key" of a row's payload when it is a string, else "".
std::string_view row_key(const Hit& h, std::string_view key) {
  // The view points into the row's own payload, so it must not outlive the row or a change to it.
  if (!h.payload) return {};
  const JsonValue& v = h.payload->get(key);
  return v.is_string() ? std::string_view(v.as_string()) : std::string_view();
}

// Works in two ways. Without FROM it groups the edges of all collections by source, type and
// target; with FROM it groups one collection's edges by type alone, and TO only filters them. Both
// walk outgoing edges, so an edge is counted at its source node.
std::vector<Hit> show_edges(const Engine& engine, const ShowCommand& cmd) {
  const auto& type_names = engine.edge_store().type_names();
  std::vector<Hit> rows;
  if (!cmd.from) {
    std::map<std::tuple<std::string, std::string, std::string>, uint64_t> groups;
    for_each_stored_node(engine, [&](uint64_t id, const NodeData& node) {
      if (node.collection.empty()) return;
      for (const AdjEntry& e : engine.out_edges(id)) {
        const auto type = type_names.find(e.edge_type);
        // An edge whose type has no registered name is left out of the counts.
        if (type == type_names.end()) continue;
        const auto target = engine.node_by_id(e.neighbour);
        // The target's collection is part of the group key, so an edge without one cannot be
        // placed.
        if (!target || target->collection.empty()) continue;
        ++groups[{std::string(node.collection), type->second, std::string(target->collection)}];
      }
    });
    for (const auto& [key, count] : groups)
      rows.push_back(row_of(JsonValue::object({{"count", JsonValue(count)},
                                               {"from", JsonValue(std::get<0>(key))},
                                               {"to", JsonValue(std::get<2>(key))},
                                               {"type", JsonValue(std::get<1>(key))}})));
    // The map already yields rows by source, type and target; a stable sort on "from" keeps the
    // type and target order within each source.
    std::stable_sort(rows.begin(), rows.end(), [](const Hit& a, const Hit& b) {
      return row_key(a, "from") < row_key(b, "from");
    });
    return rows;
  }
  // The requested names are hashed once, and each node's collection is then matched by hash, not
  // by text.
  const uint64_t from_cid = seahash(*cmd.from);
  const std::optional<uint64_t> to_cid =
      cmd.to ? std::optional<uint64_t>(seahash(*cmd.to)) : std::nullopt;
  std::map<std::string, uint64_t> groups;
  for_each_stored_node(engine, [&](uint64_t id, const NodeData& node) {
    if (node.collection.empty() || seahash(node.collection) != from_cid) return;
    for (const AdjEntry& e : engine.out_edges(id)) {
      const auto type = type_names.find(e.edge_type);
      if (type == type_names.end()) continue;
      // The target node is fetched only when TO is given; without it an edge counts whatever it
      // leads to.
      if (to_cid) {
        const auto target = engine.node_by_id(e.neighbour);
        if (!target || target->collection.empty() || seahash(target->collection) != *to_cid)
          continue;
      }
      ++groups[type->second];
    }
  });
  for (const auto& [type, count] : groups) {
    json::Object members{{"count", JsonValue(count)}, {"from", JsonValue(*cmd.from)},
                         {"type", JsonValue(type)}};
    // The row has a "to" member only when the statement named one.
    if (cmd.to) members.emplace_back("to", JsonValue(*cmd.to));
    rows.push_back(row_of(JsonValue::object(std::move(members))));
  }
  return rows;
}

// Null tells nothing about a field's type, so it gives no answer and a later node may supply one.
// An array is VECTOR unless some element is not a number: [1, 2] and [] are VECTOR, [1, "a"] is
// JSON.
std::optional<std::string_view> inferred_type(const JsonValue& v) {
  switch (v.kind()) {
    case json::Kind::Null: return std::nullopt;
    case json::Kind::Bool: return "BOOLEAN";
    case json::Kind::F64: return "REAL";
    case json::Kind::U64:
    case json::Kind::I64: return "INTEGER";
    case json::Kind::String: return "TEXT";
    case json::Kind::Array:
      for (const JsonValue& e : v.as_array())
        if (!e.is_number()) return "JSON";
      return "VECTOR";
    case json::Kind::Object: return "JSON";
  }
  return std::nullopt;
}

// A declared schema settles the answer without reading any node. Otherwise the collection's nodes
// are decoded, and the first value with a known type decides each field: null, then 1, then "x"
// gives INTEGER.
std::vector<Hit> show_collection(const Engine& engine, const std::string& name) {
  std::vector<Hit> rows;
  if (const TableSchema* schema = engine.table_schema(name)) {
    for (const FieldDef& f : schema->fields)
      rows.push_back(row_of(JsonValue::object({{"field", JsonValue(f.name)},
                                               {"primary_key", JsonValue(f.is_primary_key)},
                                               {"source", JsonValue("declared")},
                                               {"type", JsonValue(field_type_sql_name(f.ty))}})));
    return rows;
  }
  const uint64_t cid = seahash(name);
  // The stored type views point at string literals from inferred_type, so they stay valid after
  // each decoded document is gone.
  std::map<std::string, std::string_view> fields;
  for_each_stored_node(engine, [&](uint64_t, const NodeData& node) {
    if (node.collection.empty() || seahash(node.collection) != cid) return;
    const auto doc = engine.decode_payload(node.payload_offset, node.payload_len);
    // A payload that does not decode to an object adds no fields, and the scan goes on.
    if (!doc || !doc->is_object()) return;
    for (const auto& [key, value] : doc->as_object()) {
      // These four members are left out of the inferred list; the declared list above has no such
      // filter.
      if (key == "_id" || key == "_collection" || key == "_created_unix" || key == "_updated_unix")
        continue;
      if (fields.contains(key)) continue;
      if (const auto type = inferred_type(value)) fields.emplace(key, *type);
    }
  });
  for (const auto& [field, type] : fields)
    rows.push_back(row_of(JsonValue::object({{"field", JsonValue(field)},
                                             {"source", JsonValue("inferred")},
                                             {"type", JsonValue(type)}})));
  return rows;
}

}  // namespace

// Parses first, so a malformed statement fails before the engine is read.
std::vector<Hit> run_show(const Engine& engine, std::string_view sql) {
  const ShowCommand cmd = parse_show(sql);
  switch (cmd.form) {
    case ShowCommand::Form::Tables:
      return show_tables(engine);
    case ShowCommand::Form::Edges:
      return show_edges(engine, cmd);
    case ShowCommand::Form::Collection:
      return show_collection(engine, cmd.name);
    case ShowCommand::Form::CreateTable: {
      // A collection without a declared schema still gives one row, whose text is an SQL comment
      // and not an error.
      const auto ddl = schema_ddl_text(engine, cmd.name);
      std::vector<Hit> rows;
      rows.push_back(row_of(JsonValue::object(
          {{"ddl", JsonValue(ddl ? *ddl : "-- no CREATE TABLE declared for '" + cmd.name + "'")}})));
      return rows;
    }
  }
  return {};
}

}  // namespace quvelon
