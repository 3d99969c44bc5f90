// DB methods for edges: the writes (link, link_meta, unlink, link_many,
// unlink_where, update_edge) and the listings (edges_from, edges_to,
// edges_between).
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "edge_hit.h"
#include "errors.h"

namespace quvelon::py {
namespace {

// Converts the engine's edge rows into a list of EdgeHit, moving the texts.
PyObject* edges_to_edge_hits(std::vector<EdgeRow>&& rows) {
  // Sized up front and filled by index. If a later row fails, dropping the list also frees the
  // hits already stored in it.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));  // new reference
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    EdgeRow& row = rows[i];
    // Stays empty for an edge without metadata, so the hit can tell no metadata apart from
    // metadata that is an empty JSON object, which dumps to the text {}.
    std::optional<std::string> meta;
    if (row.meta) meta = row.meta->dump();
    // The strings are moved out, so the row is spent afterwards. That is why the function takes
    // the rows as an rvalue: callers pass a temporary or give the vector up.
    PyObject* hit = new_edge_hit_object(std::move(row.from_slug), std::move(row.to_slug),
                                        std::move(row.edge_type), std::move(meta));
    if (hit == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), hit);  // steals `hit`
  }
  return list;
}

// The three texts of an edge, converted in parameter order.
bool edge_texts(PyObject* const* argv, std::string_view& from, std::string_view& to,
                std::string_view& edge_type) {
  // The && chain stops at the first argument that fails, so the error raised belongs to the
  // leftmost bad one. argv must hold at least three entries, in the order from, to, edge_type.
  return to_text(argv[0], "from", from) && to_text(argv[1], "to", to) &&
         to_text(argv[2], "edge_type", edge_type);
}

// Shared by several signatures, each using only the front part: link and unlink take the first 3
// names, unlink_where 4 and update_edge all 5. Reordering or inserting a name changes the keyword
// arguments of every one of them.
const char* const kEdgeNames[] = {"from", "to", "edge_type", "props_json", "sets_json"};
// A separate table, because the fourth argument here is meta_json where kEdgeNames has props_json.
const char* const kLinkMetaNames[] = {"from", "to", "edge_type", "meta_json"};

}  // namespace

// Arguments are parsed and converted before the closed check, so a missing or wrongly typed
// argument still raises on a closed database; only a well-formed call is silently ignored there.
PyObject* db_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"DB.link()", kEdgeNames, 3, 3};
  PyObject* argv[3];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view from, to, edge_type;
  if (!edge_texts(argv, from, to, edge_type)) return nullptr;
  if (db->engine == nullptr) Py_RETURN_NONE;  // a closed database ignores links
  return guarded([&]() -> PyObject* {
    db->engine->link(from, to, edge_type);
    Py_RETURN_NONE;
  });
}

// Unlike plain link, this raises on a closed database instead of returning None. The metadata is
// passed on as JSON text; it is not parsed at this level.
PyObject* db_link_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature kSig{"DB.link_meta()", kLinkMetaNames, 4, 4};
  PyObject* argv[4];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view from, to, edge_type, meta;
  if (!edge_texts(argv, from, to, edge_type) || !to_text(argv[3], "meta_json", meta)) {
    return nullptr;
  }
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->link_meta(from, to, edge_type, meta);
    Py_RETURN_NONE;
  });
}

// Mirrors link: the same three arguments, the exclusive borrow, and None as the result. The
// engine's call reports nothing back, so the caller cannot tell from here whether an edge was
// there to remove.
PyObject* db_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"DB.unlink()", kEdgeNames, 3, 3};
  PyObject* argv[3];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view from, to, edge_type;
  if (!edge_texts(argv, from, to, edge_type)) return nullptr;
  if (db->engine == nullptr) Py_RETURN_NONE;  // a closed database ignores unlinks
  return guarded([&]() -> PyObject* {
    db->engine->unlink(from, to, edge_type);
    Py_RETURN_NONE;
  });
}

// Links a whole batch with a single engine call. All tuples are converted first, so a malformed
// one raises before the engine has been given any edge.
PyObject* db_link_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const char* const kNames[] = {"edges"};
  static const Signature kSig{"DB.link_many()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  // Holds the Python references that the views in texts rely on, so it must live until link_many
  // returns. Being declared before texts, it is also destroyed after it.
  OwnedRefs keep;
  // A flat array with three texts per edge and no nesting: two edges give six entries, the second
  // edge starting at index 3.
  std::vector<std::string_view> texts;
  if (!to_text_tuples(argv[0], "edges", 3, keep, texts)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->link_many(texts);
    Py_RETURN_NONE;
  });
}

// Takes the three edge texts plus a props_json filter, and returns the engine's count as a Python
// int, where unlink returns None. A closed database raises here too.
PyObject* db_unlink_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature kSig{"DB.unlink_where()", kEdgeNames, 4, 4};
  PyObject* argv[4];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view from, to, edge_type, props;
  if (!edge_texts(argv, from, to, edge_type) || !to_text(argv[3], "props_json", props)) {
    return nullptr;
  }
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(db->engine->unlink_where(from, to, edge_type, props));
  });
}

// Needs all five names of kEdgeNames. props_json and sets_json are both plain text and sit side by
// side, so swapping them would not be caught by the conversion; their order must match the
// engine's parameters.
PyObject* db_update_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature kSig{"DB.update_edge()", kEdgeNames, 5, 5};
  PyObject* argv[5];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view from, to, edge_type, props, sets;
  if (!edge_texts(argv, from, to, edge_type) || !to_text(argv[3], "props_json", props) ||
      !to_text(argv[4], "sets_json", sets)) {
    return nullptr;
  }
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(
        db->engine->update_edge(from, to, edge_type, props, sets));
  });
}

// A read, so the shared borrow is enough. The key is converted under that borrow and before the
// closed check, as in the write methods.
PyObject* db_edges_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.edges_from()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  // The returned vector is a temporary, which binds to the rvalue parameter and lets the texts be
  // moved into the hits instead of copied.
  return guarded([&]() -> PyObject* { return edges_to_edge_hits(db->engine->edges_from(key)); });
}

// Same steps as edges_from; only the engine call differs, and it selects edges by their target end
// rather than their source.
PyObject* db_edges_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.edges_to()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* { return edges_to_edge_hits(db->engine->edges_to(key)); });
}

// Filters by the collections at the two ends, not by node keys. Both arguments are required, and
// the first one that fails conversion decides the error.
PyObject* db_edges_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const char* const kNames[] = {"from_collection", "to_collection"};
  static const Signature kSig{"DB.edges_between()", kNames, 2, 2};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view from_collection, to_collection;
  if (!to_text(argv[0], "from_collection", from_collection) ||
      !to_text(argv[1], "to_collection", to_collection)) {
    return nullptr;
  }
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    return edges_to_edge_hits(db->engine->edges_between(from_collection, to_collection));
  });
}

}  // namespace quvelon::py
