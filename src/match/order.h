// Ordering, DISTINCT and LIMIT of the rows of the MATCH forms.
//
// The one ordering rule of the MATCH forms (`row_key_less`): a row's key value is its
// payload's top-level member named exactly `key` (never split at dots). Numbers compare
// by value; every other row (no key value included) compares by the compact JSON text of
// its key value, the empty text when it has none, bytewise. In ascending order every
// non-numeric row comes before every numeric row; descending is the exact reverse. Rows
// that compare equal keep their input order (all sorts here are stable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "match/row.h"
#include "util/json/value.h"

namespace quvelon {

class NodeStore;
class StoreView;

// ORDER BY key and ascending flag.
using RowOrder = std::pair<std::string, bool>;

// True when row `a` sorts strictly before row `b` (nullptr: no payload).
bool row_key_less(const JsonValue* a, const JsonValue* b, std::string_view key, bool ascending);

// Sorts result rows stably by `row_key_less`, computing each row's key once.
void sort_rows_by_key(std::vector<ResultRow>& rows, std::string_view key, bool ascending);

// Sorts `rows` when an order is given (and there are two or more), skips `offset`, cuts
// to `limit`, and wraps each row as a result row.
std::vector<ResultRow> order_limit_to_hits(std::vector<JsonValue> rows,
                                           const std::optional<RowOrder>& order,
                                           std::optional<uint64_t> limit,
                                           std::optional<uint64_t> offset = std::nullopt);

// Drops the first `offset` rows, then keeps at most `limit`.
void skip_and_limit(std::vector<ResultRow>& rows, std::optional<uint64_t> offset,
                    std::optional<uint64_t> limit);

// True (and the key is remembered) when the row's DISTINCT key is new. The key of an
// object payload leaves out members whose name begins with "__".
bool insert_distinct_row_key(absl::flat_hash_set<std::string>& seen, const ResultRow& row);

// The payload offset of a node (0 for an unknown id): reading ids in this order reads
// the payload store front to back.
uint64_t sort_key_of(const NodeStore& engine, uint64_t id);

}  // namespace quvelon
