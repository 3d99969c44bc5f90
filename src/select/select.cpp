#include "select/select.h"

#include <algorithm>
#include <cmath>

#include "absl/container/flat_hash_map.h"
#include "access/node_doc.h"
#include "access/projection.h"
#include "access/select_read.h"
#include "engine/store_view.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/pipeline.h"
#include "pipeline/score_fill.h"
#include "pipeline/step_run.h"
#include "pipeline/text_top.h"
#include "plan/projection_key.h"
#include "plan/score_eval.h"
#include "records/schema.h"
#include "scalar/value_order.h"
#include "select/grouping.h"
#include "select/index_shapes.h"
#include "util/seahash.h"
#include "util/worker_pool.h"
#include "vector/store.h"

namespace quvelon {

namespace {

// What the driver reads of the pipeline: the first step of each row-shaping kind, every
// Having, and the paging steps in order.
struct Shape {
  const step::Select* select = nullptr;
  const step::GroupBy* group = nullptr;
  const step::ScoreProject* score = nullptr;
  const step::Sort* sort = nullptr;
  std::vector<const step::Having*> having;
  bool distinct = false;
  std::vector<const Step*> pagers;
};

Shape shape_of(const Pipeline& steps) {
  Shape s;
  for (const Step& st : steps) {
    if (auto* x = std::get_if<step::Select>(&st)) {
      if (!s.select) s.select = x;
    } else if (auto* g = std::get_if<step::GroupBy>(&st)) {
      if (!s.group) s.group = g;
    } else if (auto* sp = std::get_if<step::ScoreProject>(&st)) {
      if (!s.score) s.score = sp;
    } else if (auto* so = std::get_if<step::Sort>(&st)) {
      if (!s.sort) s.sort = so;
    } else if (auto* h = std::get_if<step::Having>(&st)) {
      s.having.push_back(h);
    } else if (st.kind() == StepKind::Distinct) {
      s.distinct = true;
    } else if (st.kind() == StepKind::Skip || st.kind() == StepKind::Take) {
      s.pagers.push_back(&st);
    }
  }
  return s;
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A collection scan whose filters only shorten the list and whose result OFFSET and LIMIT
// cut: the filters run over growing slices of the collection's members, and the scan stops
// as soon as enough ids passed, instead of filtering the whole collection first. Filters
// keep list order, so the ids equal the first ones of the full run. Nothing when the
// pipeline has another shape, or when the collection has field indexes (their answers
// come from the Collection step, which this way would bypass).
bool limited_scan_applies(const StoreView& engine, const Pipeline& steps) {
  if (steps.empty()) return false;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr || engine.has_field_indexes(coll->key)) return false;
  bool take = false;
  for (size_t i = 1; i < steps.size(); ++i) {
    const StepKind k = steps[i].kind();
    if (is_node_filter(k)) {
      if (take) return false;
    } else if (k == StepKind::Skip) {
      if (take) return false;
    } else if (k == StepKind::Take) {
      take = true;
    } else if (k != StepKind::Select && k != StepKind::ScoreProject) {
      return false;
    }
  }
  return take;
}

// Only for a pipeline limited_scan_applies to.
std::optional<IdList> run_limited_scan(const StoreView& engine, const Pipeline& steps) {
  if (steps.empty()) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  if (coll == nullptr) return std::nullopt;
  std::vector<const Step*> filters;
  uint64_t skip = 0;
  std::optional<uint64_t> take;
  for (size_t i = 1; i < steps.size(); ++i) {
    const Step& st = steps[i];
    const StepKind k = st.kind();
    if (is_node_filter(k)) {
      if (skip > 0 || take) return std::nullopt;
      filters.push_back(&st);
    } else if (k == StepKind::Skip) {
      if (take) return std::nullopt;
      skip = add_saturating(skip, std::get<step::Skip>(st).count);
    } else if (k == StepKind::Take) {
      uint64_t n = std::get<step::Take>(st).count;
      take = take ? std::min(*take, n) : n;
    } else if (k != StepKind::Select && k != StepKind::ScoreProject) {
      return std::nullopt;
    }
  }
  if (!take) return std::nullopt;
  const uint64_t need = add_saturating(skip, *take);
  IdList out;
  if (need == 0) return out;
  Pipeline slice;
  slice.reserve(filters.size() + 1);
  slice.push_back(step::Many{});
  for (const Step* f : filters) slice.push_back(*f);
  auto& chunk = std::get<step::Many>(slice[0]).ids;
  // The next slice is sized from the share of ids that passed so far, aiming a little past
  // what is still needed, so a selective filter does not scan far beyond its last row.
  size_t chunk_size = 1024;
  uint64_t scanned = 0;
  auto run_chunk = [&] {
    IdList part = execute_steps(engine, slice);
    scanned += chunk.size();
    chunk.clear();
    out.insert(out.end(), part.begin(), part.end());
    if (out.size() >= need) return;
    const double rate = std::max(static_cast<double>(out.size()), 1.0) / static_cast<double>(scanned);
    const double want = static_cast<double>(need - out.size()) / rate * 1.2;
    chunk_size = static_cast<size_t>(std::clamp(want, 256.0, 65536.0));
  };
  engine.collection_node_ids(coll->key).for_each_while([&](uint64_t id) {
    chunk.push_back(id);
    if (chunk.size() >= chunk_size) run_chunk();
    return out.size() < need;
  });
  if (!chunk.empty() && out.size() < need) run_chunk();
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(skip, out.size())));
  if (out.size() > *take) out.resize(*take);
  return out;
}

