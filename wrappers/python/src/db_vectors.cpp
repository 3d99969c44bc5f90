// DB methods for stored vectors: put_vector, get_vector, set_hnsw_ef_search.
#include <optional>
#include <string_view>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"

namespace quvelon::py {

// Takes an exclusive borrow because the call changes the engine. All three arguments are converted
// before the engine is looked at, so a wrong argument on a closed database reports the argument,
// not the closed state.
PyObject* db_put_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const char* const kNames[] = {"key", "field", "data"};
  static const Signature kSig{"DB.put_vector()", kNames, 3, 3};
  PyObject* argv[3];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view key, field;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (!to_text(argv[1], "field", field)) return nullptr;
  std::vector<float> data;
  if (!to_f32_list(argv[2], "data", data)) return nullptr;
  // A closed database keeps its Python object but holds a null engine, so this test must come
  // before the lambda dereferences it.
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->put_vector(key, field, data);
    Py_RETURN_NONE;
  });
}

// Reads under a shared borrow and copies the vector into a new list, so the list does not change
// with the database later.
PyObject* db_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const char* const kNames[] = {"key", "field"};
  static const Signature kSig{"DB.get_vector()", kNames, 2, 2};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key, field;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (!to_text(argv[1], "field", field)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const std::optional<std::vector<float>> v = db->engine->get_vector(key, field);
    // An empty optional becomes None, while a present vector of length zero becomes an empty list.
    if (!v) Py_RETURN_NONE;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v->size()));  // new reference
    if (list == nullptr) return nullptr;
    // The list starts with null slots and is returned only once each is filled. On failure,
    // releasing the list also releases the floats already stored in it.
    for (size_t i = 0; i < v->size(); ++i) {
      // Widening keeps the stored float's value, which can differ from the decimal first written:
      // 0.1 held as a float reads back as 0.10000000149011612.
      PyObject* x = PyFloat_FromDouble(static_cast<double>((*v)[i]));  // new reference; exact
      if (x == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), x);  // steals `x`
    }
    return list;
  });
}

PyObject* db_set_hnsw_ef_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const char* const kNames[] = {"ef"};
  static const Signature kSig{"DB.set_hnsw_ef_search()", kNames, 1, 0};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::optional<uint64_t> ef;
  // An omitted argument (null slot) and an explicit None both leave `ef` empty, whereas 0 is
  // passed on as a present value.
  if (argv[0] != nullptr && argv[0] != Py_None) {
    uint64_t value = 0;
    if (!to_u64(argv[0], "ef", value)) return nullptr;
    ef = value;
  }
  if (db->engine == nullptr) return raise_closed();
  db->engine->set_hnsw_ef_search(ef);
  Py_RETURN_NONE;
}

}  // namespace quvelon::py
