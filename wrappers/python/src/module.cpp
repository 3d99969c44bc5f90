// The module entry point. Importing quvelon creates the module once per
// process and adds the four classes, the abort exception PanicException (so
// that a caller can name it in an except clause) and __version__; a second
// interpreter is refused because the type objects and the module live in
// process-wide slots that belong to the first interpreter.
#include <atomic>
#include <cstdint>

#include "db.h"
#include "edge_hit.h"
#include "errors.h"
#include "hit.h"
#include "prepared_query.h"
#include "python.h"

namespace quvelon::py {
namespace {

// -1 until the first import records its interpreter's id.
std::atomic<int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;  // owned for the life of the process

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quvelon",
    "",       // empty docstring
    0,        // no per-module state
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// The project's version, given by the build (from pyproject.toml).
#ifndef QUVELON_VERSION
#error "QUVELON_VERSION must name the project's version"
#endif

// Adds `object` (borrowed) to the module as `name` and appends the name to `all`.
bool add_public(PyObject* module, PyObject* all, PyObject* object, const char* name) {
  if (object == nullptr) return false;
  if (PyModule_AddObjectRef(module, name, object) < 0) return false;
  PyObject* text = PyUnicode_FromString(name);  // new reference
  if (text == nullptr) return false;
  const int rc = PyList_Append(all, text);
  Py_DECREF(text);
  return rc == 0;
}

bool module_init(PyObject* module) {
  PyObject* all = PyList_New(0);  // new reference
  if (all == nullptr) return false;
  auto type = [](PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); };
  const bool ok =
      add_public(module, all, type(DBObject::lazy_type_object()), "DB") &&
      add_public(module, all, type(HitObject::lazy_type_object()), "Hit") &&
      add_public(module, all, type(EdgeHitObject::lazy_type_object()), "EdgeHit") &&
      add_public(module, all, type(PreparedQueryObject::lazy_type_object()), "PreparedQuery") &&
      add_public(module, all, panic_exception_type(), "PanicException") &&
      PyModule_AddStringConstant(module, "__version__", QUVELON_VERSION) == 0 &&
      PyModule_AddObjectRef(module, "__all__", all) == 0;
  Py_DECREF(all);
  return ok;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  int64_t expected = -1;
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quvelon does not support sub-interpreters: it can be imported in only one "
                    "interpreter per process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&module_def);  // new reference
  if (module == nullptr) return nullptr;
  if (!module_init(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

}  // namespace
}  // namespace quvelon::py

PyMODINIT_FUNC PyInit_quvelon(void) { return quvelon::py::init(); }