// The ids of the pipeline; without its Skip and Take steps when the driver pages the rows
// itself.
IdList run_pipeline(const StoreView& engine, const Pipeline& steps, bool keep_pagers, Road road) {
  if (keep_pagers) {
    if (road == Road::LimitedScan)
      if (auto ids = run_limited_scan(engine, steps)) return std::move(*ids);
    return execute_steps(engine, steps);
  }
  Pipeline trimmed;
  trimmed.reserve(steps.size());
  for (const Step& s : steps)
    if (s.kind() != StepKind::Skip && s.kind() != StepKind::Take) trimmed.push_back(s);
  return execute_steps(engine, trimmed);
}

void apply_pagers(const Shape& shape, std::vector<Hit>& rows) {
  for (const Step* p : shape.pagers) {
    if (auto* sk = std::get_if<step::Skip>(p)) {
      uint64_t n = std::min<uint64_t>(sk->count, rows.size());
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (auto* tk = std::get_if<step::Take>(p)) {
      if (tk->count < rows.size()) rows.resize(tk->count);
    }
  }
}

void retain_distinct(const StoreView& engine, std::vector<Hit>& rows) {
  // Many rows have their texts made in morsels; the first occurrences are kept in row order.
  const Morsels morsels(engine, rows.size());
  std::vector<std::string> texts;
  if (morsels.parallel()) {
    texts.resize(rows.size());
    morsels.run([&](size_t, size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) texts[r] = distinct_text(rows[r].payload);
    });
  }
  absl::flat_hash_set<std::string> seen;
  size_t w = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (seen.insert(texts.empty() ? distinct_text(rows[r].payload) : std::move(texts[r])).second) {
      if (w != r) rows[w] = std::move(rows[r]);
      ++w;
    }
  }
  rows.resize(w);
}

// DISTINCT, then OFFSET and LIMIT, over finished rows.
void finish_rows(const StoreView& engine, const Shape& shape, std::vector<Hit>& rows,
                 bool paged_already) {
  if (shape.distinct) retain_distinct(engine, rows);
  if (!paged_already) apply_pagers(shape, rows);
}

JsonValue score_number(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }

// The SELECT columns with their output labels and, for aggregates, their accumulators.
// Accumulators are keyed by (function, argument), so sum(x) and SUM(x) share one; HAVING
// adds the aggregates it tests.
struct Columns {
  std::vector<Column> cols;
  std::vector<std::string> labels;
  std::vector<int> acc;  // per column: accumulator index, or -1
  std::vector<AggregateSpec> specs;
  std::vector<std::string> spec_keys;
  // HAVING's aggregate keys (as written) and their accumulators.
  std::vector<std::pair<std::string, int>> having_aggs;

  int accumulator_for(std::string_view agg_key) {
    AggregateSpec spec = parse_aggregate_key(agg_key);
    std::string k = spec.function;
    k += '\0';
    k += spec.argument;
    for (size_t i = 0; i < spec_keys.size(); ++i)
      if (spec_keys[i] == k) return static_cast<int>(i);
    spec_keys.push_back(std::move(k));
    specs.push_back(std::move(spec));
    return static_cast<int>(specs.size() - 1);
  }

  bool any_aggregate() const {
    for (int a : acc)
      if (a >= 0) return true;
    return false;
  }
  bool all_aggregates() const {
    for (int a : acc)
      if (a < 0) return false;
    return true;
  }
  // Every column COUNT(*): the aggregate path counts the ids and reads nothing else.
  bool count_star_only() const {
    for (int a : acc)
      if (a < 0 || specs[static_cast<size_t>(a)].function != "COUNT" ||
          specs[static_cast<size_t>(a)].argument != "*")
        return false;
    return true;
  }
  bool all_plain() const {
    for (const Column& c : cols) {
      std::string_view k = c.key();
      if (k.find("__") != std::string_view::npos || k.find("->") != std::string_view::npos ||
          k.find_first_of("*()") != std::string_view::npos)
        return false;
    }
    return true;
  }
};

