// MATCH (p:c) [WHERE p.f op v AND ...] INSERT (p)-[:t {k: v}]->(target)
#include "sql/statement_parse.h"

namespace quvelon {

stmt::MatchInsertEdges parse_match_insert(Parser& p) {
  p.expect_keyword(Keyword::Match, "MATCH");
  throw EngineError::invalid_value("MATCH ... INSERT is not supported yet");
}

}  // namespace quvelon
