// The sort step handlers: `Sort` (by document fields) and `SortByExpr` (by a score).
//
// Both are stable: entries equal on every key keep their working-list order, and every id
// is kept, duplicates included. When the steps after the sort cut the list to its first n
// ids before anything else reorders it (a `Take`, possibly after a `Skip`), only the first n
// entries are put in order; they are exactly the first n of the full stable sort, because
// ties are broken by list position.
//
// `Sort` reads its keys with the node document reader (node_doc.h): top-level fields from
// the raw payload text, path keys from the decoded document. With one key inside a
// collection whose field index covers it, the index answers instead.
#include <algorithm>
#include <compare>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "access/node_doc.h"
#include "access/raw_value.h"
#include "engine/store_view.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/score_fill.h"
#include "pipeline/step_run.h"
#include "plan/score_eval.h"
#include "scalar/value_order.h"

namespace quvelon {
namespace {

// Sorts the positions 0..n-1 by `order` (a three-way comparison of two positions' keys,
// giving a weak order), ties by position, and
// applies the order to `list`. Only the first `prefix` positions are ordered when given.
// Long lists are ordered on the worker pool: a full sort in parallel, a first n by each
// morsel's own first n and then the first n of those candidates. Ties broken by position
// make the order total, so either way gives the one-thread order.
template <class Order>
void apply_order(const StoreView& engine, IdList& list, std::optional<uint64_t> prefix,
                 Order&& order_of) {
  auto cmp = [&](uint32_t a, uint32_t b) {
    const std::weak_ordering o = order_of(a, b);
    return o < 0 || (o == 0 && a < b);
  };
  const Morsels morsels(engine, list.size());
  std::vector<uint32_t> order;
  if (prefix && *prefix < list.size()) {
    const auto n = static_cast<size_t>(*prefix);
    if (morsels.parallel() && n < list.size() / morsels.count()) {
      std::vector<std::vector<uint32_t>> parts(morsels.count());
      morsels.run([&](size_t m, size_t b, size_t e) {
        std::vector<uint32_t>& part = parts[m];
        part.resize(e - b);
        std::iota(part.begin(), part.end(), static_cast<uint32_t>(b));
        const size_t keep = std::min(n, part.size());
        std::partial_sort(part.begin(), part.begin() + static_cast<ptrdiff_t>(keep), part.end(),
                          cmp);
        part.resize(keep);
      });
      for (const std::vector<uint32_t>& part : parts)
        order.insert(order.end(), part.begin(), part.end());
    } else {
      order.resize(list.size());
      std::iota(order.begin(), order.end(), 0u);
    }
    const size_t keep = std::min(n, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(),
                      cmp);
    order.resize(keep);  // the later steps cut the rest
  } else {
    order.resize(list.size());
    std::iota(order.begin(), order.end(), 0u);
    morsels.sort(order.begin(), order.end(), cmp);
  }
  IdList sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(list[i]);
  list = std::move(sorted);
}

void run_field_sort(PipelineRun& run, size_t pos, const step::Sort& sort) {
  IdList& list = run.list;
  if (list.empty() || sort.keys.empty()) return;
  std::optional<uint64_t> prefix = surviving_prefix(run.steps.subspan(pos + 1));
  if (sort.keys.size() == 1 && run.ctx.members_only) {
    const step::SortKey& key = sort.keys[0];
    if (auto ids = sort_by_field_index(run.engine, run.ctx.hash, key.key, key.ascending, list,
                                       prefix)) {
      list = std::move(*ids);
      return;
    }
  }
  // Key values, m per entry, each as its place in the order (an absent value by default).
  const size_t m = sort.keys.size();
  using Key = JsonOrderKey;
  auto read_keys = [&](NodeDoc& doc, std::string_view payload, Key* slots) {
    doc.reset(payload);
    for (size_t k = 0; k < m; ++k) {
      FieldRef f = doc.field(sort.keys[k].key);
      Key& slot = slots[k];
      if (f.state == FieldRef::State::Raw) {
        // Only the order matters here, and it compares numbers by f64: skip the reader.
        RawScalar r = classify_raw_value(f.raw);
        switch (r.kind) {
          case RawScalar::Kind::Number: slot = Key::of_number(r.number); continue;
          case RawScalar::Kind::String: slot = Key::of_string(std::string(r.text)); continue;
          case RawScalar::Kind::True: slot = Key::of_bool(true); continue;
          case RawScalar::Kind::False: slot = Key::of_bool(false); continue;
          case RawScalar::Kind::Null: slot = Key::null_value(); continue;
          case RawScalar::Kind::Other: break;
        }
      }
      if (const JsonValue* v = doc.value_of(f)) slot = Key::of(v);
    }
  };
  // How the keys at a order against those at b, each key in its direction (a weak order;
  // ties are broken by list position by the caller). One call per pair of entries: a sort
  // spends most of its time here.
  auto keys_order = [&](const Key* a, const Key* b) {
    for (size_t k = 0; k < m; ++k) {
      const std::weak_ordering o = compare_order_keys(a[k], b[k]);
      if (o == 0) continue;
      return sort.keys[k].ascending ? o : 0 <=> o;
    }
    return std::weak_ordering::equivalent;
  };
  PayloadScan scan(run.engine, list);
  if (scan.morsels().parallel() && prefix && *prefix < list.size() / scan.count()) {
    // The first n: each morsel puts its own first n in order, keeping their keys, and the
    // merge orders those candidates. Keys and list positions order entries totally, so the
    // first n of the whole list are among the candidates.
    const size_t n = static_cast<size_t>(*prefix);
    struct Part {
      std::vector<uint32_t> positions;  // in the whole list
      std::vector<Key> keys;            // m per position
    };
    std::vector<Part> parts(scan.count());
    scan.run([&](size_t part_no, auto&& each) {
      const Morsels& ms = scan.morsels();
      const size_t first = ms.begin(part_no), len = ms.end(part_no) - first;
      std::vector<Key> local(len * m);
      NodeDoc doc(run.engine);
      each([&](size_t i, uint64_t, const std::string_view* payload) {
        if (payload != nullptr) read_keys(doc, *payload, &local[(i - first) * m]);
      });
      std::vector<uint32_t> order(len);
      std::iota(order.begin(), order.end(), 0u);
      const size_t keep = std::min(n, len);
      std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(),
                        [&](uint32_t a, uint32_t b) {
                          const std::weak_ordering o = keys_order(&local[a * m], &local[b * m]);
                          return o < 0 || (o == 0 && a < b);
                        });
      Part& part = parts[part_no];
      part.positions.reserve(keep);
      part.keys.reserve(keep * m);
      for (size_t r = 0; r < keep; ++r) {
        part.positions.push_back(static_cast<uint32_t>(first + order[r]));
        for (size_t k = 0; k < m; ++k) part.keys.push_back(std::move(local[order[r] * m + k]));
      }
    });
    std::vector<uint32_t> positions;
    std::vector<Key> keys;
    for (Part& part : parts) {
      positions.insert(positions.end(), part.positions.begin(), part.positions.end());
      for (Key& k : part.keys) keys.push_back(std::move(k));
    }
    std::vector<uint32_t> order(positions.size());
    std::iota(order.begin(), order.end(), 0u);
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(std::min(n, order.size())),
                      order.end(), [&](uint32_t a, uint32_t b) {
                        const std::weak_ordering o = keys_order(&keys[a * m], &keys[b * m]);
                        return o < 0 || (o == 0 && positions[a] < positions[b]);
                      });
    order.resize(std::min(n, order.size()));
    IdList first_n;
    first_n.reserve(order.size());
    for (uint32_t c : order) first_n.push_back(list[positions[c]]);
    list = std::move(first_n);
    return;
  }
  std::vector<Key> values(list.size() * m);
  // Each morsel fills the key slots of its own entries.
  scan.run([&](size_t, auto&& each) {
    NodeDoc doc(run.engine);
    each([&](size_t i, uint64_t, const std::string_view* payload) {
      if (payload != nullptr) read_keys(doc, *payload, &values[i * m]);
    });
  });
  apply_order(run.engine, list, prefix, [&](uint32_t a, uint32_t b) {
    return keys_order(&values[a * m], &values[b * m]);
  });
}

