#include "args.h"

#include <algorithm>
#include <string>

#include "util/prefetch.h"

namespace quvelon::py {

size_t sequence_length_hint(PyObject* obj) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<size_t>(std::min(n, kMaxReserveHint));
}

namespace {


// "'{type}' object cannot be converted to '{kind}'", prefixed with the
// argument's name.
bool type_mismatch(PyObject* obj, const char* name, const char* kind) {
  PyObject* type_name = PyType_GetName(Py_TYPE(obj));  // new reference
  if (type_name == nullptr) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", name,
               type_name, kind);
  Py_DECREF(type_name);
  return false;
}

// A conversion failed inside the interpreter: a plain TypeError is reraised
// with the argument's name in front, anything else passes unchanged.
bool name_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {  // a subclass of TypeError passes unchanged
    PyErr_Restore(type, value, tb);
    return false;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;  // new reference
  PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;        // new reference
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (message == nullptr) {
    Py_XDECREF(cause);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message);
  Py_DECREF(message);
  if (cause != nullptr) {
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2 != nullptr) PyException_SetCause(v2, cause);  // steals `cause`
    else Py_DECREF(cause);
    PyErr_Restore(t2, v2, tb2);
  }
  return false;
}

bool raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

std::string quoted_list(const char* const* names, const int* idx, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i != 0) {
      if (n > 2) out += ',';
      out += (i == n - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[idx[i]];
    out += '\'';
  }
  return out;
}

int find_keyword(const Signature& sig, PyObject* keyword) {
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) == 0) return i;
  }
  return -1;
}

// One item of a tuple sequence into `arity` texts.
bool tuple_texts(PyObject* item, const char* name, size_t arity,
                 std::vector<std::string_view>& texts) {
  // The exact type first: a plain compare, where the subtype test is a call.
  if (!PyTuple_CheckExact(item) && !PyTuple_Check(item)) return type_mismatch(item, name, "PyTuple");
  Py_ssize_t len = PyTuple_Size(item);
  if (len != static_cast<Py_ssize_t>(arity)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected tuple of length %zu, but got tuple of length %zd", name,
                 arity, len);
    return false;
  }
  for (size_t i = 0; i < arity; ++i) {
    PyObject* element = PyTuple_GetItem(item, static_cast<Py_ssize_t>(i));  // borrowed
    std::string_view text;
    if (!to_text(element, name, text)) return false;
    texts.push_back(text);
  }
  return true;
}

}  // namespace

static bool parse_args_impl(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > sig.count) {
    const char* was = nargs == 1 ? "was" : "were";
    if (sig.required != sig.count) {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %d to %d positional arguments but %zd %s given", sig.func,
                   sig.required, sig.count, nargs, was);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                   sig.func, sig.count, nargs, was);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GetItem(kwnames, k);  // borrowed
      int idx = find_keyword(sig, keyword);
      if (idx < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.func,
                     keyword);
        return false;
      }
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.func,
                     sig.names[idx]);
        return false;
      }
      out[idx] = args[nargs + k];
    }
  }
  int missing[kMaxParams];
  int n_missing = 0;
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing[n_missing++] = i;
  }
  if (n_missing > 0) {
    std::string text = sig.func;
    text += " missing ";
    text += std::to_string(n_missing);
    text += n_missing == 1 ? " required positional argument: "
                           : " required positional arguments: ";
    text += quoted_list(sig.names, missing, n_missing);
    return raise_type_error(text);
  }
  return true;
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Laid out as a vectorcall: positionals, then keyword values, with their
  // names in a tuple.
  PyObject* flat[2 * kMaxParams + 1];
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  Py_ssize_t nkw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
  if (nkw < 0) return false;
  if (nargs > sig.count) return parse_args(sig, nullptr, nargs, nullptr, out);  // the count error
  if (nkw > kMaxParams) nkw = kMaxParams + 1;  // the first unknown name is reported below
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GetItem(args, i);  // borrowed
  PyObject* kwnames = nullptr;
  if (nkw > 0) {
    kwnames = PyTuple_New(nkw);  // new reference
    if (kwnames == nullptr) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;  // borrowed
    while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SetItem(kwnames, k, key);  // steals the new reference
      flat[nargs + k] = value;
      ++k;
    }
  }
  const bool ok = parse_args(sig, flat, nargs, kwnames, out);
  Py_XDECREF(kwnames);
  return ok;
}

