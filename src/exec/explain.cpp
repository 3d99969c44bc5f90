/*
 * Turns a read query's parsed form into plan rows that show its steps and the road chosen for it,
 * and on request runs the query as well to time it. A pipeline is rendered step by step: the
 * step's field and the pipeline's collection decide the index flag, describe writes the texts, and
 * plan_row wraps the finished object. The MATCH forms bypass that loop and get a single summary
 * row with the text from read_road. explain_query executes first, then hands the same text to
 * render_plan, which parses it anew, and appends its own row last.
 */
#include "exec/explain.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "engine/engine.h"
#include "exec/read_query.h"
#include "match/runner.h"
#include "match/shortest.h"
#include "pipeline/field_index_access.h"
#include "sql/query.h"

namespace quvelon {

namespace {

// Shortest decimal that reads back to the same value, never with an exponent, and without
// a fraction when the value is integral (30.0 gives 30).
std::string num(double d) {
  // Fixed notation writes out every digit: the largest double takes 309 of them and the smallest
  // ones well over 300 decimal places, so the buffer must stay this large for any finite value to
  // fit.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // The only error here is a buffer that is too small. Infinities and NaN are no error and come
  // out as "inf" and "nan".
  if (ec != std::errc()) return "null";
  return std::string(buf, p);
}

// Counts and hashes take this path instead of num because a 64-bit hash above 2^53 would lose
// digits as a double.
std::string u(uint64_t v) { return std::to_string(v); }

// The two texts of a plan row before they become JSON; render_pipeline moves them into the
// payload.
struct RowText {
  std::string step;
  // Without a value the row gets no "detail" member. An empty text is still a value: a GroupBy
  // without keys would give "detail": "".
  std::optional<std::string> detail;
};

// Only the Collection step asks the engine anything, namely its row count, and only WhereEq prints
// index_flag. The title "Index Scan" follows from the step's kind alone, so whether a field index
// exists has to be read from the row's "index" member.
RowText describe(const Engine& engine, const Step& s, bool index_flag) {
  return std::visit(
      [&](const auto& st) -> RowText {
        using T = std::decay_t<decltype(st)>;
        using namespace step;
        // The chain has to be if constexpr: each instantiation compiles just the branch of its own
        // step type, so a branch may use members that the other step types lack.
        if constexpr (std::is_same_v<T, One>) return {"Scan", "lookup slug hash " + u(st.id)};
        else if constexpr (std::is_same_v<T, Many>) return {"Scan", u(st.ids.size()) + " hashes"};
        else if constexpr (std::is_same_v<T, Collection>)
          return {"Seq Scan", "collection (" + u(engine.collection_node_ids(st.key).size()) + " rows)"};
        else if constexpr (std::is_same_v<T, All>) return {"Seq Scan", "all nodes"};
        else if constexpr (std::is_same_v<T, Forward>) return {"Forward", "edge type " + u(st.type_hash)};
        else if constexpr (std::is_same_v<T, Backward>) return {"Backward", "edge type " + u(st.type_hash)};
        else if constexpr (std::is_same_v<T, Hops>) return {"BFS", "up to " + u(st.count) + " hops"};
        else if constexpr (std::is_same_v<T, HopsTyped>)
          return {"BFS Typed", "type " + u(st.type_hash) + " depth " + u(st.min_depth) + ".." + u(st.max_depth)};
        else if constexpr (std::is_same_v<T, Leaves>) return {"Filter", "leaf nodes only"};
        else if constexpr (std::is_same_v<T, Roots>) return {"Filter", "root nodes only"};
        else if constexpr (std::is_same_v<T, WhereEq>)
          return {"Index Scan", st.field + " = " + st.value.dump() + " (index: " + (index_flag ? "true" : "false") + ")"};
        else if constexpr (std::is_same_v<T, WhereNeq>) return {"Filter", st.field + " != " + st.value.dump()};
        else if constexpr (std::is_same_v<T, WhereGt>) return {"Index Scan", st.field + " > " + num(st.bound)};
        else if constexpr (std::is_same_v<T, WhereLt>) return {"Index Scan", st.field + " < " + num(st.bound)};
        else if constexpr (std::is_same_v<T, WhereGte>) return {"Index Scan", st.field + " >= " + num(st.bound)};
        else if constexpr (std::is_same_v<T, WhereLte>) return {"Index Scan", st.field + " <= " + num(st.bound)};
        else if constexpr (std::is_same_v<T, WhereBetween>)
          return {"Index Scan", st.field + " BETWEEN " + num(st.low) + " AND " + num(st.high)};
        else if constexpr (std::is_same_v<T, WhereIn>)
          return {"Index Scan", st.field + " IN (" + u(st.values.size()) + " values)"};
        else if constexpr (std::is_same_v<T, ArrayContains>)
          return {"Filter", st.field + " @> (" + u(st.values.size()) + " values)"};
        else if constexpr (std::is_same_v<T, Like>)
          return {"Filter", st.field + (st.case_insensitive ? " ILIKE '" : " LIKE '") + st.pattern + "'"};
        else if constexpr (std::is_same_v<T, StDWithin>)
          return {"Spatial Filter", "ST_DWithin(" + num(st.lat) + "," + num(st.lon) + "," + num(st.radius_m) + "m)"};
        else if constexpr (std::is_same_v<T, StContainsPoint>)
          return {"Spatial Filter", "ST_Contains(POINT(" + num(st.lat) + "," + num(st.lon) + "))"};
        else if constexpr (std::is_same_v<T, StWithin>) return {"Spatial Filter", "ST_Within(polygon)"};
        else if constexpr (std::is_same_v<T, StContains>) return {"Spatial Filter", "ST_Contains(polygon)"};
        else if constexpr (std::is_same_v<T, StIntersects>) return {"Spatial Filter", "ST_Intersects(polygon)"};
        else if constexpr (std::is_same_v<T, StDistance>)
          return {"Spatial Filter", "ST_Distance(" + st.field + "," + num(st.lat) + "," + num(st.lon) + ") < " + num(st.limit_m) + "m"};
        else if constexpr (std::is_same_v<T, StLength>)
          return {"Spatial Filter", "ST_Length(" + st.field + ") > " + num(st.limit) + "m"};
        else if constexpr (std::is_same_v<T, StPerimeter>)
          return {"Spatial Filter", "ST_Perimeter(" + st.field + ") > " + num(st.limit) + "m"};
        else if constexpr (std::is_same_v<T, StArea>)
          return {"Spatial Filter", "ST_Area(" + st.field + ") > " + num(st.limit) + "m\xc2\xb2"};
        else if constexpr (std::is_same_v<T, VectorNear>)
          return {"Vector Scan", st.field + " top-" + u(st.k) + " nearest"};
        else if constexpr (std::is_same_v<T, SearchFilter>)
          return {"Search Filter", st.typo_budget ? "SEARCH('" + st.query + "', typo => " + u(*st.typo_budget) + ")"
                                                  : "SEARCH('" + st.query + "')"};
        else if constexpr (std::is_same_v<T, Bm25Filter>)
          return {"BM25 Filter", st.field + " match '" + st.query + "' score > " + num(st.min_score)};
        else if constexpr (std::is_same_v<T, ScoreProject>)
          return {"Score Project", u(st.columns.size()) + " projection(s)"};
        else if constexpr (std::is_same_v<T, WhereIsNull>)
          return {"Filter", st.field + (st.negated ? " IS NOT NULL" : " IS NULL")};
        else if constexpr (std::is_same_v<T, WhereNot>) return {"Filter", "NOT (...)"};
        else if constexpr (std::is_same_v<T, WhereOr>) return {"Filter", "OR (" + u(st.branches.size()) + " branches)"};
        else if constexpr (std::is_same_v<T, Intersect>) return {"Intersect", u(st.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, Union>) return {"Union", u(st.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, Subtract>) return {"Subtract", u(st.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, GroupBy>) {
          // The separator precedes every key but the first: keys city and year give "city, year".
          std::string d;
          for (size_t i = 0; i < st.keys.size(); ++i) d += (i ? ", " : "") + st.keys[i];
          return {"GroupBy", d};
        } else if constexpr (std::is_same_v<T, Having>) return {"Having", "filter"};
        else if constexpr (std::is_same_v<T, Distinct>) return {"Distinct", "deduplicate"};
        else if constexpr (std::is_same_v<T, Sort>) {
          // Each key carries its own direction, in sort priority order, for example "age DESC,
          // name ASC".
          std::string d;
          for (size_t i = 0; i < st.keys.size(); ++i)
            d += (i ? ", " : "") + st.keys[i].key + (st.keys[i].ascending ? " ASC" : " DESC");
          return {"Sort", d};
        } else if constexpr (std::is_same_v<T, SortByVector>) return {"Vector Sort", st.field};
        else if constexpr (std::is_same_v<T, SortByExpr>) return {"Score Sort", st.ascending ? "ASC" : "DESC"};
        else if constexpr (std::is_same_v<T, Skip>) return {"Offset", u(st.count)};
        else if constexpr (std::is_same_v<T, Take>) return {"Limit", u(st.count)};
        else if constexpr (std::is_same_v<T, Select>) {
          std::string d;
          for (size_t i = 0; i < st.keys.size(); ++i) d += (i ? ", " : "") + st.keys[i];
          return {"Project", d};
        } else {
          // The condition depends on T, so it fails only when a step type reaches this branch. A
          // kind added to StepVariant therefore stops the build until it gets a row above.
          static_assert(sizeof(T) == 0, "every step kind has a plan row");
        }
      },
      static_cast<const StepVariant&>(s));
}

// The field of a step that the index annotation looks at.
const std::string* indexed_field(const Step& s) {
  // The kind must match the alternative that std::get names, or std::get throws. The returned
  // pointer refers into the step itself and is valid only while that step is alive and unmoved.
  switch (s.kind()) {
    case StepKind::WhereEq: return &std::get<step::WhereEq>(s).field;
    case StepKind::WhereGt: return &std::get<step::WhereGt>(s).field;
    case StepKind::WhereLt: return &std::get<step::WhereLt>(s).field;
    case StepKind::WhereGte: return &std::get<step::WhereGte>(s).field;
    case StepKind::WhereLte: return &std::get<step::WhereLte>(s).field;
    case StepKind::WhereBetween: return &std::get<step::WhereBetween>(s).field;
    case StepKind::WhereIn: return &std::get<step::WhereIn>(s).field;
    // Other steps that have a field, such as WhereNeq, Like or the spatial ones, also end here and
    // so never get the index annotation.
    default: return nullptr;
  }
}

Hit plan_row(JsonValue obj) { return Hit{std::string(), std::move(obj), 0, {}}; }

}  // namespace

std::vector<Hit> render_pipeline(const Engine& engine, const Pipeline& steps) {
  // The first Collection step supplies the key for all index lookups. A pipeline without one, such
  // as a scan of all nodes, shows no index on any row.
  std::optional<uint64_t> collection;
  for (const Step& s : steps)
    if (auto* c = std::get_if<step::Collection>(&s)) {
      collection = c->key;
      break;
    }
  std::vector<Hit> rows;
  rows.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string* field = indexed_field(steps[i]);
    // The order of the tests matters: both the field pointer and the optional key are dereferenced
    // only after they are known to be set.
    bool indexed = field && collection && has_field_index(engine, *collection, *field);
    // The same flag feeds the WhereEq text and the "index" member below, so the two cannot
    // disagree.
    RowText t = describe(engine, steps[i], indexed);
    JsonValue obj = JsonValue::object({});
    obj.set("step", JsonValue(std::move(t.step)));
    if (t.detail) obj.set("detail", JsonValue(std::move(*t.detail)));
    obj.set("seq", JsonValue(static_cast<uint64_t>(i)));
    // A row without an index leaves the member out instead of storing a false value.
    if (indexed) obj.set("index", JsonValue("btree"));
    rows.push_back(plan_row(std::move(obj)));
  }
  return rows;
}

namespace {

// The road text of the plan's first row.
std::string read_road(const Engine& engine, const ParsedQuery& q) {
  // The engine's setting is read once, so all arms of a union are judged by the same value.
  const bool general = engine.general_roads();
  switch (q.form) {
    case ReadForm::Pipeline: return road_text(choose_select_road(engine, q.pipeline));
    // at() throws on an empty list, where plain indexing would be undefined.
    case ReadForm::Match: return road_text(match_road(q.matches.at(0), general));
    case ReadForm::MatchUnion: {
      std::string text;
      for (const MatchQuery& m : q.matches) {
        if (!text.empty()) text += " | ";
        text += road_text(match_road(m, general));
      }
      return text;
    }
    case ReadForm::MatchShortest:
      // When the parse left no shortest-path details there is nothing to choose from, and the
      // general name is given.
      return std::string(road_name(q.shortest ? shortest_road(*q.shortest, general) : Road::ShortestPath));
    case ReadForm::MatchAggregateUnion: return std::string(road_name(Road::MultiFromJoin));
  }
  return std::string(road_name(Road::None));
}

}  // namespace

// The pipeline form returns its own rows from inside the switch. The other forms only fill obj
// there and share the code after it, which adds the road and wraps the row.
std::vector<Hit> render_plan(const Engine& engine, std::string_view sql) {
  ParsedQuery q = parse_query(sql, {});
  // The MATCH forms render as one row each.
  JsonValue obj = JsonValue::object({});
  switch (q.form) {
    case ReadForm::Pipeline: {
      std::vector<Hit> rows = render_pipeline(engine, q.pipeline);
      // An empty pipeline has no first row to carry the road, and front() on an empty vector is
      // undefined.
      if (!rows.empty()) {
        const RoadChoice road = choose_select_road(engine, q.pipeline);
        // Dereferencing the payload relies on plan_row, which always stores one.
        rows.front().payload->set("road", JsonValue(road_text(road)));
        if (!road.split) rows.front().payload->set("split", JsonValue(std::string(kNoSplitText)));
      }
      return rows;
    }
    case ReadForm::Match: {
      const MatchQuery& m = q.matches.at(0);
      obj.set("step", JsonValue("MATCH Aggregate"));
      // A missing GROUP BY counts as 0, so two hops and one returned column without grouping read
      // "hops: 2, returns: 1, group_by: 0".
      obj.set("detail", JsonValue("hops: " + u(m.hops.size()) + ", returns: " + u(m.returns.size()) +
                                  ", group_by: " + u(m.group_by ? m.group_by->size() : 0)));
      break;
    }
    case ReadForm::MatchUnion:
      obj.set("step", JsonValue("MATCH Aggregate UNION"));
      obj.set("detail", JsonValue("arms: " + u(q.matches.size())));
      break;
    case ReadForm::MatchShortest:
      obj.set("step", JsonValue("Shortest Path"));
      break;
    case ReadForm::MatchAggregateUnion:
      obj.set("step", JsonValue("Multi-FROM Join"));
      break;
  }
  obj.set("road", JsonValue(read_road(engine, q)));
  std::vector<Hit> rows;
  rows.push_back(plan_row(std::move(obj)));
  return rows;
}

std::vector<Hit> explain_query(const Engine& engine, std::string_view sql) {
  // A steady clock never steps back, so a change of the system time during the run cannot distort
  // the result.
  auto start = std::chrono::steady_clock::now();
  SelectInput input = run_query_sql(engine, sql);
  // Only the count is kept. The hits are a temporary destroyed at the end of this statement, so
  // freeing them falls within the measured time.
  size_t n = execute_select(engine, std::move(input)).size();
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
  // Rendering comes after the clock has stopped, which keeps the second parse out of the time. A
  // query that throws while running never gets this far and yields no plan.
  std::vector<Hit> rows = render_plan(engine, sql);
  char buf[64];
  // Milliseconds with three decimals: 0.0004123 seconds become 0.4123 and are written as "0.412".
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  JsonValue obj = JsonValue::object({});
  obj.set("step", JsonValue("Actual Results"));
  obj.set("rows", JsonValue(static_cast<uint64_t>(n)));
  // The time is stored as text to keep its fixed three decimals, while "rows" is a number. This
  // closing row has no "seq", since it stands for no step.
  obj.set("time_ms", JsonValue(std::string(buf)));
  rows.push_back(plan_row(std::move(obj)));
  return rows;
}

}  // namespace quvelon
