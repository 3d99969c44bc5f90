// EngineError: the one error of the SQL text, query and statement paths.
//
// The lexer and parsers throw it, and so do the select and statement
// executors after parsing. Callers outside the engine report it by its message
// (`what()` / `message()`), which the Python binding raises unchanged as
// IOError; the message texts are part of the public interface and must not
// drift.
//
// An error has a kind (one of thirteen, numbers pinned: they name the variant
// wherever one is recorded or compared) and the fields that kind carries; the
// message is rendered once, when the error is made. Build errors through the
// named factories (`EngineError::expected(...)`, ...) so that every field is
// set for its kind; the accessors return the fields by their role.
//
//   kind                 fields                              message
//   Expected             expected, found                     expected {}, got `{}`
//   UnexpectedEnd        expected                            unexpected end of input, expected {}
//   InvalidNumber        text                                invalid number: `{}`
//   InsertMissingField   field                               INSERT requires a `{}` field
//   ValueCountMismatch   fields, values (counts)             field count ({}) does not match value count ({})
//   InvalidValue         message                             invalid value: {}
//   IndexNotBuilt        method, collection, field           two lines, REINDEX hint
//   IndexBuildFailed     method, collection, field, reason   two lines, REINDEX hint
//   NotGrouped           column                              column "{}" must appear in the GROUP BY ...
//   ParamOutOfRange      index, provided                     parameter ${} out of range (...)
//   ParamType            index, expected                     parameter ${}: expected {}
//   Transaction          message                             transaction error: {}
//   SchemaNotFound       collection                          schema "{}" does not exist
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quvelon {

enum class EngineErrorKind : uint8_t {
  Expected = 0,
  UnexpectedEnd = 1,
  InvalidNumber = 2,
  InsertMissingField = 3,
  ValueCountMismatch = 4,
  InvalidValue = 5,
  IndexNotBuilt = 6,
  IndexBuildFailed = 7,
  NotGrouped = 8,
  ParamOutOfRange = 9,
  ParamType = 10,
  Transaction = 11,
  SchemaNotFound = 12,
};

// The variant's name ("Expected", "ParamType", ...), for test output and logs.
std::string_view engine_error_kind_name(EngineErrorKind kind) noexcept;

class EngineError : public std::exception {
 public:
  // ---- factories, one per kind --------------------------------------------
  static EngineError expected(std::string_view expected, std::string_view found);
  static EngineError unexpected_end(std::string_view expected);
  static EngineError invalid_number(std::string_view text);
  static EngineError insert_missing_field(std::string_view field);
  static EngineError value_count_mismatch(uint64_t fields, uint64_t values);
  static EngineError invalid_value(std::string_view message);
  static EngineError index_not_built(std::string_view method, std::string_view collection,
                                     std::string_view field);
  static EngineError index_build_failed(std::string_view method, std::string_view collection,
                                        std::string_view field, std::string_view reason);
  static EngineError not_grouped(std::string_view column);
  static EngineError param_out_of_range(uint64_t index, uint64_t provided);
  static EngineError param_type(uint64_t index, std::string_view expected);
  static EngineError transaction(std::string_view message);
  static EngineError schema_not_found(std::string_view collection);

  EngineErrorKind kind() const noexcept { return kind_; }
  // The rendered message, exactly as Python sees it.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // ---- fields by role (empty / 0 where the kind has no such field) ----------
  // Expected, UnexpectedEnd, ParamType: what the raising place needed.
  const std::string& expected_text() const noexcept { return s0_; }
  // Expected: the text of what was met.
  const std::string& found() const noexcept { return s1_; }
  // InvalidNumber: the literal; InvalidValue, Transaction: the description;
  // InsertMissingField: the field; NotGrouped: the column; SchemaNotFound:
  // the collection; IndexNotBuilt, IndexBuildFailed: the method.
  const std::string& text() const noexcept { return s0_; }
  // IndexNotBuilt, IndexBuildFailed.
  const std::string& method() const noexcept { return s0_; }
  const std::string& collection() const noexcept {
    return kind_ == EngineErrorKind::SchemaNotFound ? s0_ : s1_;
  }
  const std::string& field() const noexcept {
    return kind_ == EngineErrorKind::InsertMissingField ? s0_ : s2_;
  }
  const std::string& reason() const noexcept { return s3_; }
  // ValueCountMismatch: fields, values. ParamOutOfRange: index, provided.
  // ParamType: index.
  uint64_t index() const noexcept { return n0_; }
  uint64_t provided() const noexcept { return n1_; }
  uint64_t field_count() const noexcept { return n0_; }
  uint64_t value_count() const noexcept { return n1_; }

 private:
  explicit EngineError(EngineErrorKind kind) : kind_(kind) {}

  EngineErrorKind kind_;
  std::string s0_, s1_, s2_, s3_;
  uint64_t n0_ = 0, n1_ = 0;
  std::string message_;
};

}  // namespace quvelon
