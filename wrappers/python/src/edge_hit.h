// The Python class EdgeHit: one edge of a listing (its end slugs, its type
// name and its metadata as JSON text, each possibly absent). Only the binding
// makes EdgeHit objects; Python can neither call the class nor subclass it.
// The members are owned by the object and never change after creation.
#pragma once

#include <optional>
#include <string>

#include "python.h"

namespace quvelon::py {

struct EdgeHitObject {
  PyObject_HEAD
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
  Py_ssize_t borrow_flag;

  // Borrowed reference to the type object, or nullptr with an error set.
  static PyTypeObject* lazy_type_object();
};

// A new EdgeHit object owning the given members; nullptr with an error set
// when the interpreter cannot make it.
PyObject* new_edge_hit_object(std::optional<std::string> from_slug,
                              std::optional<std::string> to_slug,
                              std::optional<std::string> edge_type,
                              std::optional<std::string> meta_json);

}  // namespace quvelon::py
