// The Python class DB: one object owns one whole database (one Engine).
//
// The object is open from creation until close() or __exit__ drops its
// engine; from then on `engine` is null for good. Methods borrow the object
// (shared or exclusive, see borrow.h) for the length of one call. Subclasses
// defined in Python are allowed, so the type is always reached through
// Py_TYPE(self), never assumed to be exactly DB.
//
// Every method has the same shape, in this order: sort the arguments
// (parse_args), take the borrow, convert the arguments, refuse a closed
// database, then run the engine call and the result conversion inside
// `guarded` so that no C++ exception reaches the interpreter. The interpreter
// lock is held throughout; nothing here releases it.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "python.h"

namespace quvelon::py {

struct ReadCache;  // db_query.cpp

struct DBObject {
  PyObject_HEAD
  Engine* engine;  // owned; null once closed
  Py_ssize_t borrow_flag;
  // The prepared forms of the texts `DB.query` ran lately with parameters;
  // owned, made by the first such call, dropped with the engine.
  ReadCache* read_cache;

  // The type object, created on first use and kept for the life of the
  // process. Borrowed reference, or nullptr with a Python error set.
  static PyTypeObject* lazy_type_object();
};

inline DBObject* as_db(PyObject* self) { return reinterpret_cast<DBObject*>(self); }

// A new plain DB object owning `engine`. When the interpreter cannot make the
// object the engine is dropped and the call aborts (PanicException).
PyObject* new_db_object(std::unique_ptr<Engine> engine);

// Takes the engine out of the object and drops it; nothing when closed.
void close_engine(DBObject* db);

// Frees the object's read cache (db_query.cpp); nothing when it has none.
void drop_read_cache(DBObject* db) noexcept;

// The methods, defined beside their kind (db_nodes.cpp, db_edges.cpp,
// db_catalog.cpp) and gathered into the method table in db.cpp. All are
// METH_FASTCALL | METH_KEYWORDS functions, or METH_NOARGS ones (`*_noargs`).
PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_put_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_begin_bulk(PyObject* self, PyObject*);
PyObject* db_end_bulk(PyObject* self, PyObject*);
PyObject* db_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_link_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_link_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_unlink_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_update_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_edges_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_edges_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_edges_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_collection_names(PyObject* self, PyObject*);
PyObject* db_edge_schema(PyObject* self, PyObject*);
PyObject* db_edge_types_from_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_node_count(PyObject* self, PyObject*);
PyObject* db_edge_count(PyObject* self, PyObject*);
PyObject* db_all_slugs(PyObject* self, PyObject*);
PyObject* db_trim_memory(PyObject* self, PyObject*);
PyObject* db_memory_report(PyObject* self, PyObject*);
// db_vectors.cpp
PyObject* db_bm25_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_put_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_set_hnsw_ef_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
// db_open.cpp
std::unique_ptr<Engine> open_path_engine(std::string_view path);  // throws
PyObject* db_open_paged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_open_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_compact(PyObject* self, PyObject*);
// db_remote.cpp
PyObject* db_open_s3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// db_query.cpp
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_query_prepared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// db_execute.cpp
PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_schema_ddl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quvelon::py
