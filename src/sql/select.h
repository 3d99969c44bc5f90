// The SELECT over collections, parsed straight into a step pipeline.
//
//   SELECT [DISTINCT] items FROM (ALL | [public.]name) [WHERE conds]
//     [GROUP BY key, ...] [HAVING conds] [ORDER BY ...] {LIMIT n | OFFSET n}
//
// Clauses are recognised only in this order. The query must end after them:
// anything left over is Expected("end of query", token) (UNION gets its own
// explanation). The pipeline, every part only when present:
//   source (One by _key | Collection | All | spatial/vector starter + WhereEq
//   on _collection), compiled WHERE conditions, GroupBy, Having, Distinct,
//   Sort | SortByVector | SortByExpr, Skip, Take, ScoreProject, Select.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan/step.h"
#include "sql/condition.h"
#include "sql/parser.h"

namespace quvelon {

struct FromSource {
  bool all = false;        // FROM ALL
  std::string collection;  // FROM name, as written
};

// ALL, name or public.name (schema compared ASCII case-insensitively; any
// other schema is SchemaNotFound).
FromSource parse_from_collections(Parser& p);

// The whole SELECT from its first token; ends at Eof or fails.
Pipeline parse_collection_select(Parser& p);

// ---- the tail clauses and assembly (exposed for the other SELECT forms) ----
namespace order_spec {
struct Fields { std::vector<step::SortKey> keys; };
struct Vector { std::string field; std::vector<float> query; Metric metric = Metric::Cosine; };
struct Expr { ScoreExpr expr; bool ascending = false; };
}  // namespace order_spec
using OrderSpec = std::variant<order_spec::Fields, order_spec::Vector, order_spec::Expr>;

// ORDER BY after the keyword ORDER is current; nullopt when it is not.
std::optional<OrderSpec> parse_order_by(Parser& p);
// Repeated LIMIT / OFFSET in any order; later ones replace earlier ones.
void parse_limit_offset(Parser& p, std::optional<uint64_t>* limit,
                        std::optional<uint64_t>* offset);

void push_group_having(Pipeline& steps, std::vector<std::string> group_keys,
                       std::vector<Cond> having, bool distinct);
void push_order_limit_select(Pipeline& steps, std::optional<OrderSpec> order,
                             std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                             std::vector<std::string> select_keys,
                             std::vector<step::ScoreColumn> score_items);

// The node id of collection/key and the hash of a collection name.
uint64_t collection_node_id(std::string_view collection, std::string_view key);
uint64_t collection_hash(std::string_view collection);

}  // namespace quvelon