// Whether evaluating `e` reads the node's document (a Field or StDistance leaf).
bool reads_document(const ScoreExpr& e) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, score::Field> || std::is_same_v<T, score::StDistance>)
          return true;
        else if constexpr (std::is_same_v<T, score::Neg>)
          return reads_document(*v.operand);
        else if constexpr (std::is_same_v<T, score::Add> || std::is_same_v<T, score::Sub> ||
                           std::is_same_v<T, score::Mul> || std::is_same_v<T, score::Div>)
          return reads_document(*v.left) || reads_document(*v.right);
        else
          return false;
      },
      static_cast<const ScoreExprVariant&>(e));
}

void run_expr_sort(PipelineRun& run, size_t pos, const step::SortByExpr& sort) {
  IdList& list = run.list;
  check_score_expr_supported(sort.expr);
  if (list.empty()) return;
  ScoreTables tables;
  fill_score_tables(run.engine, sort.expr, list, tables);
  ScoreProgram program(sort.expr, tables);
  std::vector<double> scores(list.size());
  const JsonValue null_doc;
  SearchPreparations preps;
  if (reads_document(sort.expr)) {
    PayloadScan scan(run.engine, list);
    scan.run([&](size_t, auto&& each) {
      EngineScoreEnv env(run.engine, &preps);
      NodeDoc doc(run.engine);
      each([&](size_t i, uint64_t id, const std::string_view* payload) {
        const JsonValue* d = nullptr;
        if (payload) {
          doc.reset(*payload);
          d = doc.document();
        }
        scores[i] = program.eval(id, d ? *d : null_doc, &env);
      });
    });
  } else {
    // Index scores only: no document is decoded. A search score is looked up per node,
    // so a long list is scored in morsels, each with its own environment.
    const Morsels morsels(run.engine, list.size());
    morsels.run([&](size_t, size_t b, size_t e) {
      EngineScoreEnv env(run.engine, &preps);
      for (size_t i = b; i < e; ++i) scores[i] = program.eval(list[i], null_doc, &env);
    });
  }
  // NaN scores go after every other score in both directions.
  bool asc = sort.ascending;
  const std::optional<uint64_t> prefix = surviving_prefix(run.steps.subspan(pos + 1));
  apply_order(run.engine, list, prefix, [&](uint32_t a, uint32_t b) -> std::weak_ordering {
    const double x = scores[a], y = scores[b];
    const bool xn = x != x, yn = y != y;
    if (xn || yn) return xn <=> yn;  // a NaN after a number; two NaNs tie
    if (x == y) return std::weak_ordering::equivalent;
    return (asc ? x < y : y < x) ? std::weak_ordering::less : std::weak_ordering::greater;
  });
}

}  // namespace

void run_sort(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  if (auto* sort = std::get_if<step::Sort>(&s))
    run_field_sort(run, pos, *sort);
  else
    run_expr_sort(run, pos, std::get<step::SortByExpr>(s));
}

}  // namespace quvelon
