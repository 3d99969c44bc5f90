// DB methods for statements and descriptions: execute, show, schema_ddl.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "hit.h"
#include "params.h"

namespace quvelon::py {

// Runs a statement that may write, hence the exclusive borrow, and returns the engine's count as
// an int. Errors surface in a fixed order: argument shape, borrow, sql text, params, then closed
// database.
PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "params"};
  // Two parameters of which one is required, so params may be left out.
  static const Signature kSig{"DB.execute()", kNames, 2, 1};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view sql;
  std::optional<std::vector<PyObject*>> items;
  if (!to_text(argv[0], "sql", sql) || !extract_params_arg(argv[1], items)) return nullptr;
  // Stays empty when no params are given, so the engine receives an empty vector in that case,
  // just as for an empty list.
  std::vector<JsonValue> params;
  if (items && !convert_params(std::move(*items), params)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    const uint64_t n = db->engine->execute(sql, std::move(params));
    return PyLong_FromUnsignedLongLong(n);
  });
}

// Read-only counterpart of execute: it takes the shared borrow, accepts no params and returns rows
// instead of a count.
PyObject* db_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql"};
  static const Signature kSig{"DB.show()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view sql;
  if (!to_text(argv[0], "sql", sql)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return interruptible([&]() -> PyObject* {
    std::vector<Hit> rows = db->engine->show(sql);
    return rows_to_hits(rows);
  });
}

// Returns the collection's description as a str. None means the engine had no description to give,
// while a closed database raises, so callers can tell the two apart.
PyObject* db_schema_ddl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const char* const kNames[] = {"collection"};
  static const Signature kSig{"DB.schema_ddl()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view collection;
  if (!to_text(argv[0], "collection", collection)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const std::optional<std::string> ddl = db->engine->schema_ddl(collection);
    if (!ddl) Py_RETURN_NONE;
    return str_from_utf8(*ddl);
  });
}

}  // namespace quvelon::py
