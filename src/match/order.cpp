/*
 * Sorts, pages and deduplicates result rows. Both sorts go through one decorated sort that
 * computes a key per row up front, and row_key_less builds the same keys for a single pair, so
 * they agree on the order. order_limit_to_hits sorts the bare objects first, wraps them as result
 * rows and only then skips and cuts, since offset and limit count positions in the sorted list.
 */
#include "match/order.h"

#include <algorithm>
#include <cmath>

#include "engine/store_view.h"
#include "scalar/value_order.h"

namespace quvelon {
namespace {

// A row's key computed once: numeric keys by value, the rest by their JSON text.
struct SortKey {
  // The defaults are the key of a row without a value: not numeric, empty text, hence first in
  // ascending order.
  bool numeric = false;
  double number = 0.0;
  std::string text;
};

SortKey key_of(const JsonValue* row, std::string_view key) {
  SortKey k;
  const JsonValue* v = row != nullptr ? row->find(key) : nullptr;
  if (v == nullptr) return k;
  if (v->is_number()) {
    k.numeric = true;
    k.number = number_as_f64(*v);
  } else {
    k.text = v->dump();
  }
  return k;
}

// Strict weak order in the ascending direction (NaN after every other number, although a
// stored JSON number is never NaN).
bool ascending_less(const SortKey& a, const SortKey& b) {
  // Of a number and a non-number the non-number is less. Ascending, a missing key, the string b,
  // null, 2 and 10 come in that order: the texts are empty, then one starting with a quote, then
  // null, and 10 follows 2 by value.
  if (a.numeric != b.numeric) return b.numeric;
  if (a.numeric) return compare_f64_nan_last(a.number, b.number) < 0;
  return a.text < b.text;
}

bool key_less(const SortKey& a, const SortKey& b, bool ascending) {
  // Descending swaps the arguments rather than negating the result: negation would call equal keys
  // less than each other, which breaks the strict weak order a sort needs.
  return ascending ? ascending_less(a, b) : ascending_less(b, a);
}

template <class Row, class PayloadOf>
void sort_decorated(std::vector<Row>& rows, std::string_view key, bool ascending,
                    PayloadOf payload_of) {
  if (rows.size() < 2) return;
  std::vector<std::pair<SortKey, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(key_of(payload_of(rows[i]), key), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    return key_less(x.first, y.first, ascending);
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
}

}  // namespace

bool row_key_less(const JsonValue* a, const JsonValue* b, std::string_view key, bool ascending) {
  return key_less(key_of(a, key), key_of(b, key), ascending);
}

void sort_rows_by_key(std::vector<ResultRow>& rows, std::string_view key, bool ascending) {
  sort_decorated(rows, key, ascending,
                 [](const ResultRow& r) { return r.payload ? &*r.payload : nullptr; });
}

void skip_and_limit(std::vector<ResultRow>& rows, std::optional<uint64_t> offset,
                    std::optional<uint64_t> limit) {
  if (offset) {
    // Clamped to the row count before the cast, so an offset of 10 over 3 rows erases 3 and leaves
    // none.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(*offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));
}

std::vector<ResultRow> order_limit_to_hits(std::vector<JsonValue> rows,
                                           const std::optional<RowOrder>& order,
                                           std::optional<uint64_t> limit,
                                           std::optional<uint64_t> offset) {
  if (order) sort_decorated(rows, order->first, order->second, [](const JsonValue& v) { return &v; });
  std::vector<ResultRow> out = objects_to_rows(std::move(rows));
  skip_and_limit(out, offset, limit);
  return out;
}

// A row without payload keeps the empty key, so all such rows count as one; a payload that is not
// an object uses its whole JSON text.
bool insert_distinct_row_key(absl::flat_hash_set<std::string>& seen, const ResultRow& row) {
  std::string key;
  const auto hidden = [](const json::Member& m) { return m.first.rfind("__", 0) == 0; };
  if (row.payload && row.payload->is_object() &&
      std::none_of(row.payload->as_object().begin(), row.payload->as_object().end(), hidden)) {
    // An object keeps its members sorted: with none to drop it is its own key.
    key = row.payload->dump();
  } else if (row.payload && row.payload->is_object()) {
    json::Object kept;
    for (const json::Member& m : row.payload->as_object()) {
      if (m.first.rfind("__", 0) != 0) kept.push_back(m);
    }
    key = JsonValue::object_sorted(std::move(kept)).dump();
  } else if (row.payload) {
    key = row.payload->dump();
  }
  return seen.insert(std::move(key)).second;
}

uint64_t sort_key_of(const NodeStore& engine, uint64_t id) {
  const std::optional<NodeData> node = engine.node_by_id(id);
  return node ? node->payload_offset : 0;
}

}  // namespace quvelon
