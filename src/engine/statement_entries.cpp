// The engine's statement entries: thin calls through the statement layer that
// the layer above installed (statement_entries.h).
#include "engine/statement_entries.h"

#include <utility>

#include "engine/engine.h"
#include "util/io_error.h"

namespace quvelon {

namespace {

// Set once while the program starts, before any engine exists; read only after.
const StatementEntries* installed_entries = nullptr;

}  // namespace

void install_statement_entries(const StatementEntries* entries) noexcept {
  // Only the pointer is stored, and a later call replaces it. The plain write has no
  // synchronisation, so it must come before other threads can call statement_entries().
  installed_entries = entries;
}

const StatementEntries& statement_entries() {
  // Tested on every call, so a missing layer shows up as a Panic at the first statement rather
  // than as a null dereference.
  if (installed_entries == nullptr)
    throw Panic("quvelon: the statement layer is not linked into this program");
  return *installed_entries;
}

std::vector<Hit> Engine::query(std::string_view sql) const {
  return statement_entries().query(*this, sql);
}

std::vector<Hit> Engine::query(std::string_view sql, std::vector<json::Value> params) const {
  // `params` was taken by value, so it is moved on and the parameter list is not copied a second
  // time.
  return statement_entries().query(*this, sql, std::move(params));
}

std::vector<Hit> Engine::query_tokens(std::vector<Token>&& tokens,
                                      std::vector<json::Value> params) const {
  // A named rvalue reference is an lvalue, so std::move is needed again to bind to the entry's
  // `&&` parameter.
  return statement_entries().query_tokens(*this, std::move(tokens), std::move(params));
}

std::vector<Hit> Engine::query_prepared(const PreparedRead& stmt,
                                        std::vector<json::Value> params) const {
  return statement_entries().query_prepared(*this, stmt, std::move(params));
}

std::vector<Hit> Engine::explain(std::string_view sql, bool analyze) const {
  return statement_entries().explain(*this, sql, analyze);
}

std::vector<Hit> Engine::show(std::string_view sql) const {
  return statement_entries().show(*this, sql);
}

std::optional<std::string> Engine::schema_ddl(std::string_view collection) const {
  return statement_entries().schema_ddl(*this, collection);
}

uint64_t Engine::execute(std::string_view sql, std::vector<json::Value> params) {
  // Unlike the read entries, this member is not const: the layer receives a mutable Engine and can
  // change it.
  return statement_entries().execute(*this, sql, std::move(params));
}

}  // namespace quvelon
