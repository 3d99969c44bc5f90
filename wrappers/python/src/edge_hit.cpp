/*
 * Builds the Python type for edge results and manages the C++ strings inside its instances.
 * `new_edge_hit_object` obtains the type, which also fills the allocation slot, then allocates an
 * object and constructs four optional strings in it. The getters and the repr read those strings
 * under a shared borrow and return new Python strings. Deallocation destroys the strings by hand
 * before the memory goes back to the interpreter.
 */
#include "edge_hit.h"

#include <new>
#include <utility>

#include "borrow.h"
#include "errors.h"
#include "hit.h"
#include "text_form.h"

namespace quvelon::py {
namespace {

using OptString = std::optional<std::string>;

EdgeHitObject* as_edge_hit(PyObject* self) { return reinterpret_cast<EdgeHitObject*>(self); }

// Fills the type's `tp_new` slot so that the one from `object` is not inherited; that one would
// hand out an instance whose strings were never constructed.
PyObject* edge_hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for EdgeHit");
  return nullptr;
}

void edge_hit_dealloc(PyObject* self) {
  // The type is read first because `self` is gone after `free_fn`. An instance of a heap type
  // holds a reference to its type, so that reference is dropped last, when the type is no longer
  // needed.
  PyTypeObject* type = Py_TYPE(self);
  EdgeHitObject* e = as_edge_hit(self);
  e->from_slug.~OptString();
  e->to_slug.~OptString();
  e->edge_type.~OptString();
  e->meta_json.~OptString();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// One body serves the four attributes, with the member chosen at compile time. An absent value
// reads as None, but a present empty string reads as an empty str.
template <OptString EdgeHitObject::*member>
PyObject* edge_hit_get(PyObject* self, void*) {
  EdgeHitObject* e = as_edge_hit(self);
  Borrow borrow(e->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  const OptString& value = e->*member;
  if (!value) Py_RETURN_NONE;
  return str_from_utf8(*value);
}

PyObject* edge_hit_repr(PyObject* self) {
  EdgeHitObject* e = as_edge_hit(self);
  Borrow borrow(e->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  // Building the text can throw, for example when memory runs out, and `guarded` keeps the
  // exception from reaching the interpreter.
  return guarded([&] {
    return str_from_utf8(edge_hit_text_form(e->from_slug, e->to_slug, e->edge_type));
  });
}

// The null setters make the attributes read-only, and the all-null entry ends the table.
PyGetSetDef edge_hit_getset[] = {
    {"from_slug", edge_hit_get<&EdgeHitObject::from_slug>, nullptr, nullptr, nullptr},
    {"to_slug", edge_hit_get<&EdgeHitObject::to_slug>, nullptr, nullptr, nullptr},
    {"edge_type", edge_hit_get<&EdgeHitObject::edge_type>, nullptr, nullptr, nullptr},
    {"meta_json", edge_hit_get<&EdgeHitObject::meta_json>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

allocfunc g_edge_hit_alloc = nullptr;  // the type's allocation slot, read once

const char edge_hit_doc[] =
    "A resolved edge from a graph query or edge inspection call.\n"
    "\n"
    "Attributes:\n"
    "    from_slug (str | None): Slug of the source node.\n"
    "    to_slug (str | None): Slug of the target node.\n"
    "    edge_type (str | None): human-readable edge type label, e.g. \"route_to\".\n"
    "    meta_json (str | None): the raw JSON string of edge metadata, or None;\n"
    "        parse it with json.loads().\n";

PyType_Slot edge_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(edge_hit_doc)},
    {Py_tp_new, reinterpret_cast<void*>(edge_hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(edge_hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr)},
    {Py_tp_getset, edge_hit_getset},
    {0, nullptr},
};

// Without the base-type flag Python cannot subclass the class. The members hold no Python
// references, so no garbage collector support is needed.
PyType_Spec edge_hit_spec = {"quvelon.EdgeHit", sizeof(EdgeHitObject), 0, Py_TPFLAGS_DEFAULT,
                             edge_hit_slots};

}  // namespace

// A failed creation leaves `type` null, so the next call tries again.
PyTypeObject* EdgeHitObject::lazy_type_object() {
  static PyObject* type = nullptr;  // owned for the life of the process
  if (type == nullptr) {
    type = PyType_FromSpec(&edge_hit_spec);
    if (type != nullptr) {
      g_edge_hit_alloc = reinterpret_cast<allocfunc>(
          PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    }
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_edge_hit_object(OptString from_slug, OptString to_slug, OptString edge_type,
                              OptString meta_json) {
  PyTypeObject* type = EdgeHitObject::lazy_type_object();  // borrowed
  if (type == nullptr) return nullptr;
  PyObject* self = g_edge_hit_alloc(type, 0);  // new reference
  if (self == nullptr) return nullptr;
  EdgeHitObject* e = as_edge_hit(self);
  // The allocator gives raw memory, so the strings need placement new; plain assignment would act
  // on objects that do not exist yet. The moves cannot throw, so `edge_hit_dealloc` never meets a
  // half-built object.
  new (&e->from_slug) OptString(std::move(from_slug));
  new (&e->to_slug) OptString(std::move(to_slug));
  new (&e->edge_type) OptString(std::move(edge_type));
  new (&e->meta_json) OptString(std::move(meta_json));
  e->borrow_flag = 0;
  return self;
}

}  // namespace quvelon::py
