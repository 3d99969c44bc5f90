#include "params.h"

#include "args.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quvelon::py {
namespace {

constexpr const char kParamTypeMessage[] =
    "parameter must be str, int, float, bool, None, or list[float]";

// A TypeError set while reading `params` is raised again as "argument 'params': {}".
bool prefix_params_error() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;  // new reference
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (message == nullptr) return false;
  PyErr_Format(PyExc_TypeError, "argument 'params': %U", message);
  Py_DECREF(message);
  return false;
}

bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  PyObject* name = PyType_GetName(type);  // new reference
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool is_bool = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                 PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return is_bool;
}

// The interpreter's float conversion; nothing (error cleared) when it refuses.
std::optional<double> as_float(PyObject* obj) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

JsonValue finite_or_null(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }

// A list or tuple as a vector: each item through the float conversion, a non-finite
// component as null. False (error cleared) when an item is no number. `sized`: the
// object is a plain list or tuple, whose length sizes the array.
bool convert_vector_param(PyObject* obj, bool sized, JsonValue& out) {
  PyObject* iter = PyObject_GetIter(obj);  // new reference
  if (iter == nullptr) {
    PyErr_Clear();
    return false;
  }
  json::Array elems;
  if (sized) elems.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyObject_Length(obj), 0)));
  bool ok = true;
  while (PyObject* item = PyIter_Next(iter)) {  // new reference
    auto d = as_float(item);
    Py_DECREF(item);
    if (!d) {
      ok = false;
      break;
    }
    float f = static_cast<float>(*d);
    elems.push_back(std::isfinite(f) ? JsonValue(static_cast<double>(f)) : JsonValue());
  }
  Py_DECREF(iter);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    ok = false;
  }
  if (ok) out = JsonValue(std::move(elems));
  return ok;
}

bool convert_param(PyObject* obj, JsonValue& out) {
  // A plain list or tuple is neither text, bool nor number: straight to the vector
  // conversion, without building and discarding an error per refused conversion.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    if (convert_vector_param(obj, true, out)) return true;
    PyErr_SetString(PyExc_TypeError, kParamTypeMessage);
    return false;
  }
  // A str is never a number: answered before the numeric conversions, whose failure
  // on it would build and discard an error per call.
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (data == nullptr) {  // an unpaired surrogate
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, kParamTypeMessage);
      return false;
    }
    out = JsonValue(std::string(data, static_cast<size_t>(len)));
    return true;
  }
  if (PyBool_Check(obj)) {
    out = JsonValue(obj == Py_True);
    return true;
  }
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth >= 0) {
      out = JsonValue(truth == 1);
      return true;
    }
    PyErr_Clear();
  }
  {
    long long v = PyLong_AsLongLong(obj);
    if (!(v == -1 && PyErr_Occurred())) {
      out = v < 0 ? JsonValue(static_cast<int64_t>(v)) : JsonValue(static_cast<uint64_t>(v));
      return true;
    }
    PyErr_Clear();
  }
  if (auto d = as_float(obj)) {
    out = finite_or_null(*d);
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (data == nullptr) {  // an unpaired surrogate: no later conversion applies
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, kParamTypeMessage);
      return false;
    }
    out = JsonValue(std::string(data, static_cast<size_t>(len)));
    return true;
  }
  if (obj == Py_None) {
    out = JsonValue();
    return true;
  }
  // Bytes are a sequence of small integers, never a vector a caller meant to pass.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kParamTypeMessage);
    return false;
  }
  if (PySequence_Check(obj) && convert_vector_param(obj, false, out)) return true;
  PyErr_SetString(PyExc_TypeError, kParamTypeMessage);
  return false;
}

}  // namespace

bool extract_params_arg(PyObject* params, std::optional<std::vector<PyObject*>>& out) {
  out.reset();
  if (params == nullptr || params == Py_None) return true;
  if (PyUnicode_Check(params)) {
    PyErr_SetString(PyExc_TypeError, "argument 'params': Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(params)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(params));  // new reference
    if (type_name == nullptr) return false;
    PyErr_Format(PyExc_TypeError,
                 "argument 'params': '%U' object cannot be converted to 'Sequence'", type_name);
    Py_DECREF(type_name);
    return false;
  }
  // A plain list or tuple is read in place: its iteration runs no Python code, so it
  // yields exactly the items held now.
  const bool is_list = PyList_CheckExact(params);
  if (is_list || PyTuple_CheckExact(params)) {
    const Py_ssize_t n = is_list ? PyList_Size(params) : PyTuple_Size(params);
    std::vector<PyObject*> items;
    try {
      items.reserve(static_cast<size_t>(n));
      out.emplace();
    } catch (...) {
      out.reset();
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = is_list ? PyList_GetItem(params, i) : PyTuple_GetItem(params, i);
      Py_INCREF(item);  // borrowed from the sequence
      items.push_back(item);
    }
    *out = std::move(items);
    return true;
  }
  OwnedRefs keep;  // the iterator and every item until they are handed out
  std::vector<PyObject*> items;
  try {
    // The reported length only sizes the first allocation; the items are
    // whatever the iteration yields.
    items.reserve(sequence_length_hint(params));
    PyObject* iter = PyObject_GetIter(params);  // new reference
    if (iter == nullptr) return prefix_params_error();
    keep.adopt(iter);
    while (PyObject* item = PyIter_Next(iter)) {  // new reference
      keep.adopt(item);
      items.push_back(item);
    }
    if (PyErr_Occurred()) return prefix_params_error();
    out.emplace();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  // Hand the items' references to the caller; `keep` releases the iterator.
  for (PyObject* item : items) Py_INCREF(item);
  *out = std::move(items);
  return true;
}

bool convert_params(std::vector<PyObject*> items, std::vector<JsonValue>& out) {
  out.clear();
  bool ok = true;
  size_t i = 0;
  try {
    out.reserve(items.size());
    for (; i < items.size(); ++i) {
      if (ok) {
        JsonValue v;
        ok = convert_param(items[i], v);
        if (ok) out.push_back(std::move(v));
      }
      Py_DECREF(items[i]);
    }
  } catch (...) {
    for (; i < items.size(); ++i) Py_DECREF(items[i]);
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  return ok;
}

}  // namespace quvelon::py
