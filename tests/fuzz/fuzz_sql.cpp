// The SQL front end on arbitrary text: the lexer, the read-query parser and
// the statement parser must either answer or throw one of the engine's
// errors. The lexer's list always ends in exactly one Eof, and a pipeline a
// query parses to writes as plan JSON that reads back to the same JSON, when
// it nests no deeper than a stored pipeline may.
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "plan/plan_json.h"
#include "sql/lexer.h"
#include "sql/query.h"
#include "sql/statement.h"
#include "sql/statement_parse.h"
#include "util/json/value.h"

using namespace quvelon;

namespace {

// Parameters of each kind a query may bind: a number, a text, a vector.
std::vector<JsonValue> params() {
  return {json::parse("7"), json::parse("\"a\""), json::parse("[1.0,0.5,0.0]"),
          json::parse("{\"k\":[1,2]}")};
}

void check_tokens(const std::vector<Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != TokenKind::Eof) fuzz::fail("token list does not end in Eof");
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].kind == TokenKind::Eof) fuzz::fail("Eof before the end of the token list");
}

void check_pipeline_round_trip(const Pipeline& steps) {
  // A query may nest deeper than the JSON reader reads back; the statements
  // that store or log their steps refuse such a pipeline (or log puts instead).
  try {
    check_stored_pipeline_depth(steps);
  } catch (const std::exception&) {
    return;
  }
  std::string first;
  serialize_pipeline(first, steps);
  Pipeline again;
  try {
    again = parse_pipeline(first);
  } catch (const std::exception& e) {
    fuzz::fail("written pipeline does not read back", first + "\n" + e.what());
  }
  std::string second;
  serialize_pipeline(second, again);
  if (first != second) fuzz::fail("pipeline JSON round trip differs", first + "\n" + second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql = fuzz::as_text(data, size);
  try {
    check_tokens(tokenize(sql));
  } catch (const std::exception&) {
  }
  try {
    ParsedQuery q = parse_query(sql, params());
    if (q.form == ReadForm::Pipeline) check_pipeline_round_trip(q.pipeline);
  } catch (const std::exception&) {
  }
  try {
    (void)parse_statement(sql, params());
  } catch (const std::exception&) {
  }
  return 0;
}
