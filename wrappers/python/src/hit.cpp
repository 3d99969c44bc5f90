/*
 * Builds the Python type for query rows, converts row vectors into lists of its instances, and
 * supplies the UTF-8 decoding that the EdgeHit code also uses. `rows_to_hits` moves each row's
 * strings into `new_hit_object`, which gets the type, allocates an instance and constructs the
 * members in place. The getters and the repr then read the members under a shared borrow, and
 * deallocation destroys them explicitly.
 */
#include "hit.h"

#include <new>
#include <utility>

#include "borrow.h"
#include "errors.h"
#include "text_form.h"

namespace quvelon::py {
namespace {

HitObject* as_hit(PyObject* self) { return reinterpret_cast<HitObject*>(self); }

// Stays null until `HitObject::lazy_type_object` has succeeded, so that call must come before any
// allocation through this pointer.
allocfunc g_hit_alloc = nullptr;  // the type's allocation slot, read once

// Blocks construction from Python, since an instance made without `new_hit_object` would reach
// `hit_dealloc` with members that were never constructed.
PyObject* hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Hit");
  return nullptr;
}

void hit_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  HitObject* hit = as_hit(self);
  // The interpreter frees only raw memory and knows nothing of C++ members, so skipping these
  // destructor calls would leak the strings' heap buffers.
  hit->slug.~basic_string();
  hit->payload.~optional();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* hit_slug(PyObject* self, void*) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  return str_from_utf8(hit->slug);
}

PyObject* hit_payload(PyObject* self, void*) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  // None means the row had no payload; a JSON null would instead arrive as the text "null".
  if (!hit->payload) Py_RETURN_NONE;
  return str_from_utf8(*hit->payload);
}

PyObject* hit_repr(PyObject* self) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  return guarded([&] { return str_from_utf8(hit_text_form(hit->slug, hit->payload)); });
}

PyGetSetDef hit_getset[] = {
    {"slug", hit_slug, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr,
     "Raw JSON string \xe2\x80\x94 call json.loads() on the Python side.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hit_doc[] =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): the node's key path, e.g. \"users/alice\".\n"
    "    payload (str | None): the raw JSON string of the node payload;\n"
    "        parse it with json.loads().\n";

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(hit_doc)},
    {Py_tp_new, reinterpret_cast<void*>(hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

PyType_Spec hit_spec = {"quvelon.Hit", sizeof(HitObject), 0, Py_TPFLAGS_DEFAULT, hit_slots};

}  // namespace

PyTypeObject* HitObject::lazy_type_object() {
  static PyObject* type = nullptr;  // owned for the life of the process
  if (type == nullptr) {
    type = PyType_FromSpec(&hit_spec);
    // The slot is read only from a type that was really created; on failure both statics stay null
    // and a later call starts over.
    if (type != nullptr) {
      g_hit_alloc = reinterpret_cast<allocfunc>(
          PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    }
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_hit_object(std::string slug, std::optional<std::string> payload) {
  PyTypeObject* type = HitObject::lazy_type_object();  // borrowed
  if (type == nullptr) return nullptr;
  PyObject* self = g_hit_alloc(type, 0);  // new reference
  if (self == nullptr) return nullptr;
  HitObject* hit = as_hit(self);
  // Both members must be constructed before the object is returned, because dropping its last
  // reference runs their destructors.
  new (&hit->slug) std::string(std::move(slug));
  new (&hit->payload) std::optional<std::string>(std::move(payload));
  hit->borrow_flag = 0;
  return self;
}

PyObject* str_from_utf8(std::string_view text) {
  // With "replace", malformed bytes do not raise a decoding error: the bytes 61 FF 62 give a
  // three-character str, "a", U+FFFD, "b".
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Payloads are rendered as compact JSON, or taken as the road already wrote them.
PyObject* rows_to_hits(std::vector<Hit>& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));  // new reference
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<std::string> payload;
    // The payload decides whether there is a value, and the text only how it is obtained. A row
    // without a payload gives None even if its text is set; with a payload, non-empty text is
    // moved out as it stands and empty text causes a `dump()`.
    if (rows[i].payload)
      payload = rows[i].payload_text.empty() ? rows[i].payload->dump()
                                             : std::move(rows[i].payload_text);
    // The row's slug is moved from here, so the same vector cannot be converted a second time with
    // the same result, even after a failure partway.
    PyObject* hit = new_hit_object(std::move(rows[i].slug), std::move(payload));  // new reference
    if (hit == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), hit);  // steals `hit`
  }
  return list;
}

}  // namespace quvelon::py
