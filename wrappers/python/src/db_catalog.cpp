// DB methods that describe the data and look after memory: collection_names,
// edge_schema, edge_types_from_collection, node_count, edge_count, all_slugs,
// trim_memory, memory_report. Each is one engine call.
#include <string_view>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "exec/catalog.h"
#include "hit.h"

namespace quvelon::py {
namespace {

// A list of str from texts, in order.
PyObject* text_list(const std::vector<std::string_view>& texts) {
  // The list starts at full length with null slots, and the loop fills each slot exactly once.
  // Dropping it half filled is fine, because a list's deallocator skips null slots and releases
  // the strings already stored.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));  // new reference
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = str_from_utf8(texts[i]);  // new reference
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);  // steals `text`
  }
  return list;
}

}  // namespace

// The engine hands back views rather than owned strings, so text_list turns them into Python
// strings while the shared borrow is still held. The closed check comes after the borrow, which
// means a borrow conflict is reported before a closed database.
PyObject* db_collection_names(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* { return text_list(node_collection_names(*db->engine)); });
}

// Builds one (from, type, to) tuple per schema row, in the engine's order. The edge type sits in
// the middle, unlike the link methods, which take it last.
PyObject* db_edge_schema(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const std::vector<EdgeSchemaRow> triples = edge_schema(*db->engine);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(triples.size()));  // new reference
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < triples.size(); ++i) {
      const auto& [from, type, to] = triples[i];
      PyObject* a = str_from_utf8(from);
      PyObject* b = str_from_utf8(type);
      PyObject* c = str_from_utf8(to);
      // One failed conversion leaves tuple null, which sends the row down the error path below.
      // PyTuple_Pack takes its own references, so the three local ones must be released whether or
      // not it succeeded; Py_XDECREF accepts the null ones.
      PyObject* tuple = (a && b && c) ? PyTuple_Pack(3, a, b, c) : nullptr;  // new reference
      Py_XDECREF(a);
      Py_XDECREF(b);
      Py_XDECREF(c);
      if (tuple == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), tuple);  // steals `tuple`
    }
    return list;
  });
}

// The collection name is converted before the closed check, so a wrongly typed argument raises its
// own error even on a closed database.
PyObject* db_edge_types_from_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const char* const kNames[] = {"collection"};
  static const Signature kSig{"DB.edge_types_from_collection()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  // A view, not a copy: the text behind it has to stay alive until the engine call below has
  // returned.
  std::string_view collection;
  if (!to_text(argv[0], "collection", collection)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    return text_list(edge_types_from_collection(*db->engine, collection));
  });
}

PyObject* db_node_count(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  // Read directly, without the guarded wrapper used by the listings, so this call must not throw:
  // nothing here would stop an exception from reaching the interpreter's C code.
  return PyLong_FromUnsignedLongLong(db->engine->stored_node_count());
}

PyObject* db_edge_count(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return PyLong_FromUnsignedLongLong(db->engine->stored_edge_count());
}

// Takes all ids first, then looks up each node for its slug. Ids whose node cannot be loaded are
// left out, so the result can be shorter than the id list.
PyObject* db_all_slugs(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    const std::vector<uint64_t> ids = engine.all_node_ids();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));  // new reference
    if (list == nullptr) return nullptr;
    // Counts the slots filled so far and is also the next free index. It advances only on success,
    // so skipped ids leave no gaps: with 5 ids of which 2 are skipped, slots 0 to 2 are filled and
    // 3 and 4 stay null.
    Py_ssize_t n = 0;
    for (const uint64_t id : ids) {
      const std::optional<NodeData> node = engine.node_by_id(id);
      if (!node) continue;  // a paged record whose slug cannot be read
      PyObject* slug = str_from_utf8(node->slug);  // new reference
      if (slug == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, n++, slug);  // steals `slug`
    }
    if (n == static_cast<Py_ssize_t>(ids.size())) return list;
    // The null slots at the end must not reach Python code, so the filled front part is copied
    // into a new list and the long one dropped. If the copy fails, found is null and the error
    // passes to the caller.
    PyObject* found = PyList_GetSlice(list, 0, n);  // new reference
    Py_DECREF(list);
    return found;
  });
}

// Takes the exclusive borrow, unlike the read methods around it, because trimming changes the
// engine rather than just describing it.
PyObject* db_trim_memory(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->trim_memory();
    Py_RETURN_NONE;
  });
}

// Returns a dict from each name in the engine's report to its byte count. Should a name occur
// twice, the later count replaces the earlier one.
PyObject* db_memory_report(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    PyObject* dict = PyDict_New();  // new reference
    if (dict == nullptr) return nullptr;
    for (const auto& [name, bytes] : db->engine->memory_report()) {
      PyObject* value = PyLong_FromUnsignedLongLong(bytes);  // new reference
      PyObject* key = value != nullptr ? str_from_utf8(name) : nullptr;  // new reference
      // A failed value or key gives -1 here, so all three failures share one exit. PyDict_SetItem
      // does not steal references, so both locals are released on success as well.
      const int rc = key != nullptr ? PyDict_SetItem(dict, key, value) : -1;
      Py_XDECREF(key);
      Py_XDECREF(value);
      if (rc < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  });
}

}  // namespace quvelon::py
