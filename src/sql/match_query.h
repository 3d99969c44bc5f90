// The MATCH read forms, each from its SELECT to the end of its text:
//
//   parse_select_from_match   SELECT [DISTINCT] (graph | items) FROM MATCH [p =] pattern
//                             [WHERE ...] {WITH ... MATCH ...} [GROUP BY ...] [ORDER BY ...]
//                             {LIMIT n | OFFSET n}
//   parse_from_clause         SELECT items FROM source {, source} [WHERE v[.]f op lit {AND ...}]
//                             [ORDER BY v[.f] [ASC|DESC]] {LIMIT n | OFFSET n}
//                             source := collection [[AS] alias] | MATCH pattern
//                                     | MATCH SHORTEST (a[:c])-[...]-(b[:c]) WHERE keys
//   parse_shortest_query      SELECT items FROM MATCH SHORTEST (a[:c])-[p:t*n..m]->(b[:c])
//                             WHERE cond {AND cond} [ORDER BY v[.f] [ASC|DESC]] [LIMIT n]
//                             cond := v._key = 'k' | v.f op lit
//                                   | ALL|ANY|NONE|SINGLE(x IN nodes(p) WHERE x.f op lit)
//
// Each leaves the cursor on the first token it did not read; `parse_select` (sql/query.h)
// requires the end of the text there (or UNION between MATCH forms). A path variable may be
// read only through LENGTH, NODES or RELATIONSHIPS; every other use is InvalidValue("path
// variable 'p' is read only via length(p) / nodes(p) / relationships(p), not dotted field
// access").
#pragma once

#include "plan/match_records.h"
#include "sql/parser.h"

namespace quvelon {

MatchQuery parse_select_from_match(Parser& p);
AggregateUnionQuery parse_from_clause(Parser& p);
ShortestQuery parse_shortest_query(Parser& p);

}  // namespace quvelon
