// The Python class DB: one object owns one whole database.
//
// The object is open from creation until close() or __exit__ drops what it
// owns; from then on it stays closed. Methods borrow the object (shared or
// exclusive, see borrow.h) for the length of one call. Subclasses defined in
// Python are allowed, so the type is always reached through Py_TYPE(self),
// never assumed to be exactly DB.
#pragma once

#include "python.h"

namespace quvelon::py {

struct DBObject {
  PyObject_HEAD
  // Stand-in for the engine handle until the engine lands: true from creation
  // until close. Becomes the owned Engine (absent once closed).
  bool open;
  Py_ssize_t borrow_flag;

  // The type object, created on first use and kept for the life of the
  // process. Borrowed reference, or nullptr with a Python error set.
  static PyTypeObject* lazy_type_object();
};

}  // namespace quvelon::py
