// DB methods for read queries: query, prepare, query_prepared and explain.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "hit.h"
#include "params.h"
#include "prepared_query.h"
#include "sql/lexer.h"
#include "sql/query.h"

namespace quvelon::py {

// A prepared query is its text's tokens and a plan that the text alone decides (each run
// reads the engine afresh), so running a kept one answers what parsing the text again
// would, errors included, across writes and schema changes alike. At most kEntries texts
// of at most kLongestText bytes are kept; when the cache is full it starts over. The
// interpreter lock, held through every call, guards it; a run holds its own reference
// to the query it runs.
struct ReadCache {
  static constexpr size_t kEntries = 64;
  static constexpr size_t kLongestText = 4096;
  std::unordered_map<std::string, std::shared_ptr<const PreparedRead>> by_text;
};

void drop_read_cache(DBObject* db) noexcept {
  delete db->read_cache;
  db->read_cache = nullptr;
}

namespace {

// The kept prepared form of `sql`, or a new one kept from now on; tokenizing errors as
// parsing the text does. Nothing for a text too long to keep.
std::shared_ptr<const PreparedRead> cached_read(DBObject* db, std::string_view sql) {
  if (sql.size() > ReadCache::kLongestText) return nullptr;
  std::string text(sql);
  if (db->read_cache != nullptr) {
    const auto it = db->read_cache->by_text.find(text);
    if (it != db->read_cache->by_text.end()) return it->second;
  }
  std::vector<Token> tokens = tokenize(sql);
  check_query_nesting(tokens);
  auto made = std::make_shared<const PreparedRead>(std::move(tokens));
  if (db->read_cache == nullptr) db->read_cache = new ReadCache;
  if (db->read_cache->by_text.size() >= ReadCache::kEntries) db->read_cache->by_text.clear();
  db->read_cache->by_text.emplace(std::move(text), made);
  return made;
}

}  // namespace

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "params"};
  static const Signature kSig{"DB.query()", kNames, 2, 1};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view sql;
  std::optional<std::vector<PyObject*>> items;
  if (!to_text(argv[0], "sql", sql) || !extract_params_arg(argv[1], items)) return nullptr;
  std::optional<std::vector<JsonValue>> params;
  if (items) {
    params.emplace();
    if (!convert_params(std::move(*items), *params)) return nullptr;
  }
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    const std::shared_ptr<const PreparedRead> stmt = params ? cached_read(db, sql) : nullptr;
    std::vector<Hit> rows = stmt     ? engine.query_prepared(*stmt, std::move(*params))
                            : params ? engine.query(sql, std::move(*params))
                                     : engine.query(sql);
    return rows_to_hits(rows);
  });
}

PyObject* db_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql"};
  static const Signature kSig{"DB.prepare()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view sql;
  if (!to_text(argv[0], "sql", sql)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    std::vector<Token> tokens = tokenize(sql);
    check_query_nesting(tokens);
    return new_prepared_query(std::move(tokens));
  });
}

PyObject* db_query_prepared(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const char* const kNames[] = {"stmt", "params"};
  static const Signature kSig{"DB.query_prepared()", kNames, 2, 1};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  PyTypeObject* pq_type = PreparedQueryObject::lazy_type_object();  // borrowed
  if (pq_type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(argv[0], pq_type)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(argv[0]));  // new reference
    if (type_name == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError,
                 "argument 'stmt': '%U' object cannot be converted to 'PreparedQuery'", type_name);
    Py_DECREF(type_name);
    return nullptr;
  }
  auto* stmt = reinterpret_cast<PreparedQueryObject*>(argv[0]);
  Borrow stmt_borrow(stmt->borrow_flag, Borrow::Kind::Shared);
  if (!stmt_borrow.ok()) return nullptr;
  std::optional<std::vector<PyObject*>> items;
  if (!extract_params_arg(argv[1], items)) return nullptr;
  std::vector<JsonValue> params;
  if (items && !convert_params(std::move(*items), params)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    std::vector<Hit> rows = db->engine->query_prepared(*stmt->read, std::move(params));
    return rows_to_hits(rows);
  });
}

PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "analyze"};
  static const Signature kSig{"DB.explain()", kNames, 2, 1};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view sql;
  bool analyze = false;
  if (!to_text(argv[0], "sql", sql)) return nullptr;
  if (argv[1] != nullptr && !to_flag(argv[1], "analyze", analyze)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    std::vector<Hit> rows = db->engine->explain(sql, analyze);
    return rows_to_hits(rows);
  });
}

}  // namespace quvelon::py
