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
// ever crosses into the interpreter. `interruptible` is `guarded` for the
// calls that can run long (queries, statements, put_many, compact): Ctrl-C
// stops them. The engine's interrupt points (util/interrupt.h) run the
// interpreter's signal handlers on the calling thread, and a handler's
// exception (KeyboardInterrupt) ends the call as its error. All functions here set the Python error
// indicator and return nullptr so that a method can write
// `return raise_ioerror(...)`.
#pragma once

#include <string_view>

#include "python.h"
#include "util/interrupt.h"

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

// The engine's interrupt check for a call made from Python: runs the signal
// handlers (the interpreter lock is held for the whole call) and asks to stop
// when one raised. A no-op off the main thread, where Python runs no handlers.
class SignalCheck final : public InterruptCheck {
 public:
  bool stop_requested() override { return !PyErr_Occurred() && PyErr_CheckSignals() != 0; }
};

// The end of a call whose engine work was stopped: the handler's exception
// stays the call's error, whatever the engine made of the stop.
PyObject* finish_interrupted(PyObject* result) noexcept;

// The same for a stopped call that ended with a C++ exception; an abort
// (Panic) on the way out is still reported as one. Call only from inside a
// catch block.
PyObject* raise_after_stop() noexcept;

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

// `guarded`, with the engine's interrupt points answering to the signal check.
template <typename F>
inline PyObject* interruptible(F&& body) noexcept {
  SignalCheck signals;
  const InterruptScope scope(signals);
  PyObject* result;
  try {
    result = body();
  } catch (...) {
    if (scope.stopped()) return raise_after_stop();
    return raise_current_exception();
  }
  return scope.stopped() ? finish_interrupted(result) : result;
}

}  // namespace quvelon::py
