// The binding's one error translator: every failure becomes a Python exception.
//
// Every error that reaches Python from a DB method is the built-in IOError
// (OSError) with exactly one argument, the message text. An abort (a broken
// invariant, a failed log write or sync, a programmer error caught as
// std::logic_error) becomes PanicException, which derives from BaseException
// so that `except Exception` does not swallow it; a report goes to standard
// error first. A C++ allocation failure becomes MemoryError.
//
// `guarded` is the only place where C++ exceptions are caught: each entry
// point runs its engine call and result conversion inside it, so no exception
// ever crosses into the interpreter. All functions here set the Python error
// indicator and return nullptr so that a method can write
// `return raise_ioerror(...)`.
#pragma once

#include <string_view>

#include "python.h"

namespace quvelon::py {

// Raises IOError(message); invalid UTF-8 in the message shows as U+FFFD.
PyObject* raise_ioerror(std::string_view message);

// Raises the closed-database error, IOError("DB is closed").
PyObject* raise_closed();

// Prints a short report to standard error and raises PanicException(message).
PyObject* raise_panic(std::string_view message);

// The PanicException class, created on first use and kept for the life of
// the process; borrowed reference, or nullptr with an error set.
PyObject* panic_exception_type();

// Turns the C++ exception being handled into the matching Python exception.
// Call only from inside a catch block.
PyObject* raise_current_exception() noexcept;

// Runs `body` (which returns a new reference, or nullptr with a Python error
// set) and turns any C++ exception it throws into a Python exception.
template <typename F>
inline PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace quvelon::py