void collect_having_aggs(const Step& s, Columns& c);

void collect_having_aggs_of(std::string_view field, Columns& c) {
  if (field.size() < kAggPrefix.size() || !field.starts_with(kAggPrefix)) return;
  for (const auto& [text, idx] : c.having_aggs)
    if (text == field) return;
  int idx = c.accumulator_for(field);
  c.having_aggs.emplace_back(std::string(field), idx);
}

void collect_having_aggs(const Step& s, Columns& c) {
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (requires { st.field; }) {
          if constexpr (std::is_convertible_v<decltype(st.field), std::string_view>)
            collect_having_aggs_of(st.field, c);
        } else if constexpr (std::is_same_v<T, step::WhereNot>) {
          collect_having_aggs(*st.inner, c);
        } else if constexpr (std::is_same_v<T, step::WhereOr>) {
          for (const Pipeline& b : st.branches)
            for (const Step& x : b) collect_having_aggs(x, c);
        }
      },
      static_cast<const StepVariant&>(s));
}

Columns compile_columns(const Shape& shape, bool with_having) {
  Columns c;
  if (shape.select) {
    absl::flat_hash_map<std::string, int> label_owner;  // aggregate label -> accumulator
    for (const std::string& key : shape.select->keys) {
      c.cols.emplace_back(key);
      const Column& col = c.cols.back();
      std::string label = col.label();
      int a = -1;
      if (col.kind() == Column::Kind::Aggregate) {
        a = c.accumulator_for(col.inner());
        auto it = label_owner.find(label);
        if (it != label_owner.end() && it->second != a) {
          // Two different aggregates under one label: name the later one apart.
          const std::string& arg = c.specs[static_cast<size_t>(a)].argument;
          std::string base = label + "_" + (arg == "*" ? std::string("all") : arg);
          std::string candidate = base;
          for (int n = 2; label_owner.contains(candidate) && label_owner[candidate] != a; ++n)
            candidate = base + "_" + std::to_string(n);
          label = std::move(candidate);
        }
        label_owner.emplace(label, a);
      }
      c.labels.push_back(std::move(label));
      c.acc.push_back(a);
    }
  }
  if (with_having)
    for (const step::Having* h : shape.having)
      for (const Step& s : h->filters) collect_having_aggs(s, c);
  return c;
}

// The member names an accumulation pass reads: `first` names, then every aggregate
// argument; `arg_field[a]` is the reader index of accumulator a's argument (-1 for *).
std::vector<std::string> accumulation_fields(const Columns& c, std::vector<std::string> first,
                                             std::vector<int>& arg_field) {
  arg_field.assign(c.specs.size(), -1);
  for (size_t a = 0; a < c.specs.size(); ++a) {
    const std::string& arg = c.specs[a].argument;
    if (arg == "*") continue;
    auto it = std::find(first.begin(), first.end(), arg);
    if (it == first.end()) {
      first.push_back(arg);
      it = first.end() - 1;
    }
    arg_field[a] = static_cast<int>(it - first.begin());
  }
  return first;
}

void accumulate(std::vector<AggregateState>& accs, const std::vector<int>& arg_field,
                FieldReader& r, std::string& scratch) {
  for (size_t a = 0; a < accs.size(); ++a) {
    AggregateState& st = accs[a];
    int f = arg_field[a];
    if (f < 0 || !r.present(static_cast<size_t>(f))) {
      st.add_document_only();
      continue;
    }
    auto fi = static_cast<size_t>(f);
    bool not_null = !r.is_null(fi);
    if (st.distinct()) {
      if (not_null) r.compact_text(fi, scratch);
      st.add_raw(std::nullopt, not_null, scratch);
    } else {
      st.add_raw(not_null ? r.number(fi) : std::nullopt, not_null, {});
    }
  }
}

std::vector<AggregateState> fresh_accumulators(const Columns& c, bool deferred = false) {
  std::vector<AggregateState> accs;
  accs.reserve(c.specs.size());
  for (const AggregateSpec& s : c.specs) {
    accs.emplace_back(s);
    if (deferred) accs.back().defer_numbers();
  }
  return accs;
}

void merge_accumulators(std::vector<AggregateState>& into, std::vector<AggregateState>&& part) {
  for (size_t a = 0; a < into.size(); ++a) into[a].merge(std::move(part[a]));
}

