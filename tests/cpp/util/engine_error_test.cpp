/*
 * Checks that errors built by the named factories carry the right kind, text and parts. Each
 * factory fills in the fields its message needs, and the accessors give them back separately, so
 * callers need not parse the text. The same text is available through message() and through the
 * std::exception interface.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace quvelon {
namespace {

TEST(EngineError, EveryKindRendersItsTemplate) {
  // Arguments are placed in the text as given, with the quoting supplied by the template. The two
  // index errors also repeat their method, collection and field in a REINDEX hint on a second
  // line, so those arguments appear twice: "bm25", "docs" and "body" give "REINDEX ON docs USING
  // bm25 (body)".
  const struct {
    EngineError err;
    EngineErrorKind kind;
    const char* message;
  } cases[] = {
      {EngineError::expected("FROM", "Ident(\"users\")"), EngineErrorKind::Expected,
       "expected FROM, got `Ident(\"users\")`"},
      {EngineError::unexpected_end("identifier"), EngineErrorKind::UnexpectedEnd,
       "unexpected end of input, expected identifier"},
      {EngineError::invalid_number("1.2.3"), EngineErrorKind::InvalidNumber,
       "invalid number: `1.2.3`"},
      {EngineError::insert_missing_field("_key"), EngineErrorKind::InsertMissingField,
       "INSERT requires a `_key` field"},
      {EngineError::value_count_mismatch(2, 3), EngineErrorKind::ValueCountMismatch,
       "field count (2) does not match value count (3)"},
      {EngineError::invalid_value("parameter index starts at $1, not $0"),
       EngineErrorKind::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {EngineError::index_not_built("hnsw", "docs", "emb"), EngineErrorKind::IndexNotBuilt,
       "hnsw index on docs.emb is declared but not built.\n"
       "  Hint: REINDEX ON docs USING hnsw (emb)"},
      {EngineError::index_build_failed("bm25", "docs", "body", "no rows"),
       EngineErrorKind::IndexBuildFailed,
       "cannot build bm25 index on docs.body: no rows.\n"
       "  Hint: once data is ready, run: REINDEX ON docs USING bm25 (body)"},
      {EngineError::not_grouped("name"), EngineErrorKind::NotGrouped,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {EngineError::param_out_of_range(3, 2), EngineErrorKind::ParamOutOfRange,
       "parameter $3 out of range (only 2 parameter(s) provided)"},
      {EngineError::param_type(1, "array of numbers"), EngineErrorKind::ParamType,
       "parameter $1: expected array of numbers"},
      {EngineError::transaction("COMMIT without an active transaction"),
       EngineErrorKind::Transaction, "transaction error: COMMIT without an active transaction"},
      {EngineError::schema_not_found("users"), EngineErrorKind::SchemaNotFound,
       "schema \"users\" does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.message(), c.message);
    // what() returns a C string, so EXPECT_STREQ is needed to compare characters and not pointers.
    EXPECT_STREQ(c.err.what(), c.message);
  }
}

TEST(EngineError, FieldsAreKeptByRole) {
  auto e = EngineError::expected("identifier", "Num(1.0)");
  EXPECT_EQ(e.expected_text(), "identifier");
  EXPECT_EQ(e.found(), "Num(1.0)");
  // Four text arguments in a row could be swapped without a compile error; distinct values make a
  // mix-up visible.
  auto b = EngineError::index_build_failed("bm25", "docs", "body", "why");
  EXPECT_EQ(b.method(), "bm25");
  EXPECT_EQ(b.collection(), "docs");
  EXPECT_EQ(b.field(), "body");
  EXPECT_EQ(b.reason(), "why");
  auto p = EngineError::param_type(4, "string");
  // The index is the number written after '$', kept as passed and not shifted to zero-based.
  EXPECT_EQ(p.index(), 4u);
  EXPECT_EQ(p.expected_text(), "string");
  // Accessors are shared between kinds: the missing schema's name is read through collection(),
  // and the missing INSERT field through field().
  EXPECT_EQ(EngineError::schema_not_found("t").collection(), "t");
  EXPECT_EQ(EngineError::insert_missing_field("_key").field(), "_key");
}

TEST(EngineError, IsCaughtAsStdException) {
  try {
    throw EngineError::transaction("x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "transaction error: x");
  }
}

}  // namespace
}  // namespace quvelon
