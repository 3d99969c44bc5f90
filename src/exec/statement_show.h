// SHOW: descriptions of the database from its in-memory structures.
//
//   SHOW TABLES                      {"name","count","size_bytes"} per collection
//   SHOW EDGES [FROM c [TO c2]]      edge counts by type (and collections)
//   SHOW CREATE TABLE c | SHOW TABLE c   {"ddl"}: the declared schema's text
//   SHOW c                           declared columns, or fields inferred from the nodes
//
// `run_show` parses the whole text itself (it must begin with SHOW; words
// after the form are ignored) and only reads the engine. Rows have an empty
// slug and a JSON object payload.
#pragma once

#include <string_view>
#include <vector>

#include "select/select.h"

namespace quvelon {

class Engine;

std::vector<Hit> run_show(const Engine& engine, std::string_view sql);

}  // namespace quvelon
