// Scalar functions of SELECT columns and computed filter keys: LOWER(name),
// DATE_TRUNC('month', created), UUIDV5(ns, name), ...
//
// The SQL front end writes a call as a "__FUNC__" key: the name and each argument text
// after "__". Which argument texts name a field of the document and which are literals is
// fixed by the function (`scalar_arg_is_field`): a field argument becomes the field's value
// (JSON null when the document lacks it), a literal stays the text it is, also when a field
// of the document happens to carry that name. `eval_scalar_function` receives the arguments
// already turned into values.
//
// Nothing here fails on data: a function that cannot apply (unknown name, missing or
// ill-typed argument, a text that is not a timestamp) yields JSON null. Only a failing
// random source aborts (Panic), in `make_uuid_v4`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json/value.h"

namespace quvelon {

// True when argument `index` of function `upper_name` (already upper-cased) names a field
// of the document; false for a literal.
bool scalar_arg_is_field(std::string_view upper_name, size_t index) noexcept;

// The value of the function `name` (any letter case) over `args`.
JsonValue eval_scalar_function(std::string_view name, std::vector<JsonValue> args);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string make_uuid_v4();
// The name-based version-5 UUID of `name` in the namespace written as a UUID in any of its
// four usual text forms; any other namespace text stands for the DNS namespace.
std::string make_uuid_v5(std::string_view namespace_text, std::string_view name);

}  // namespace quvelon
