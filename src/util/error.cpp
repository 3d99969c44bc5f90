/*
 * Builds each engine error in one step: a factory records the kind, copies its arguments into
 * generic string and number slots, and renders the message from the same arguments. The slots mean
 * different things for different kinds, so a factory and the header's accessors must agree on
 * which slot holds what. Slots that a kind does not use stay empty or 0. The message is stored as
 * finished text, so what() formats nothing and a slot changed later would not show in it.
 */
#include "util/error.h"

namespace quvelon {

namespace {

// Measures all parts first so that the append loop fits in one reservation: cat({"invalid number:
// `", "1x", "`"}) reserves 17 + 2 + 1 = 20 bytes. The views need to live only through the call,
// which is why the factories can pass std::to_string temporaries directly.
std::string cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string_view engine_error_kind_name(EngineErrorKind kind) noexcept {
  switch (kind) {
    case EngineErrorKind::Expected: return "Expected";
    case EngineErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case EngineErrorKind::InvalidNumber: return "InvalidNumber";
    case EngineErrorKind::InsertMissingField: return "InsertMissingField";
    case EngineErrorKind::ValueCountMismatch: return "ValueCountMismatch";
    case EngineErrorKind::InvalidValue: return "InvalidValue";
    case EngineErrorKind::IndexNotBuilt: return "IndexNotBuilt";
    case EngineErrorKind::IndexBuildFailed: return "IndexBuildFailed";
    case EngineErrorKind::NotGrouped: return "NotGrouped";
    case EngineErrorKind::ParamOutOfRange: return "ParamOutOfRange";
    case EngineErrorKind::ParamType: return "ParamType";
    case EngineErrorKind::Transaction: return "Transaction";
    case EngineErrorKind::SchemaNotFound: return "SchemaNotFound";
  }
  // Reached only by a value outside the enumerators, such as 13 cast to the enum. The switch has
  // no default, so a compiler with switch warnings on can point out a kind added without a name.
  return "?";
}

EngineError EngineError::expected(std::string_view expected, std::string_view found) {
  EngineError e(EngineErrorKind::Expected);
  e.s0_ = expected;
  e.s1_ = found;
  e.message_ = cat({"expected ", expected, ", got `", found, "`"});
  return e;
}

EngineError EngineError::unexpected_end(std::string_view expected) {
  EngineError e(EngineErrorKind::UnexpectedEnd);
  e.s0_ = expected;
  e.message_ = cat({"unexpected end of input, expected ", expected});
  return e;
}

EngineError EngineError::invalid_number(std::string_view text) {
  EngineError e(EngineErrorKind::InvalidNumber);
  e.s0_ = text;
  e.message_ = cat({"invalid number: `", text, "`"});
  return e;
}

EngineError EngineError::insert_missing_field(std::string_view field) {
  EngineError e(EngineErrorKind::InsertMissingField);
  // field() reads slot 0 for this kind alone; the index kinds keep their field in slot 2.
  e.s0_ = field;
  e.message_ = cat({"INSERT requires a `", field, "` field"});
  return e;
}

EngineError EngineError::value_count_mismatch(uint64_t fields, uint64_t values) {
  EngineError e(EngineErrorKind::ValueCountMismatch);
  // These number slots are shared with ParamOutOfRange: index() would return the field count here,
  // so check kind() before choosing an accessor.
  e.n0_ = fields;
  e.n1_ = values;
  e.message_ = cat({"field count (", std::to_string(fields), ") does not match value count (",
                    std::to_string(values), ")"});
  return e;
}

EngineError EngineError::invalid_value(std::string_view message) {
  EngineError e(EngineErrorKind::InvalidValue);
  e.s0_ = message;
  e.message_ = cat({"invalid value: ", message});
  return e;
}

EngineError EngineError::index_not_built(std::string_view method, std::string_view collection,
                                         std::string_view field) {
  EngineError e(EngineErrorKind::IndexNotBuilt);
  // method(), collection() and field() read the slots back in this order; index_build_failed fills
  // the same three and adds the reason.
  e.s0_ = method;
  e.s1_ = collection;
  e.s2_ = field;
  e.message_ = cat({method, " index on ", collection, ".", field,
                    " is declared but not built.\n  Hint: REINDEX ON ", collection, " USING ",
                    method, " (", field, ")"});
  return e;
}

EngineError EngineError::index_build_failed(std::string_view method, std::string_view collection,
                                            std::string_view field, std::string_view reason) {
  EngineError e(EngineErrorKind::IndexBuildFailed);
  e.s0_ = method;
  e.s1_ = collection;
  e.s2_ = field;
  e.s3_ = reason;
  // A full stop is appended after the reason, so pass it without one: "no rows" gives ": no rows."
  // and then the hint on its own line.
  e.message_ = cat({"cannot build ", method, " index on ", collection, ".", field, ": ", reason,
                    ".\n  Hint: once data is ready, run: REINDEX ON ", collection, " USING ",
                    method, " (", field, ")"});
  return e;
}

EngineError EngineError::not_grouped(std::string_view column) {
  EngineError e(EngineErrorKind::NotGrouped);
  e.s0_ = column;
  e.message_ = cat({"column \"", column,
                    "\" must appear in the GROUP BY clause or be used in an aggregate function"});
  return e;
}

EngineError EngineError::param_out_of_range(uint64_t index, uint64_t provided) {
  EngineError e(EngineErrorKind::ParamOutOfRange);
  e.n0_ = index;
  e.n1_ = provided;
  e.message_ = cat({"parameter $", std::to_string(index), " out of range (only ",
                    std::to_string(provided), " parameter(s) provided)"});
  return e;
}

EngineError EngineError::param_type(uint64_t index, std::string_view expected) {
  EngineError e(EngineErrorKind::ParamType);
  e.s0_ = expected;
  e.n0_ = index;
  e.message_ = cat({"parameter $", std::to_string(index), ": expected ", expected});
  return e;
}

EngineError EngineError::transaction(std::string_view message) {
  EngineError e(EngineErrorKind::Transaction);
  e.s0_ = message;
  e.message_ = cat({"transaction error: ", message});
  return e;
}

EngineError EngineError::schema_not_found(std::string_view collection) {
  EngineError e(EngineErrorKind::SchemaNotFound);
  // collection() picks slot 0 for this kind, where the index kinds hold their method.
  e.s0_ = collection;
  e.message_ = cat({"schema \"", collection, "\" does not exist"});
  return e;
}

}  // namespace quvelon
