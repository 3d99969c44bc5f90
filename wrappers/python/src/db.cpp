#include "db.h"

#include "borrow.h"
#include "errors.h"

namespace quvelon::py {
namespace {

DBObject* as_db(PyObject* self) { return reinterpret_cast<DBObject*>(self); }

void close_engine(DBObject* db) { db->open = false; }

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path = Py_None;  // borrowed
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:DB", const_cast<char**>(kwlist), &path)) {
    return nullptr;
  }
  if (path != Py_None) return raise_ioerror("opening a database directory is not supported yet");
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);  // new reference
  if (self == nullptr) return nullptr;
  DBObject* db = as_db(self);
  db->open = true;
  db->borrow_flag = 0;
  return self;
}

void db_dealloc(PyObject* self) {
  // Python subclasses reach here through their own dealloc; the type to
  // release is the object's actual one.
  PyTypeObject* type = Py_TYPE(self);
  close_engine(as_db(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* db_repr(PyObject* self) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  return PyUnicode_FromString(db->open ? "DB(open)" : "DB(closed)");
}

PyObject* db_close(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  close_engine(db);
  Py_RETURN_NONE;
}

PyObject* db_enter(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* db_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"_et", "_ev", "_tb", nullptr};
  PyObject *et, *ev, *tb;  // borrowed, never looked at
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kwlist), &et,
                                   &ev, &tb)) {
    return nullptr;
  }
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  close_engine(db);
  Py_RETURN_FALSE;
}

PyMethodDef db_methods[] = {
    {"close", as_method(db_close), METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", as_method(db_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(db_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _et, _ev, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char db_doc[] =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from quvelon import DB\n"
    "\n"
    "    db = DB()              # in memory\n"
    "    db = DB(\"./data\")      # persistent, backed by a write-ahead log\n"
    "\n"
    "    db.put(\"students/alice\", '{\"_collection\": \"students\", \"name\": \"Alice\"}')\n"
    "    db.link(\"students/alice\", \"teachers/bob\", \"taught_by\")\n"
    "\n"
    "    for hit in db.query(\"SELECT * FROM students\"):\n"
    "        print(hit.slug, hit.payload)  # payload is a JSON string\n";

PyType_Slot db_slots[] = {
    {Py_tp_doc, const_cast<char*>(db_doc)},
    {Py_tp_new, reinterpret_cast<void*>(db_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
    {Py_tp_methods, db_methods},
    {0, nullptr},
};

PyType_Spec db_spec = {
    "builtins.DB", sizeof(DBObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, db_slots,
};

}  // namespace

PyTypeObject* DBObject::lazy_type_object() {
  static PyObject* type = nullptr;  // owned for the life of the process
  if (type == nullptr) type = PyType_FromSpec(&db_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quvelon::py
