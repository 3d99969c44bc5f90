// The borrow rule that guards one Python object against re-entrant use.
//
// Each object carries a signed `borrow_flag`: 0 when free, n > 0 while n
// shared borrows are held, -1 while one exclusive borrow is held. The flag is
// touched only under the interpreter lock; it is not a lock, it refuses a call
// that re-enters the same object (through an argument's conversion hooks or a
// finalizer) while a mutating call runs.
//
// A Borrow is taken at the top of a method and gives the flag back when it
// goes out of scope, on every way out. The flag must outlive the Borrow.
#pragma once

#include "python.h"

namespace quvelon::py {

class Borrow {
 public:
  enum class Kind { Shared, Exclusive };

  Borrow(Py_ssize_t& flag, Kind kind) : flag_(flag), kind_(kind) {
    if (kind == Kind::Shared) {
      if (flag < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      ++flag;
    } else {
      if (flag != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      flag = -1;
    }
    held_ = true;
  }
  ~Borrow() {
    if (!held_) return;
    if (kind_ == Kind::Shared) {
      --flag_;
    } else {
      flag_ = 0;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  // False when the borrow was refused; a RuntimeError is then set.
  bool ok() const { return held_; }

 private:
  Py_ssize_t& flag_;
  Kind kind_;
  bool held_ = false;
};

}  // namespace quvelon::py