// Rows made morsel by morsel, in list order.
std::vector<Hit> concat_rows(std::vector<std::vector<Hit>>& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<Hit> rows;
  rows.reserve(n);
  for (auto& p : parts)
    for (Hit& h : p) rows.push_back(std::move(h));
  return rows;
}

// ---- grouped path ---------------------------------------------------------------------

using Group = IndexedGroup;

std::vector<Hit> grouped_path(const StoreView& engine, const Pipeline& steps, const Shape& shape,
                              Road road) {
  Columns c = compile_columns(shape, true);
  const std::vector<std::string>& gkeys = shape.group->keys;
  IdList ids = run_pipeline(engine, steps, false, road);

  std::vector<int> arg_field;
  const std::vector<std::string> fields = accumulation_fields(c, gkeys, arg_field);
  bool need_first_doc = !shape.select;
  for (size_t i = 0; i < c.cols.size(); ++i)
    if (c.acc[i] < 0) need_first_doc = true;

  std::vector<Group> groups;
  std::optional<std::vector<Group>> indexed;
  if (road == Road::IndexGrouping && gkeys.size() == 1)
    indexed = group_from_indexes(engine, steps, gkeys[0], c.specs, ids, need_first_doc);
  if (indexed) {
    groups = std::move(*indexed);
  } else {
    // Each morsel groups its own documents in first-seen order; the merge takes the
    // morsels in list order, so a group's place, first document and numbers are those of
    // one pass over the whole list.
    struct Part {
      absl::flat_hash_map<std::string, size_t> index;
      std::vector<std::string> keys;
      std::vector<Group> groups;
    };
    PayloadScan scan(engine, ids);
    const bool deferred = scan.morsels().parallel();
    std::vector<Part> parts(scan.count());
    scan.run([&](size_t m, auto&& each) {
      Part& part = parts[m];
      FieldReader reader(engine, fields);
      std::string key, text, scratch;
      each([&](size_t, uint64_t, const std::string_view* payload) {
        if (payload == nullptr || !reader.read(*payload)) return;
        key.clear();
        for (size_t k = 0; k < gkeys.size(); ++k) {
          if (k > 0) key += '\0';
          if (reader.present(k)) {
            reader.compact_text(k, text);
            key += text;
          } else {
            key += "null";
          }
        }
        auto [it, fresh] = part.index.try_emplace(key, part.groups.size());
        if (fresh) {
          Group g;
          for (size_t k = 0; k < gkeys.size(); ++k)
            if (reader.present(k)) g.key_values.emplace_back(gkeys[k], reader.value(k));
          if (need_first_doc) {
            const JsonValue* d = reader.document();
            g.first_doc = d ? *d : JsonValue::object({});
          }
          g.accs = fresh_accumulators(c, deferred);
          part.groups.push_back(std::move(g));
          if (deferred) part.keys.push_back(key);
        }
        accumulate(part.groups[it->second].accs, arg_field, reader, scratch);
      });
    });
    if (!deferred) {
      groups = std::move(parts[0].groups);
    } else {
      absl::flat_hash_map<std::string, size_t> index;
      for (Part& part : parts) {
        for (size_t g = 0; g < part.groups.size(); ++g) {
          Group& local = part.groups[g];
          auto [it, fresh] = index.try_emplace(std::move(part.keys[g]), groups.size());
          if (fresh) {
            std::vector<AggregateState> local_accs = std::move(local.accs);
            local.accs = fresh_accumulators(c);
            merge_accumulators(local.accs, std::move(local_accs));
            groups.push_back(std::move(local));
          } else {
            merge_accumulators(groups[it->second].accs, std::move(local.accs));
          }
        }
        part = Part();
      }
    }
  }

  std::vector<Hit> rows;
  rows.reserve(groups.size());
  for (Group& g : groups) {
    if (!shape.having.empty()) {
      JsonValue hrow = JsonValue::object({});
      for (size_t i = 0; i < c.cols.size(); ++i)
        if (c.acc[i] >= 0)
          hrow.set(std::string(c.cols[i].inner()), g.accs[static_cast<size_t>(c.acc[i])].finish());
      for (const auto& [text, a] : c.having_aggs)
        hrow.set(text, g.accs[static_cast<size_t>(a)].finish());
      for (const auto& [f, v] : g.key_values) hrow.set(f, v);
      bool keep = true;
      for (const step::Having* h : shape.having) {
        for (const Step& s : h->filters)
          if (!walk_expr_alt(s, hrow)) {
            keep = false;
            break;
          }
        if (!keep) break;
      }
      if (!keep) continue;
    }
    Hit row;
    if (shape.select && !c.cols.empty()) {
      // Members gathered, then ordered once (a later label wins, as with set).
      json::Object obj;
      obj.reserve(c.cols.size());
      for (size_t i = 0; i < c.cols.size(); ++i) {
        if (c.acc[i] >= 0) {
          obj.emplace_back(c.labels[i], g.accs[static_cast<size_t>(c.acc[i])].finish());
          continue;
        }
        const JsonValue* kv = nullptr;
        for (const auto& [f, v] : g.key_values)
          if (f == c.cols[i].inner()) kv = &v;
        if (kv) {
          obj.emplace_back(c.labels[i], *kv);
        } else if (auto v = c.cols[i].eval(g.first_doc ? *g.first_doc : JsonValue::null_value())) {
          obj.emplace_back(c.labels[i], std::move(*v));
        }
      }
      row.payload = JsonValue::object(std::move(obj));
    } else {
      row.payload = g.first_doc ? std::move(*g.first_doc) : JsonValue::object({});
    }
    rows.push_back(std::move(row));
  }
  if (shape.sort && rows.size() >= 2) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Hit& a, const Hit& b) {
      return cmp_payloads_order_by(shape.sort->keys, a.payload ? &*a.payload : nullptr,
                                   b.payload ? &*b.payload : nullptr);
    });
  }
  finish_rows(engine, shape, rows, false);
  return rows;
}

