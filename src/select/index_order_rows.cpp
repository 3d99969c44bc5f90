// ORDER BY one indexed field with LIMIT, answered by walking the field's index (see
// index_shapes.h for the promise and index_order.h for the order).
#include <algorithm>
#include <cmath>

#include "absl/container/flat_hash_set.h"
#include "access/node_doc.h"
#include "access/projection.h"
#include "access/select_read.h"
#include "engine/store_view.h"
#include "field_index/btree_key.h"
#include "pipeline/index_order.h"
#include "pipeline/pipeline.h"
#include "select/index_shapes.h"

namespace quvelon {
namespace {

// What the rows of the query look like: the sort field and direction, the limit, DISTINCT
// and the columns.
struct OrderedQuery {
  uint64_t collection = 0;
  std::string field;
  bool ascending = true;
  uint64_t limit = 0;
  bool distinct = false;
  enum class Col : uint8_t { Field, Id, Key, Collection };
  std::vector<std::pair<std::string, Col>> columns;  // label, what it shows
};

std::optional<OrderedQuery> ordered_query_of(std::span<const Step> steps) {
  if (steps.size() < 2) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr) return std::nullopt;
  OrderedQuery q;
  q.collection = coll->key;
  const step::Sort* sort = nullptr;
  const step::Select* select = nullptr;
  std::optional<uint64_t> limit;
  for (const Step& s : steps.subspan(1)) {
    if (const auto* so = std::get_if<step::Sort>(&s)) {
      if (sort != nullptr) return std::nullopt;
      sort = so;
    } else if (const auto* t = std::get_if<step::Take>(&s)) {
      if (sort == nullptr) return std::nullopt;  // a cut before the ordering
      limit = limit ? std::min(*limit, t->count) : t->count;
    } else if (const auto* se = std::get_if<step::Select>(&s)) {
      if (select == nullptr) select = se;
    } else if (s.kind() == StepKind::Distinct) {
      q.distinct = true;
    } else {
      return std::nullopt;
    }
  }
  if (sort == nullptr || sort->keys.size() != 1 || !limit || select == nullptr ||
      select->keys.empty())
    return std::nullopt;
  q.field = sort->keys[0].key;
  q.ascending = sort->keys[0].ascending;
  q.limit = *limit;
  for (const std::string& key : select->keys) {
    Column c(key);
    if (c.kind() != Column::Kind::Plain) return std::nullopt;
    const std::string_view inner = c.inner();
    OrderedQuery::Col what;
    if (inner == q.field) what = OrderedQuery::Col::Field;
    else if (inner == "_id") what = OrderedQuery::Col::Id;
    else if (inner == "_key") what = OrderedQuery::Col::Key;
    else if (inner == "_collection") what = OrderedQuery::Col::Collection;
    else return std::nullopt;
    q.columns.emplace_back(c.label(), what);
  }
  return q;
}

// The value a key gives the field exactly, or nothing when the document's spelling decides
// (a Null key: missing or null; an integral or non-finite number: integer or float, and
// which integer).
std::optional<JsonValue> exact_value(const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null: return std::nullopt;
    case BtreeKey::Kind::Bool: return JsonValue(std::get<bool>(k.v));
    case BtreeKey::Kind::Number: {
      const double x = std::get<double>(k.v);
      if (!std::isfinite(x) || std::trunc(x) == x) return std::nullopt;
      return JsonValue(x);
    }
    case BtreeKey::Kind::Str: return JsonValue(std::get<std::string>(k.v));
  }
  return std::nullopt;
}

// Rows in order, cut at the limit; under DISTINCT only the first row of each payload text
// (the driver applies DISTINCT before LIMIT).
struct RowSink {
  uint64_t limit;
  bool distinct;
  std::vector<Hit> rows;
  absl::flat_hash_set<std::string> seen;

  bool full() const { return rows.size() >= limit; }
  void add(Hit h) {
    if (full()) return;
    if (distinct && !seen.insert(distinct_text(h.payload)).second) return;
    rows.push_back(std::move(h));
  }
};

// Builds the row of each id the walk hands over, reading its payload only when the key
// does not give every column.
class RowBuilder {
 public:
  RowBuilder(const StoreView& engine, const OrderedQuery& q)
      : engine_(engine), q_(q), reader_(engine, {q.field, "_id", "_key"}), cursor_(engine),
        out_{q.limit, q.distinct, {}, {}} {
    for (const auto& [label, what] : q.columns)
      if (what == OrderedQuery::Col::Id || what == OrderedQuery::Col::Key) read_ids_ = true;
    if (auto name = collection_name_of(engine, q.collection)) collection_name_ = JsonValue(std::string(*name));
    out_.rows.reserve(static_cast<size_t>(std::min<uint64_t>(q.limit, 4096)));
  }

