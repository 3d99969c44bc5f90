// DB methods for nodes: put, get, remove, contains, put_many and the bulk scope.
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "exec/catalog.h"
#include "hit.h"

namespace quvelon::py {
// Stores one JSON text under a key and returns None. The write needs the exclusive borrow, and
// unlike remove it raises on a closed database, so a lost write does not go unnoticed.
PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key", "json"};
  static const Signature kSig{"DB.put()", kNames, 2, 2};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view key, json;
  if (!to_text(argv[0], "key", key) || !to_text(argv[1], "json", json)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->put(key, json);
    Py_RETURN_NONE;
  });
}

// Returns the node's text as a str, or None when the engine has nothing for the key.
PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.get()", kNames, 1, 1};
  PyObject* argv[1];
  // Tries the short path for a call with a single positional argument first. Any other shape falls
  // through to parse_args, which handles the keyword form and reports wrong calls, so both paths
  // must leave the key in argv[0].
  if (!one_positional(args, nargs, kwnames, argv) && !parse_args(kSig, args, nargs, kwnames, argv))
    return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    // Buffer that node_text may use for the text it returns, so it has to outlive text. Both are
    // still alive when str_from_utf8 makes the Python string.
    std::string scratch;
    const auto text = node_text(*db->engine, key, scratch);
    if (!text) Py_RETURN_NONE;
    return str_from_utf8(*text);
  });
}

// Returns None in every successful case, so the result does not say whether the key existed. The
// key is still checked on a closed database: a wrong type raises before the call is ignored.
PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.remove()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) Py_RETURN_NONE;  // a closed database ignores removals
  return guarded([&]() -> PyObject* {
    db->engine->remove(key);
    Py_RETURN_NONE;
  });
}

// Uses the same two-step argument parsing as get, but answers True or False and never builds the
// node's text.
PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.contains()", kNames, 1, 1};
  PyObject* argv[1];
  if (!one_positional(args, nargs, kwnames, argv) && !parse_args(kSig, args, nargs, kwnames, argv))
    return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* { return PyBool_FromLong(db->engine->contains(key)); });
}

PyObject* db_put_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"pairs"};
  static const Signature kSig{"DB.put_many()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  // The whole list is converted before the engine is touched, so a malformed
  // item costs no partial write.
  OwnedRefs keep;
  // A flat array, two texts per pair: pair i has its key at 2 * i and its JSON at 2 * i + 1, so
  // three pairs give six entries. The views depend on keep, which must live as long as they are
  // used.
  std::vector<std::string_view> texts;
  if (!to_text_tuples(argv[0], "pairs", 2, keep, texts)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  // Runs under interruptible where the single put uses guarded. The int returned is the engine's
  // own count, not the length of the list passed in.
  return interruptible([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(db->engine->put_many(texts));
  });
}

// Opens the bulk scope and returns at once. The exclusive borrow covers only this call, not the
// scope, so other methods can run on the database until end_bulk.
PyObject* db_begin_bulk(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  db->engine->begin_bulk();
  Py_RETURN_NONE;
}

// Closes the scope begun by begin_bulk. The engine is reached through guarded here, so an error
// raised while finishing comes back from this call.
PyObject* db_end_bulk(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->end_bulk();
    Py_RETURN_NONE;
  });
}

}  // namespace quvelon::py
