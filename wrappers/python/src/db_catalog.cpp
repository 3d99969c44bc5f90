// DB methods that describe the data and look after memory: collection_names,
// edge_schema, edge_types_from_collection, node_count, edge_count, all_slugs,
// trim_memory, memory_report. The listings read the in-memory node map and
// edge store only.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "hit.h"
#include "util/seahash.h"

namespace quvelon::py {
namespace {

// A list of str from texts, in order.
PyObject* text_list(const std::vector<std::string_view>& texts) {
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

// Byte-wise ascending order, equal texts collapsed.
void sort_unique(std::vector<std::string_view>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

PyObject* db_collection_names(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    // Nodes of one collection share its name's storage, so most repeats
    // collapse on the pointer before any text is compared.
    absl::flat_hash_set<const char*> seen;
    std::vector<std::string_view> names;
    db->engine->for_each_node([&](uint64_t, const NodeData& node) {
      if (!node.collection.empty() && seen.insert(node.collection.data()).second) {
        names.push_back(node.collection);
      }
    });
    sort_unique(names);
    return text_list(names);
  });
}

PyObject* db_edge_schema(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    using Triple = std::tuple<std::string_view, std::string_view, std::string_view>;
    absl::flat_hash_set<Triple> seen;
    std::vector<Triple> triples;
    engine.for_each_node([&](uint64_t id, const NodeData& node) {
      if (node.collection.empty()) return;
      const EdgeStore::AdjList* out = engine.edge_store().out_list(id);
      if (out == nullptr) return;
      for (const AdjEntry& e : *out) {
        const std::string* type = engine.edge_store().type_name(e.edge_type);
        if (type == nullptr) continue;
        const std::optional<NodeData> target = engine.node_by_id(e.neighbour);
        if (!target || target->collection.empty()) continue;
        Triple t{node.collection, *type, target->collection};
        if (seen.insert(t).second) triples.push_back(t);
      }
    });
    std::sort(triples.begin(), triples.end());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(triples.size()));  // new reference
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < triples.size(); ++i) {
      const auto& [from, type, to] = triples[i];
      PyObject* a = str_from_utf8(from);
      PyObject* b = str_from_utf8(type);
      PyObject* c = str_from_utf8(to);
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

PyObject* db_edge_types_from_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const char* const kNames[] = {"collection"};
  static const Signature kSig{"DB.edge_types_from_collection()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view collection;
  if (!to_text(argv[0], "collection", collection)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    // Collections are matched by the hash of their name, as everywhere else.
    const uint64_t wanted = seahash(collection);
    absl::flat_hash_set<const char*> matching;  // collection names already hashed
    absl::flat_hash_set<const char*> other;
    absl::flat_hash_set<uint64_t> seen_types;
    std::vector<std::string_view> names;
    engine.for_each_node([&](uint64_t id, const NodeData& node) {
      if (node.collection.empty()) return;
      const char* key = node.collection.data();
      if (other.contains(key)) return;
      if (!matching.contains(key)) {
        if (seahash(node.collection) != wanted) {
          other.insert(key);
          return;
        }
        matching.insert(key);
      }
      const EdgeStore::AdjList* out = engine.edge_store().out_list(id);
      if (out == nullptr) return;
      for (const AdjEntry& e : *out) {
        const std::string* type = engine.edge_store().type_name(e.edge_type);
        if (type != nullptr && seen_types.insert(e.edge_type).second) names.push_back(*type);
      }
    });
    std::sort(names.begin(), names.end());
    return text_list(names);
  });
}

PyObject* db_node_count(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return PyLong_FromUnsignedLongLong(db->engine->stored_node_count());
}

PyObject* db_edge_count(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return PyLong_FromUnsignedLongLong(db->engine->stored_edge_count());
}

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
    PyObject* found = PyList_GetSlice(list, 0, n);  // new reference
    Py_DECREF(list);
    return found;
  });
}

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
