// The clauses after a MATCH pattern: WHERE, the WITH ... MATCH stages, GROUP BY and
// ORDER BY, and the start-node rules they share with the query forms.
//
//   WHERE   item {AND item}      item := v.f op literal | v.f BETWEEN lit AND lit
//                                       | BM25(v.f, 'q') op n | ST_DWITHIN(v.f, POINT(x y), m)
//   WITH    witem {, witem} MATCH (start) hops [WHERE v.f op (literal | rowref) {AND ...}]
//   GROUP BY v.f {, v.f}         every projected v.f must be grouped (NotGrouped)
//   ORDER BY v[.f] [ASC|DESC] | score-expression [ASC|DESC]
//
// Start rule: a `_key` equality with a string on the start variable selects the start node
// (ById, node id of "collection/key", or SeaHash of the key without a collection) instead
// of becoming a condition. An empty key, or a `_key` equality with a literal of another
// kind, is refused: it would otherwise silently select nothing or everything.
// OR is refused with a message of its own: these WHERE clauses join with AND only.
// Ordering comparisons with null, a boolean, an array or an object are refused (no row
// could ever pass them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plan/match_records.h"
#include "sql/parser.h"

namespace quvelon {

// Where the nodes of a first node pattern come from.
struct StartSel {
  StartKind kind = StartKind::AnyNode;
  uint64_t hash = 0;
  std::optional<std::string> var;
  std::optional<std::string> collection;  // used to build key node ids
  // The parameter ($n - 1) whose text selected the start node by its `_key`; none when a
  // text written in the query did, or nothing did.
  std::optional<size_t> key_param;
};

// From a first node pattern: a collection gives Collection, else a variable (or slug
// text) gives ById of its SeaHash, else AnyNode. Its property map becomes Eq conditions on
// the variable (appended to `conditions`), a `_key` entry the start node; a map on a node
// without variable is refused.
StartSel start_of_node(NodePattern node, std::vector<FieldCond>* conditions);

// The node id a `_key` literal selects: the id of the slug "collection/key", or of the
// bare key without a collection. Refuses what cannot name a node (a value that is not a
// text, an empty text).
uint64_t key_start_hash(const std::optional<std::string>& collection, const JsonValue& v);

// The `_key` start rule: when `c` is an Eq on `_key` of `start.var`, applies it to `start`
// (or refuses a bad key) and returns true; otherwise false.
// `param` is the parameter ($n - 1) the compared value was bound from, if any.
bool apply_key_rule(StartSel* start, const FieldCond& c,
                    std::optional<size_t> param = std::nullopt);

// The parameter ($n - 1) the literal at the cursor is bound from, when it is one.
std::optional<size_t> param_at(const Parser& p);

// Refuses ordering comparisons (<, >, <=, >=) with a literal that is neither a number nor
// a string.
void check_range_operand(const FieldCond& c);

// Raised where a WHERE clause meets OR.
[[noreturn]] void refuse_or(const Parser& p);

// WHERE of the MATCH form; the cursor is on WHERE (consumed here).
void parse_match_where(Parser& p, StartSel* start, std::vector<FieldCond>* conditions,
                       std::vector<MatchFilter>* filters);
bool peek_is_match_filter_fn(const Parser& p);
MatchFilter parse_where_filter(Parser& p);

// The WITH loop: zero or more stages, absent when none.
std::optional<std::vector<WithStage>> parse_with_stages(Parser& p);
std::vector<WithItem> parse_with_clause(Parser& p);
WithItem parse_with_item(Parser& p);
WithExpr parse_with_additive(Parser& p);

// GROUP BY (cursor on GROUP) and the check of `returns`.
std::vector<std::pair<std::string, std::string>> parse_group_by(
    Parser& p, const std::vector<MatchItem>& returns);

// ORDER BY of the MATCH form: sets either *key (with *asc) or *score, and
// with a score the pattern variable its fields name (`b` of ST_DISTANCE(b.geo,
// ...)) in *score_var; an expression naming two variables is refused.
void parse_match_order_by(Parser& p, std::optional<std::string>* key, bool* asc,
                          std::optional<std::pair<ScoreExpr, bool>>* score,
                          std::optional<std::string>* score_var);
// ASC -> true, DESC -> false, else true (nothing consumed).
bool parse_sort_direction(Parser& p);
// v or v.f as one key text.
std::string parse_order_key(Parser& p);

}  // namespace quvelon
