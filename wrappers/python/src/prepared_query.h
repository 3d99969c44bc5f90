// The Python class PreparedQuery: a query compiled once by DB.prepare and run
// any number of times by DB.query_prepared with new parameters. Opaque to
// Python, which can neither call the class nor subclass it.
#pragma once

#include "python.h"

namespace quvelon::py {

struct PreparedQueryObject {
  PyObject_HEAD
  // The token list of the prepared text joins here with the SQL front end.
  Py_ssize_t borrow_flag;

  // Borrowed reference to the type object, or nullptr with an error set.
  static PyTypeObject* lazy_type_object();
};

}  // namespace quvelon::py