// ---- aggregate path without GROUP BY ------------------------------------------------------

std::vector<Hit> aggregate_path(const StoreView& engine, const Pipeline& steps, const Shape& shape,
                                Road road) {
  Columns c = compile_columns(shape, false);
  IdList ids = run_pipeline(engine, steps, false, road);
  JsonValue obj = JsonValue::object({});

  bool count_only = true;
  for (size_t i = 0; i < c.cols.size(); ++i) {
    if (c.acc[i] < 0) {
      count_only = false;
      break;
    }
    const AggregateSpec& s = c.specs[static_cast<size_t>(c.acc[i])];
    if (s.function != "COUNT" || s.argument != "*") count_only = false;
  }
  if (count_only) {
    // Counted from the ids alone, but only ids that still name a node. In memory every
    // source and traversal step lists existing nodes only; ids read from the paged files
    // can name nodes since deleted, so those are checked.
    uint64_t n = ids.size();
    if (engine.paged_topology()) {
      const Morsels morsels(engine, ids.size());
      std::vector<uint64_t> counts(morsels.count(), 0);
      morsels.run([&](size_t m, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) counts[m] += node_exists(engine, ids[i]) ? 1 : 0;
      });
      n = 0;
      for (const uint64_t k : counts) n += k;
    }
    json::Object members;
    members.reserve(c.labels.size());
    for (const std::string& label : c.labels) members.emplace_back(label, JsonValue(n));
    obj = JsonValue::object(std::move(members));
  } else {
    std::vector<int> arg_field;
    const std::vector<std::string> fields = accumulation_fields(c, {}, arg_field);
    std::vector<AggregateState> accs = fresh_accumulators(c);
    std::vector<std::optional<JsonValue>> firsts(c.cols.size());
    size_t plain_columns = 0;
    for (size_t i = 0; i < c.cols.size(); ++i) plain_columns += c.acc[i] < 0;
    std::optional<std::vector<AggregateState>> indexed;
    if (road == Road::IndexAggregate && plain_columns == 0)
      indexed = aggregate_from_indexes(engine, steps, c.specs, ids);
    if (indexed) {
      accs = std::move(*indexed);
    } else {
      // Per morsel: its accumulators and the first value of each plain column in it. The
      // merge adds the morsels in list order and takes each column's value from the
      // earliest morsel that has one.
      struct Part {
        std::vector<AggregateState> accs;
        std::vector<std::optional<JsonValue>> firsts;
      };
      PayloadScan scan(engine, ids);
      const bool deferred = scan.morsels().parallel();
      std::vector<Part> parts(scan.count());
      scan.run([&](size_t m, auto&& each) {
        Part& part = parts[m];
        part.accs = fresh_accumulators(c, deferred);
        part.firsts.resize(c.cols.size());
        size_t missing_firsts = plain_columns;
        FieldReader reader(engine, fields);
        std::string scratch;
        each([&](size_t, uint64_t, const std::string_view* payload) {
          if (payload == nullptr || !reader.read(*payload)) return;
          accumulate(part.accs, arg_field, reader, scratch);
          if (missing_firsts == 0) return;
          const JsonValue* d = reader.document();
          if (d == nullptr) return;
          for (size_t i = 0; i < c.cols.size(); ++i) {
            if (c.acc[i] >= 0 || part.firsts[i]) continue;
            if (auto v = c.cols[i].eval(*d)) {
              part.firsts[i] = std::move(v);
              --missing_firsts;
            }
          }
        });
      });
      if (!deferred) {
        accs = std::move(parts[0].accs);
        firsts = std::move(parts[0].firsts);
      } else {
        for (Part& part : parts) {
          merge_accumulators(accs, std::move(part.accs));
          for (size_t i = 0; i < firsts.size(); ++i)
            if (!firsts[i] && part.firsts[i]) firsts[i] = std::move(part.firsts[i]);
        }
      }
    }
    // An aggregate's label shows the aggregate; otherwise the first column of a label
    // with a value wins.
    for (size_t i = 0; i < c.cols.size(); ++i)
      if (c.acc[i] >= 0 && !obj.contains(c.labels[i]))
        obj.set(c.labels[i], accs[static_cast<size_t>(c.acc[i])].finish());
    for (size_t i = 0; i < c.cols.size(); ++i)
      if (c.acc[i] < 0 && firsts[i] && !obj.contains(c.labels[i]))
        obj.set(c.labels[i], std::move(*firsts[i]));
  }
  std::vector<Hit> rows;
  rows.push_back(Hit{std::string(), std::move(obj), 0, {}});
  finish_rows(engine, shape, rows, false);
  return rows;
}

