// The Python class Hit: one result row of a query (a slug and its payload as
// JSON text). Only the binding makes Hit objects; Python can neither call the
// class nor subclass it. The members are owned by the object and never change
// after creation, so a Hit stays valid after its database changes or closes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python.h"
#include "select/select.h"

namespace quvelon::py {

struct HitObject {
  PyObject_HEAD
  std::string slug;
  std::optional<std::string> payload;
  Py_ssize_t borrow_flag;

  // Borrowed reference to the type object, or nullptr with an error set.
  static PyTypeObject* lazy_type_object();
};

// A new Hit object owning the given members; nullptr with an error set when
// the interpreter cannot make it.
PyObject* new_hit_object(std::string slug, std::optional<std::string> payload);

// A Python list of Hit objects for result rows (their slugs and payloads are moved out).
// Returns a new reference, or nullptr with an exception set.
PyObject* rows_to_hits(std::vector<quvelon::Hit>& rows);

// A new str from UTF-8 bytes; invalid sequences become U+FFFD.
PyObject* str_from_utf8(std::string_view text);

}  // namespace quvelon::py
