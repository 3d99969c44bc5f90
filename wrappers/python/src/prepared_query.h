// The Python class PreparedQuery: a query compiled once by DB.prepare and run
// any number of times by DB.query_prepared with new parameters. Opaque to
// Python, which can neither call the class nor subclass it.
#pragma once

#include <vector>

#include "python.h"
#include "exec/prepared_read.h"
#include "sql/token.h"

namespace quvelon::py {

struct PreparedQueryObject {
  PyObject_HEAD
  // The prepared text's token list and the plan it may keep (exec/prepared_read.h);
  // owned, freed with the object.
  PreparedRead* read;
  Py_ssize_t borrow_flag;

  // Borrowed reference to the type object, or nullptr with an error set.
  static PyTypeObject* lazy_type_object();
};

// A new PreparedQuery owning `tokens`; nullptr with an error set when the interpreter
// cannot make it.
PyObject* new_prepared_query(std::vector<Token> tokens);

}  // namespace quvelon::py