// ---- plain-column and scored paths ----------------------------------------------------

std::vector<Hit> plain_path(const StoreView& engine, const Pipeline& steps, const Shape& shape,
                            Road road) {
  const bool page_in_pipeline = !shape.distinct;
  IdList ids = run_pipeline(engine, steps, page_in_pipeline, road);
  const std::vector<std::string>& keys = shape.select->keys;
  PayloadScan scan(engine, ids);
  std::vector<std::vector<Hit>> parts(scan.count());
  scan.run([&](size_t m, auto&& each) {
    std::vector<Hit>& out = parts[m];
    out.reserve(scan.morsels().end(m) - scan.morsels().begin(m));
    FieldReader reader(engine, keys);
    each([&](size_t, uint64_t id, const std::string_view* payload) {
      auto node = engine.node_by_id(id);
      if (!node) return;
      json::Object obj;  // ordered once at the end: a later key wins, as with set
      if (payload != nullptr && reader.read(*payload)) {
        obj.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
          if (reader.present(i)) obj.emplace_back(keys[i], reader.value(i));
      }
      out.push_back(Hit{std::string(node->slug), JsonValue::object(std::move(obj)), id, {}});
    });
  });
  std::vector<Hit> rows = concat_rows(parts);
  finish_rows(engine, shape, rows, page_in_pipeline);
  return rows;
}

