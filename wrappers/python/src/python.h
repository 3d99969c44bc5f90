// The one way the binding includes the interpreter's headers: the limited API
// of Python 3.11 (the build defines Py_LIMITED_API too; this guard keeps a
// stray include from quietly reaching past the stable ABI).
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quvelon::py {

// Method tables store every C function as PyCFunction; METH_NOARGS and
// METH_VARARGS|METH_KEYWORDS functions have other signatures, so they pass
// through a generic function pointer to keep -Wcast-function-type quiet.
template <typename F>
inline PyCFunction as_method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace quvelon::py
