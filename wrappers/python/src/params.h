// Query parameters from Python: the `params` argument of DB.query and DB.query_prepared,
// turned into the JSON values that answer $1, $2, ... in the SQL text.
//
//   bool (and NumPy's bool scalars)        true / false (before int, so True is not 1)
//   int in the signed 64-bit range         an integer (unsigned when not negative)
//   float, or an int beyond 64 bits        a float; NaN and the infinities become null
//   str                                    a string
//   None                                   null
//   any other sequence of float-likes      an array of numbers, each rounded to f32
// Anything else raises TypeError "parameter must be str, int, float, bool, None, or
// list[float]". The failing element is not named, and later elements are not looked at.
#pragma once

#include <optional>
#include <vector>

#include "python.h"
#include "util/json/value.h"

namespace quvelon::py {

// `params` (borrowed, may be nullptr) as a list of new references, or nothing for absent
// and None. False with a TypeError naming "params" for a str or a non-sequence.
bool extract_params_arg(PyObject* params, std::optional<std::vector<PyObject*>>& out);

// Converts and releases the items; false with the TypeError of the first one that fails.
bool convert_params(std::vector<PyObject*> items, std::vector<JsonValue>& out);

}  // namespace quvelon::py