std::vector<Hit> scored_path(const StoreView& engine, const Pipeline& steps, const Shape& shape,
                             Road road) {
  if (shape.score)
    for (const step::ScoreColumn& sc : shape.score->columns) check_score_expr_supported(sc.expr);
  const bool page_in_pipeline = !shape.distinct;
  ScoreTables tables;
  IdList ids;
  SearchPreparations preps;  // shared by the ranking and the score columns
  // A top n answered from a text index leaves the paging steps after the sort to do here.
  const auto page = [&](size_t covered) {
    for (const Step& s : std::span<const Step>(steps).subspan(covered)) {
      if (const auto* skip = std::get_if<step::Skip>(&s))
        ids.erase(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(skip->count, ids.size())));
      else if (const auto* take = std::get_if<step::Take>(&s); take && take->count < ids.size())
        ids.resize(take->count);
    }
  };
  // A BM25 top n brings its scores along: the score columns of the same
  // (field, query) read them instead of ranking the index again.
  // The top-n answers come from the text indexes alone, which file nodes whose documents
  // do not decode: with any such node the pipeline answers.
  const bool top_from_index = page_in_pipeline && engine.undecodable_nodes().empty();
  if (auto top = top_from_index && road == Road::Bm25Top ? answer_bm25_top(engine, steps)
                                                         : std::nullopt) {
    Bm25Scores& known = tables.bm25.table(top->field, top->query);
    for (size_t i = 0; i < top->ids.size(); ++i) known.emplace(top->ids[i], top->scores[i]);
    ids = std::move(top->ids);
    page(top->covered);
  } else if (auto ranked = top_from_index && road == Road::SearchTop
                               ? answer_search_score_top(engine, steps, preps)
                               : std::nullopt) {
    ids = std::move(ranked->ids);
    page(ranked->covered);
  } else {
    ids = run_pipeline(engine, steps, page_in_pipeline, road);
  }

  std::vector<ScoreProgram> programs;
  if (shape.score) {
    for (const step::ScoreColumn& sc : shape.score->columns)
      fill_score_tables(engine, sc.expr, ids, tables);
    for (const step::ScoreColumn& sc : shape.score->columns) programs.emplace_back(sc.expr, tables);
  }
  std::vector<Column> cols;
  if (shape.select)
    for (const std::string& k : shape.select->keys) cols.emplace_back(k);

  PayloadScan scan(engine, ids);
  std::vector<std::vector<Hit>> parts(scan.count());
  scan.run([&](size_t m, auto&& each) {
    std::vector<Hit>& out = parts[m];
    out.reserve(scan.morsels().end(m) - scan.morsels().begin(m));
    EngineScoreEnv env(engine, &preps);
    NodeDoc doc(engine);
    each([&](size_t, uint64_t id, const std::string_view* payload) {
      auto node = engine.node_by_id(id);
      if (!node) return;
      if (payload) doc.reset(*payload);
      else doc.reset_missing();
      const JsonValue* d = doc.document();
      const JsonValue& docv = d ? *d : JsonValue::null_value();
      Hit row{std::string(node->slug), std::nullopt, id, {}};
      if (!shape.select) {
        if (programs.empty()) {
          if (d) row.payload = *d;
        } else {
          JsonValue obj = d && d->is_object() ? *d : JsonValue::object({});
          for (size_t k = 0; k < programs.size(); ++k)
            obj.set(shape.score->columns[k].alias, score_number(programs[k].eval(id, docv, &env)));
          row.payload = std::move(obj);
        }
      } else {
        json::Object obj;  // ordered once at the end: a later label wins, as with set
        obj.reserve(cols.size() + programs.size());
        for (const Column& c : cols)
          if (auto v = c.eval(docv)) obj.emplace_back(c.label(), std::move(*v));
        for (size_t k = 0; k < programs.size(); ++k)
          obj.emplace_back(shape.score->columns[k].alias, score_number(programs[k].eval(id, docv, &env)));
        row.payload = JsonValue::object(std::move(obj));
      }
      out.push_back(std::move(row));
    });
  });
  std::vector<Hit> rows = concat_rows(parts);
  finish_rows(engine, shape, rows, page_in_pipeline);
  return rows;
}

// ---- vector columns ----------------------------------------------------------------

// The collection whose rows the pipeline lists: its first Collection step's, else (a
// VECTOR_NEAR over one collection tests the collection member instead) the collection
// named by a top-level `_collection` equality.
std::optional<std::string_view> rows_collection(const StoreView& engine, const Pipeline& steps) {
  for (const Step& s : steps) {
    const auto* coll = std::get_if<step::Collection>(&s);
    if (coll == nullptr) continue;
    if (auto name = collection_name_of(engine, coll->key)) return name;
    // A paged open names only the collections written since: the tables know theirs.
    for (const auto& [name, schema] : engine.table_schemas())
      if (seahash(name) == coll->key) return std::string_view(name);
    return std::nullopt;
  }
  for (const Step& s : steps)
    if (const auto* eq = std::get_if<step::WhereEq>(&s); eq && eq->field == "_collection" && eq->value.is_string())
      return std::string_view(eq->value.as_string());
  return std::nullopt;
}

// The VECTOR columns of the table of the pipeline's collection, in schema order; under a
// column list only those it names exactly (alias and all).
std::vector<std::string_view> vector_columns_of(const StoreView& engine, const Pipeline& steps,
                                                const Shape& shape) {
  std::vector<std::string_view> out;
  const std::optional<std::string_view> name = rows_collection(engine, steps);
  if (!name) return out;
  const TableSchema* schema = engine.table_schema(*name);
  if (schema == nullptr) return out;
  for (const FieldDef& f : schema->fields) {
    if (f.ty != FieldType::Vector) continue;
    if (shape.select && std::find(shape.select->keys.begin(), shape.select->keys.end(), f.name) ==
                            shape.select->keys.end())
      continue;
    out.push_back(f.name);
  }
  return out;
}

