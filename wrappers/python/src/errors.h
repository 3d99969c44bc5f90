// Turning failures into Python exceptions.
//
// Every error that reaches Python from a DB method is the built-in IOError
// (OSError) with exactly one argument, the message text. An abort (a broken
// invariant, a failed log write or sync) becomes PanicException, which
// derives from BaseException so that `except Exception` does not swallow it.
// All functions here set the Python error indicator and return nullptr so
// that a method can write `return raise_ioerror(...)`.
#pragma once

#include <string_view>

#include "python.h"

namespace quvelon::py {

// Raises IOError(message).
PyObject* raise_ioerror(std::string_view message);

// Raises the closed-database error, IOError("DB is closed").
PyObject* raise_closed();

// Prints a short report to standard error and raises PanicException(message).
PyObject* raise_panic(std::string_view message);

// The PanicException class, created on first use and kept for the life of
// the process; borrowed reference, or nullptr with an error set.
PyObject* panic_exception_type();

}  // namespace quvelon::py
