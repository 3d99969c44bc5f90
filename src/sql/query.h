// The front door of read queries: SQL text (or a prepared token list) and the
// bound parameters in, a `ParsedQuery` out.
//
// `parse_query` tokenises, refuses bracket nesting deeper than 256 levels
// (parentheses and square brackets together; braces do not count) with
// InvalidValue("query nesting too deep (> 256 levels of parentheses/brackets)"),
// then calls `parse_select`. `parse_select` picks the read form from the raw
// tokens and runs its parser:
//   MATCH ...                         refused: write SELECT ... FROM MATCH (...)
//   SELECT ... FROM a, b ...          comma-joined FROM list   (MATCH parser)
//   SELECT ... FROM MATCH SHORTEST    shortest path            (MATCH parser)
//   SELECT ... FROM MATCH ... [UNION] pattern match            (MATCH parser)
//   anything else                     SELECT over collections  -> Pipeline
// Every form must consume its whole text. The caller owns the result; nothing
// is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plan/match_records.h"
#include "plan/step.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

inline constexpr int kMaxQueryNesting = 256;

enum class ReadForm : uint8_t {
  Pipeline = 0,
  Match = 1,
  MatchUnion = 2,
  MatchShortest = 3,
  MatchAggregateUnion = 4,
};

struct ParsedQuery {
  ReadForm form = ReadForm::Pipeline;
  // ReadForm::Pipeline: the steps for the select executor, unrun.
  Pipeline pipeline;
  // ReadForm::Match: one query; ReadForm::MatchUnion: two or more, in statement order
  // (the executor keeps the first occurrence of each row).
  std::vector<MatchQuery> matches;
  // ReadForm::MatchShortest.
  std::optional<ShortestQuery> shortest;
  // ReadForm::MatchAggregateUnion.
  std::optional<AggregateUnionQuery> aggregate_union;
};

ParsedQuery parse_query(std::string_view sql, std::vector<JsonValue> params);
ParsedQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params);

// The read form `parse_select` would choose for this token list.
ReadForm classify_read_query(const std::vector<Token>& tokens);

// InvalidValue when the deepest ( / [ nesting of `tokens` exceeds 256; the
// binding's prepare runs this on the tokens it keeps.
void check_query_nesting(const std::vector<Token>& tokens);

}  // namespace quvelon