  // False once the rows are complete, or when the document contradicts the key.
  bool add(uint64_t id, const BtreeKey* key) {
    // Under DISTINCT, rows made from one key alone repeat the first row of that key.
    const bool from_key = q_.distinct && !read_ids_ && key != nullptr;
    if (from_key && last_key_ && btree_key_equal(*last_key_, *key)) return true;
    auto node = engine_.node_by_id(id);
    if (!node) return true;  // removed since it was listed
    const std::optional<JsonValue> known = key ? exact_value(*key) : std::nullopt;
    if (from_key && known) last_key_ = *key;
    bool read_ok = true;
    if (read_ids_ || !known) {
      read_ok = false;
      cursor_.for_each(std::span<const uint64_t>(&id, 1), [&](size_t, uint64_t, const std::string_view* p) {
        read_ok = p != nullptr && reader_.read(*p);
      });
      if (!read_ok || !matches(key)) {
        failed_ = true;  // filed, yet its document does not read or says otherwise
        return false;
      }
    }
    JsonValue obj = JsonValue::object({});
    for (const auto& [label, what] : q_.columns) {
      switch (what) {
        case OrderedQuery::Col::Field:
          if (known) obj.set(label, *known);
          else if (reader_.present(0)) obj.set(label, reader_.value(0));
          break;
        case OrderedQuery::Col::Id:
          if (reader_.present(1)) obj.set(label, reader_.value(1));
          break;
        case OrderedQuery::Col::Key:
          if (reader_.present(2)) obj.set(label, reader_.value(2));
          break;
        case OrderedQuery::Col::Collection:
          if (collection_name_) obj.set(label, *collection_name_);
          break;
      }
    }
    out_.add(Hit{std::string(node->slug), std::move(obj), id, {}});
    return !out_.full();
  }

  bool failed() const { return failed_; }
  std::vector<Hit> take() { return std::move(out_.rows); }

 private:
  // Whether the member just read is what the key files (any array or object without one).
  bool matches(const BtreeKey* key) {
    if (!reader_.present(0)) return key != nullptr && key->kind() == BtreeKey::Kind::Null;
    const JsonValue v = reader_.value(0);
    const std::optional<BtreeKey> k = field_key_from_value(v);
    if (key == nullptr || !k) return key == nullptr && !k;
    // Numbers by value: the run of both zeros comes under one of them.
    if (k->kind() == BtreeKey::Kind::Number && key->kind() == BtreeKey::Kind::Number)
      return std::get<double>(k->v) == std::get<double>(key->v);
    return btree_key_equal(*k, *key);
  }

  const StoreView& engine_;
  const OrderedQuery& q_;
  FieldReader reader_;
  PayloadCursor cursor_;
  RowSink out_;
  bool read_ids_ = false;
  bool failed_ = false;
  std::optional<JsonValue> collection_name_;
  std::optional<BtreeKey> last_key_;
};

}  // namespace

bool index_order_applies(const StoreView& engine, std::span<const Step> steps) {
  const std::optional<OrderedQuery> q = ordered_query_of(steps);
  return q && static_cast<bool>(shape_index(engine, q->collection, q->field));
}

std::optional<std::vector<Hit>> rows_in_index_order(const StoreView& engine,
                                                    std::span<const Step> steps) {
  const std::optional<OrderedQuery> q = ordered_query_of(steps);
  if (!q) return std::nullopt;
  // An index files nodes whose documents do not decode, which are no rows: the scan
  // answers instead.
  if (!engine.undecodable_nodes().empty()) return std::nullopt;
  if (q->limit == 0) return std::vector<Hit>{};
  const FieldIndexRef ix = shape_index(engine, q->collection, q->field);
  if (!ix) return std::nullopt;
  RowBuilder rows(engine, *q);
  const bool ok = walk_in_value_order(engine, q->collection, ix, q->field, q->ascending, nullptr,
                                      [&](uint64_t id, const BtreeKey* key) { return rows.add(id, key); });
  if (!ok || rows.failed()) return std::nullopt;
  return rows.take();
}

}  // namespace quvelon
