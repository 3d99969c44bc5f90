// The rebuilds of the per-field indexes that several tables may share (GIN,
// BM25, HNSW), over the documents of the tables that still declare the field:
// what a dropped declaration or a renamed column leaves behind. With no such
// table or document the structure goes, and a query on the field falls back
// to what an undeclared field gets. The declarations themselves are changed
// by `Engine::create_index` and `Engine::drop_index` (index_declarations.cpp).
#pragma once

#include <string_view>

namespace quvelon {

class Engine;

void rebuild_gin_index(Engine& engine, std::string_view field);
void rebuild_bm25_index(Engine& engine, std::string_view field);
void rebuild_hnsw_index(Engine& engine, std::string_view field);

}  // namespace quvelon
