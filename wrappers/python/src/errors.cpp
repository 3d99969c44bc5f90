#include "errors.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "util/io_error.h"

namespace quvelon::py {
namespace {

PyObject* new_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace

PyObject* raise_ioerror(std::string_view message) {
  PyObject* text = new_str(message);  // new reference
  if (text == nullptr) return nullptr;
  // A single non-tuple value becomes the exception's only argument.
  PyErr_SetObject(PyExc_OSError, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_closed() { return raise_ioerror("DB is closed"); }

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // owned for the life of the process
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quvelon.PanicException",
        "Raised when the native code of a call aborts.\n\n"
        "Like SystemExit, this exception derives from BaseException, so it\n"
        "normally propagates to the top and ends the interpreter.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_panic(std::string_view message) {
  if (message.empty()) message = "quvelon aborted the call";
  std::fprintf(stderr, "quvelon: call aborted: %.*s\n", static_cast<int>(message.size()),
               message.data());
  PyObject* type = panic_exception_type();  // borrowed
  if (type == nullptr) return nullptr;
  PyObject* text = new_str(message);  // new reference
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* finish_interrupted(PyObject* result) noexcept {
  Py_XDECREF(result);
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

PyObject* raise_after_stop() noexcept {
  try {
    throw;
  } catch (const Panic& e) {
    PyErr_Clear();
    return raise_panic(e.what());
  } catch (...) {
    return finish_interrupted(nullptr);
  }
}

PyObject* raise_current_exception() noexcept {
  try {
    throw;
  } catch (const Interrupted&) {
    // A stop asked by a check that is not the signal check of `guarded`.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  } catch (const Panic& e) {
    return raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::logic_error& e) {
    // A broken precondition inside the engine is a bug, not a user error.
    return raise_panic(e.what());
  } catch (const std::exception& e) {
    return raise_ioerror(e.what());
  } catch (...) {
    return raise_panic({});
  }
}

}  // namespace quvelon::py