bool to_text(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_CheckExact(obj) && !PyUnicode_Check(obj)) return type_mismatch(obj, name, "PyString");
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (data == nullptr) return name_type_error(name);
  out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool to_optional_text(PyObject* obj, const char* name, std::optional<std::string_view>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!to_text(obj, name, text)) return false;
  out = text;
  return true;
}

bool to_flag(PyObject* obj, const char* name, bool& out) {
  if (!PyBool_Check(obj)) return type_mismatch(obj, name, "PyBool");
  out = obj == Py_True;
  return true;
}

bool to_u64(PyObject* obj, const char* name, uint64_t& out) {
  PyObject* index = PyNumber_Index(obj);  // new reference
  if (index == nullptr) return name_type_error(name);
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return name_type_error(name);
  out = static_cast<uint64_t>(value);
  return true;
}

static bool to_text_tuples_impl(PyObject* obj, const char* name, size_t arity, OwnedRefs& keep,
                                std::vector<std::string_view>& texts) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    return false;
  }
  if (!PySequence_Check(obj)) return type_mismatch(obj, name, "Sequence");

  // Exact lists and tuples are walked by index: their iteration cannot be
  // overridden. Their items need no references of their own: the caller's
  // argument keeps the container alive for the whole call, and no Python code
  // runs between this conversion and the end of the call (the engine never
  // calls back, and the interpreter lock is never released), so nothing can
  // change the container while the texts are in use.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const bool is_list = PyList_CheckExact(obj);
    Py_ssize_t len = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
    texts.reserve(static_cast<size_t>(len) * arity);
    auto at = [&](Py_ssize_t i) { return is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i); };
    // A long list's items are cold: each item is asked for kAhead items
    // early, and its texts' objects (read from the item, by then in cache)
    // kAhead / 2 items early, so that their misses overlap.
    constexpr Py_ssize_t kAhead = 16;
    for (Py_ssize_t i = 0; i < len; ++i) {
      if (i + kAhead < len) prefetch_line(at(i + kAhead));
      if (i + kAhead / 2 < len) {
        PyObject* soon = at(i + kAhead / 2);
        if (PyTuple_CheckExact(soon) && PyTuple_Size(soon) == static_cast<Py_ssize_t>(arity))
          for (size_t k = 0; k < arity; ++k) prefetch_line(PyTuple_GetItem(soon, static_cast<Py_ssize_t>(k)));
      }
      PyObject* item = at(i);  // borrowed
      if (!tuple_texts(item, name, arity, texts)) return false;
    }
    return true;
  }

  const size_t hint = sequence_length_hint(obj);
  keep.reserve(hint);
  texts.reserve(hint * arity);
  PyObject* iter = PyObject_GetIter(obj);  // new reference
  if (iter == nullptr) return name_type_error(name);
  keep.adopt(iter);
  while (PyObject* item = PyIter_Next(iter)) {  // new reference
    keep.adopt(item);
    if (!tuple_texts(item, name, arity, texts)) return false;
  }
  if (PyErr_Occurred()) return name_type_error(name);
  return true;
}

static bool to_f32_list_impl(PyObject* obj, const char* name, std::vector<float>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    return false;
  }
  if (!PySequence_Check(obj)) return type_mismatch(obj, name, "Sequence");
  out.reserve(sequence_length_hint(obj));
  PyObject* iter = PyObject_GetIter(obj);  // new reference
  if (iter == nullptr) return name_type_error(name);
  while (PyObject* item = PyIter_Next(iter)) {  // new reference
    const double d = PyFloat_AsDouble(item);
    Py_DECREF(item);
    if (d == -1.0 && PyErr_Occurred()) {
      Py_DECREF(iter);
      return name_type_error(name);
    }
    // IEEE rounding to the nearest f32 (out-of-range values become infinities).
    out.push_back(static_cast<float>(d));
  }
  Py_DECREF(iter);
  if (PyErr_Occurred()) return name_type_error(name);
  return true;
}

// The public entry points: the helpers above allocate (message texts, the
// list of views), and no C++ exception may reach the interpreter.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
  try {
    return parse_args_impl(sig, args, nargs, kwnames, out);
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
}

bool to_text_tuples(PyObject* obj, const char* name, size_t arity, OwnedRefs& keep,
                    std::vector<std::string_view>& texts) {
  try {
    return to_text_tuples_impl(obj, name, arity, keep, texts);
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
}

bool to_f32_list(PyObject* obj, const char* name, std::vector<float>& out) {
  try {
    return to_f32_list_impl(obj, name, out);
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace quvelon::py
