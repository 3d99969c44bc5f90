// DB.bm25_search: ranked text search over a BM25-indexed field.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "exec/catalog.h"

namespace quvelon::py {

PyObject* db_bm25_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const char* const kNames[] = {"field", "query", "top_k"};
  static const Signature kSig{"DB.bm25_search()", kNames, 3, 3};
  PyObject* argv[3];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view field, query;
  uint64_t top_k = 0;
  if (!to_text(argv[0], "field", field)) return nullptr;
  if (!to_text(argv[1], "query", query)) return nullptr;
  if (!to_u64(argv[2], "top_k", top_k)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    // The search drops hits whose node is gone; the slug is copied out of the node map.
    std::vector<std::pair<std::string, double>> hits;
    for (const auto& [id, score] : bm25_search(engine, field, query, top_k))
      if (auto node = engine.node_by_id(id)) hits.emplace_back(std::string(node->slug), score);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits.size()));  // new reference
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < hits.size(); ++i) {
      PyObject* key = PyUnicode_FromStringAndSize(
          hits[i].first.data(), static_cast<Py_ssize_t>(hits[i].first.size()));  // new reference
      PyObject* score = key != nullptr ? PyFloat_FromDouble(hits[i].second) : nullptr;  // new reference
      PyObject* t = score != nullptr ? PyTuple_New(2) : nullptr;  // new reference
      if (t == nullptr) {
        Py_XDECREF(key);
        Py_XDECREF(score);
        Py_DECREF(list);
        return nullptr;
      }
      PyTuple_SetItem(t, 0, key);    // steals `key`
      PyTuple_SetItem(t, 1, score);  // steals `score`
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), t);  // steals `t`
    }
    return list;
  });
}

}  // namespace quvelon::py
