/*
 * Creates the PreparedQuery heap type from a spec on first request and makes its instances.
 * new_prepared_query allocates through the type's own slot, then attaches a heap-built
 * PreparedRead holding the tokens; deallocation deletes it.
 */
#include "prepared_query.h"

#include <new>

namespace quvelon::py {
namespace {

// Without this slot the type would inherit object's constructor, and Python could create an
// instance whose `read` was never set.
PyObject* prepared_query_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PreparedQuery");
  return nullptr;
}

void prepared_query_dealloc(PyObject* self) {
  // Fetched first because `self` is gone after free_fn; an instance of a heap type holds a
  // reference to its type, released last.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PreparedQueryObject*>(self)->read;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

const char prepared_query_doc[] =
    "A query compiled once by DB.prepare().\n"
    "\n"
    "Run it with DB.query_prepared(stmt, params). The object is opaque; reuse it\n"
    "for every query of the same shape with new parameters.\n";

PyType_Slot prepared_query_slots[] = {
    {Py_tp_doc, const_cast<char*>(prepared_query_doc)},
    {Py_tp_new, reinterpret_cast<void*>(prepared_query_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_query_dealloc)},
    {0, nullptr},
};

PyType_Spec prepared_query_spec = {"quvelon.PreparedQuery", sizeof(PreparedQueryObject), 0,
                                   Py_TPFLAGS_DEFAULT, prepared_query_slots};

}  // namespace

PyObject* new_prepared_query(std::vector<Token> tokens) {
  PyTypeObject* type = PreparedQueryObject::lazy_type_object();  // borrowed
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);  // new reference
  if (obj == nullptr) return nullptr;
  auto* pq = reinterpret_cast<PreparedQueryObject*>(obj);
  pq->borrow_flag = 0;
  // Must be null before the allocation below: if that throws, Py_DECREF runs the deallocator,
  // which deletes `read`.
  pq->read = nullptr;
  try {
    pq->read = new PreparedRead(std::move(tokens));
  } catch (const std::bad_alloc&) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  return obj;
}

PyTypeObject* PreparedQueryObject::lazy_type_object() {
  static PyObject* type = nullptr;  // owned for the life of the process
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr) type = PyType_FromSpec(&prepared_query_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quvelon::py
