// Argument sorting and conversion for the methods of the binding.
//
// Every method with arguments is a METH_FASTCALL | METH_KEYWORDS function.
// `parse_args` sorts its positional and keyword arguments into the slots of a
// `Signature` (all parameters are positional-or-keyword, the first
// `required` of them have no default) and raises the TypeErrors that callers
// rely on word for word:
//   "DB.put() missing 1 required positional argument: 'json'"
//   "DB.put() takes 2 positional arguments but 3 were given"
//   "DB.put() got multiple values for argument 'key'"
//   "DB.put() got an unexpected keyword argument 'x'"
// The `to_*` converters then turn one slot into what a body needs; a
// TypeError of the conversion becomes "argument '{name}': {message}", any
// other exception passes unchanged.
//
// Every PyObject* handed out by `parse_args` is borrowed from the call's own
// argument vector and stays valid for the whole call. Texts handed out as
// std::string_view point into the UTF-8 form that the str object caches; they
// stay valid while that object lives (the caller keeps it referenced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "python.h"

namespace quvelon::py {

struct Signature {
  const char* func;           // "DB.put()"
  const char* const* names;   // parameter names in order
  int count;                  // number of parameters (at most kMaxParams)
  int required;               // the first `required` parameters have no default
};

inline constexpr int kMaxParams = 8;

// Sorts the arguments into out[0..sig.count): each slot holds a borrowed
// reference, or nullptr for an optional parameter that was not given. Returns
// false with a TypeError set.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out);

// The call of a one-parameter method with its one argument given by position,
// the common case of the hot lookups: out[0] is that argument, as parse_args
// would sort it, without its general walk. False for any other call, which
// then goes through parse_args.
inline bool one_positional(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs != 1 || kwnames != nullptr) return false;
  out[0] = args[0];
  return true;
}

// The same for a call that arrives as an argument tuple and a keyword dict
// (tp_new). The slots borrow from `args` and `kwargs`.
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// A str, as UTF-8. Refuses anything else with "'{}' object cannot be
// converted to 'PyString'".
bool to_text(PyObject* obj, const char* name, std::string_view& out);

// None or absent gives nullopt; anything else must be a str.
bool to_optional_text(PyObject* obj, const char* name, std::optional<std::string_view>& out);

// A bool only ("PyBool").
bool to_flag(PyObject* obj, const char* name, bool& out);

// An int, or an object with __index__, in the unsigned 64-bit range. A
// negative or too large value raises the interpreter's OverflowError unchanged.
bool to_u64(PyObject* obj, const char* name, uint64_t& out);

// Strong references released on destruction; keeps argument objects alive
// while views into them are in use.
// The most items reserved up front for a sequence of unknown real length.
inline constexpr Py_ssize_t kMaxReserveHint = Py_ssize_t{1} << 20;

// How many items to reserve for a sequence: the length it reports, which
// comes from Python code and may be anything (a failure, a lie, more than
// memory holds), used only as a hint capped at kMaxReserveHint. Never fails.
size_t sequence_length_hint(PyObject* obj);

class OwnedRefs {
 public:
  OwnedRefs() = default;
  OwnedRefs(const OwnedRefs&) = delete;
  OwnedRefs& operator=(const OwnedRefs&) = delete;
  ~OwnedRefs() {
    for (PyObject* o : refs_) Py_DECREF(o);
  }
  void reserve(size_t n) { refs_.reserve(n); }
  // Takes over a new reference; releases it at once when it cannot be kept.
  void adopt(PyObject* o) {
    try {
      refs_.push_back(o);
    } catch (...) {
      Py_DECREF(o);
      throw;
    }
  }

 private:
  std::vector<PyObject*> refs_;
};

// A sequence (not a str) of tuples of exactly `arity` str items, flattened
// into `texts` (arity views per tuple, in order). The views stay valid until
// the call returns to Python: the items of an exact list or tuple are held by
// the container itself, those of any other sequence by `keep`. Errors name
// the argument: "Can't extract `str` to `Vec`",
// "'{}' object cannot be converted to 'Sequence'" / 'PyTuple' / 'PyString',
// "expected tuple of length {}, but got tuple of length {}".
bool to_text_tuples(PyObject* obj, const char* name, size_t arity, OwnedRefs& keep,
                    std::vector<std::string_view>& texts);

// A sequence (not a str) of numbers, each converted with the interpreter's
// float conversion and rounded to f32. Errors name the argument: "Can't
// extract `str` to `Vec`", "'{}' object cannot be converted to 'Sequence'",
// or the conversion's own TypeError text.
bool to_f32_list(PyObject* obj, const char* name, std::vector<float>& out);

}  // namespace quvelon::py