// Vectors live in the vector store, not in the documents: each row of a node that has a
// vector in a VECTOR column of its table shows it under the column's name, replacing a
// document member of that name.
void attach_vector_columns(const StoreView& engine, const Pipeline& steps, const Shape& shape,
                           std::vector<Hit>& rows) {
  const std::vector<std::string_view> columns = vector_columns_of(engine, steps, shape);
  for (const std::string_view column : columns) {
    const auto map = engine.vector_store().find(field_key(column));
    if (map == engine.vector_store().end()) continue;
    for (Hit& row : rows) {
      if (!row.payload || !row.payload->is_object()) continue;
      const auto v = map->second.find(row.node_id);
      if (v == map->second.end()) continue;
      const std::span<const float> vec = (*v).second;
      json::Array components;
      components.reserve(vec.size());
      for (const float x : vec) components.push_back(score_number(static_cast<double>(x)));
      row.payload->set(std::string(column), JsonValue::array(std::move(components)));
    }
  }
}


// Only plain field columns: the fields are read raw from the payloads.
bool plain_columns(const Shape& shape) {
  return !shape.score && shape.select && !shape.select->keys.empty() &&
         compile_columns(shape, false).all_plain();
}

// The road of a pipeline by its columns, before the index-answered shapes.
RoadChoice columns_road(const StoreView& engine, const Pipeline& steps, const Shape& shape) {
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  const bool general = engine.general_roads();
  if (shape.group) {
    if (!general && coll != nullptr && shape.group->keys.size() == 1 &&
        has_field_index(engine, coll->key, shape.group->keys[0]))
      return {Road::IndexGrouping, Road::GroupedScan};
    return {Road::GroupedScan, Road::None};
  }
  if (shape.select) {
    for (const std::string& k : shape.select->keys) {
      if (!find_agg_marker(k)) continue;
      const Columns c = compile_columns(shape, false);
      if (!general && coll != nullptr && engine.has_field_indexes(coll->key) &&
          c.all_aggregates() && !c.count_star_only())
        return {Road::IndexAggregate, Road::AggregateScan};
      return {Road::AggregateScan, Road::None};
    }
  }
  const bool plain = plain_columns(shape);
  const Road scan = plain ? Road::PlainScan : Road::ScoredScan;
  if (general) return {scan, Road::None};
  const bool page_in_pipeline = !shape.distinct;
  if (!plain && page_in_pipeline) {
    switch (text_top_shape(steps)) {
      case TextTop::Bm25: return {Road::Bm25Top, Road::ScoredScan};
      case TextTop::Search: return {Road::SearchTop, Road::ScoredScan};
      case TextTop::None: break;
    }
  }
  if (page_in_pipeline && limited_scan_applies(engine, steps)) return {Road::LimitedScan, Road::None};
  return {scan, Road::None};
}

}  // namespace

RoadChoice choose_select_road(const StoreView& engine, const Pipeline& steps) {
  RoadChoice choice{Road::PlainScan, Road::None};
  if (!steps.empty()) {
    const Shape shape = shape_of(steps);
    choice = columns_road(engine, steps, shape);
    if (!engine.general_roads() && index_order_applies(engine, steps))
      choice = {Road::IndexOrder, choice.road};
  }
  // More than one thread to run on, and payloads read on this machine: a remote open reads
  // them on the calling thread's runtime. Whether a list is long enough
  // (QUVELON_PARALLEL_MIN) only the run sees, list by list.
  choice.split = pool_threads(engine.scan_parallelism().threads) > 1 &&
                 engine.payload_store().kind() != PayloadStore::Kind::Remote;
  return choice;
}

std::vector<Hit> execute_select(const StoreView& engine, SelectInput input) {
  if (input.rows) return std::move(*input.rows);
  const Pipeline& steps = input.steps;
  if (steps.empty()) return {};
  Shape shape = shape_of(steps);
  RoadChoice road = input.road.chosen() ? input.road : choose_select_road(engine, steps);
  const SplitScope split(road.split);
  std::vector<Hit> rows;
  std::optional<std::vector<Hit>> ordered;
  if (road.road == Road::IndexOrder) {
    ordered = rows_in_index_order(engine, steps);
    if (!ordered) road = {road.fallback, Road::None, road.split};
  }
  if (ordered) {
    rows = std::move(*ordered);
  } else {
    switch (road.road) {
      case Road::IndexGrouping:
      case Road::GroupedScan: return grouped_path(engine, steps, shape, road.road);
      case Road::IndexAggregate:
      case Road::AggregateScan: return aggregate_path(engine, steps, shape, road.road);
      case Road::PlainScan: rows = plain_path(engine, steps, shape, road.road); break;
      case Road::LimitedScan:
        rows = plain_columns(shape) ? plain_path(engine, steps, shape, road.road)
                                    : scored_path(engine, steps, shape, road.road);
        break;
      default: rows = scored_path(engine, steps, shape, road.road); break;
    }
  }
  attach_vector_columns(engine, steps, shape, rows);
  return rows;
}

}  // namespace quvelon
