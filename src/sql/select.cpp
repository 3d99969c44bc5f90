/*
 * Parses a SELECT over collections in one pass and turns it into pipeline steps. The clauses are
 * collected in locals in the order they are written, and steps are built only once the end of the
 * query has been confirmed. Assembly then follows execution order: build_source picks the cheapest
 * starting step the WHERE conditions allow, push_group_having adds grouping and filtering of
 * groups, and push_order_limit_select adds sorting, paging and projection. Conditions and keys are
 * moved along this path, so each is usable only once.
 */
#include "sql/select.h"

#include <cmath>

#include "plan/projection_key.h"
#include "sql/literal.h"
#include "sql/score.h"
#include "sql/select_item.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

constexpr std::string_view kUnionRefused =
    "UNION \u2014 plain `SELECT \u2026 UNION SELECT \u2026` is not supported; use `SELECT \u2026 "
    "FROM MATCH \u2026 UNION SELECT \u2026 FROM MATCH \u2026`, or run the two SELECTs "
    "separately and merge";

// Writes *m only when it returns true; parse_order_by uses it on a lookahead token to recognise a
// vector ordering.
bool vector_metric_of(TokenKind k, Metric* m) {
  switch (k) {
    case TokenKind::VecCosineOp: *m = Metric::Cosine; return true;
    case TokenKind::VecL2Op: *m = Metric::L2; return true;
    case TokenKind::VecDotOp: *m = Metric::Dot; return true;
    case TokenKind::VecL1Op: *m = Metric::L1; return true;
    default: return false;
  }
}

// DESC / ASC after an ORDER BY term; `dflt` when neither is written.
bool parse_direction(Parser& p, bool dflt) {
  // The result means ascending. Plain fields default to true and score expressions to false, so
  // ORDER BY BM25(...) without a direction puts the highest score first.
  if (p.eat_keyword(Keyword::Desc)) return false;
  if (p.eat_keyword(Keyword::Asc)) return true;
  return dflt;
}

// The "__AS__" prefix and alias removed, as the grouping check compares.
std::string_view grouping_view(std::string_view key) {
  return strip_alias(key);
}

// Compares keys without their alias, so SELECT city AS c is satisfied by GROUP BY city. The first
// key without a match raises the error.
void check_grouped(const std::vector<std::string>& select_keys,
                   const std::vector<std::string>& group_keys) {
  for (const std::string& key : select_keys) {
    std::string_view inner = grouping_view(key);
    // Keys that start with the separator are exempt from having to appear in GROUP BY.
    if (inner.starts_with(kKeySeparator)) continue;
    bool grouped = false;
    for (const std::string& g : group_keys)
      if (g == inner) {
        grouped = true;
        break;
      }
    if (!grouped) throw EngineError::not_grouped(inner);
  }
}

// Accepts _key = 'u1' but not _key = 5 or _key > 'a'. The string test is also what lets
// build_source call as_string on the value.
bool is_key_lookup(const Cond& c) {
  auto* cmp = std::get_if<cond::Cmp>(&c);
  return cmp && cmp->op == CondOp::Eq && cmp->field == "_key" && cmp->value.is_string();
}

// Conditions that start the pipeline from an index (moved to the front, in
// their order) and the rest.
template <class Pred>
void partition_conds(std::vector<Cond>& conds, Pred is_starter, std::vector<Cond>* starters,
                     std::vector<Cond>* rest) {
  // Relative order is kept within both outputs. The elements of conds are moved from afterwards
  // and must not be read again.
  for (Cond& c : conds) (is_starter(c) ? starters : rest)->push_back(std::move(c));
}

void push_compiled(Pipeline& steps, std::vector<Cond>& conds) {
  for (Cond& c : conds) steps.push_back(compile_cond(std::move(c)));
}

// Tries the sources in a fixed order: ALL, a key lookup, spatial conditions, vector conditions,
// and finally the whole collection. Conditions not used to start the pipeline are kept as later
// steps.
Pipeline build_source(const FromSource& from, std::vector<Cond> conds) {
  Pipeline steps;
  steps.reserve(conds.size() + 4);
  // A node id needs a collection name, so under FROM ALL even a _key condition is compiled as an
  // ordinary condition.
  if (from.all) {
    steps.push_back(step::All{});
    push_compiled(steps, conds);
    return steps;
  }
  // The first key lookup wins: FROM users WHERE age > 3 AND _key = 'u1' starts from the id of
  // users/u1 and then applies the age condition. A second _key condition stays in the list and is
  // still applied.
  for (size_t i = 0; i < conds.size(); ++i) {
    if (!is_key_lookup(conds[i])) continue;
    // This refers into conds[i], so the step must be built before that element is erased.
    const auto& key = std::get<cond::Cmp>(conds[i]).value.as_string();
    steps.push_back(step::One{collection_node_id(from.collection, key)});
    conds.erase(conds.begin() + static_cast<std::ptrdiff_t>(i));
    push_compiled(steps, conds);
    return steps;
  }
  auto spatial = [](const Cond& c) {
    return c.kind() == CondKind::StDWithin || c.kind() == CondKind::StDistance;
  };
  auto vector = [](const Cond& c) { return c.kind() == CondKind::VectorNear; };
  bool any_spatial = false, any_vector = false;
  for (const Cond& c : conds) {
    any_spatial = any_spatial || spatial(c);
    any_vector = any_vector || vector(c);
  }
  if (any_spatial || any_vector) {
    std::vector<Cond> starters, rest;
    // Spatial conditions take priority. If vector conditions are present as well, they land in
    // rest and run after the collection test.
    if (any_spatial) partition_conds(conds, spatial, &starters, &rest);
    else partition_conds(conds, vector, &starters, &rest);
    push_compiled(steps, starters);
    // The starting conditions do not name a collection, so this step narrows their results to the
    // one in FROM before the rest run.
    steps.push_back(step::WhereEq{"_collection", JsonValue(from.collection)});
    push_compiled(steps, rest);
    return steps;
  }
  // With no usable starter the whole collection is the source, found by the hash of its name.
  steps.push_back(step::Collection{collection_hash(from.collection)});
  push_compiled(steps, conds);
  return steps;
}

}  // namespace

// Builds the text that identifies a node, so users and u1 become users/u1, and derives the id from
// it.
uint64_t collection_node_id(std::string_view collection, std::string_view key) {
  std::string slug;
  slug.reserve(collection.size() + 1 + key.size());
  slug.append(collection);
  slug += '/';
  slug.append(key);
  return node_id(slug);
}

// Hashes the name exactly as given, so Users and users are different inputs.
uint64_t collection_hash(std::string_view collection) { return seahash(collection); }

FromSource parse_from_collections(Parser& p) {
  const Token& t = p.peek();
  if (t.is_keyword(Keyword::All)) {
    p.advance();
    return FromSource{true, {}};
  }
  if (t.is(TokenKind::Ident)) {
    std::string name = t.text;
    p.advance();
    if (p.eat(TokenKind::Dot)) {
      // The collection name is read before the schema is judged, so a missing name after the dot
      // is reported ahead of an unknown schema.
      std::string collection = p.expect_ident();
      if (!ascii_iequals(name, "public")) throw EngineError::schema_not_found(name);
      return FromSource{false, std::move(collection)};
    }
    return FromSource{false, std::move(name)};
  }
  p.fail_expected("collection name or ALL");
}

std::optional<OrderSpec> parse_order_by(Parser& p) {
  if (!p.eat_keyword(Keyword::Order)) return std::nullopt;
  p.expect_keyword(Keyword::By, "BY");
  Metric metric;
  // This lookahead must precede parse_score_expr, which would take the identifier as a field and
  // stop at the vector operator.
  if (p.at(TokenKind::Ident) && vector_metric_of(p.peek_at(1).kind, &metric)) {
    std::string field = p.expect_ident();
    // Skips the operator, whose metric is already known. No direction is read after the vector, so
    // a DESC there is left over for the caller.
    p.advance();
    std::vector<float> query = parse_vector_literal(p);
    return order_spec::Vector{std::move(field), std::move(query), metric};
  }
  // Plain fields are read by the same parser; a result that is just a Field node is what marks a
  // field ordering.
  ScoreExpr e = parse_score_expr(p);
  auto* field = std::get_if<score::Field>(&e);
  bool ascending = parse_direction(p, field != nullptr);
  // Returns without looking for a comma, so an expression can only be the sole sort term.
  if (!field) return order_spec::Expr{std::move(e), ascending};
  order_spec::Fields fields;
  fields.keys.push_back({std::move(field->name), ascending});
  while (p.eat(TokenKind::Comma)) {
    // Further keys are field paths, not expressions: in ORDER BY a, b + 1 reading stops at the
    // plus.
    std::string key = parse_json_path(p, p.expect_ident());
    bool asc = parse_direction(p, true);
    fields.keys.push_back({std::move(key), asc});
  }
  return fields;
}

void parse_limit_offset(Parser& p, std::optional<uint64_t>* limit,
                        std::optional<uint64_t>* offset) {
  while (true) {
    // Points at the output the keyword selects, so both clauses share the number parsing below. A
    // clause that is not written leaves its output untouched.
    std::optional<uint64_t>* target;
    if (p.at_keyword(Keyword::Limit)) target = limit;
    else if (p.at_keyword(Keyword::Offset)) target = offset;
    else return;
    p.advance();
    *target = p.parse_uint();
  }
}

// Call this after the source steps and before push_order_limit_select. HAVING yields a step even
// without GROUP BY, and duplicates are dropped only after groups have been filtered.
void push_group_having(Pipeline& steps, std::vector<std::string> group_keys,
                       std::vector<Cond> having, bool distinct) {
  if (!group_keys.empty()) steps.push_back(step::GroupBy{std::move(group_keys)});
  if (!having.empty()) {
    step::Having h;
    h.filters.reserve(having.size());
    for (Cond& c : having) h.filters.push_back(compile_cond(std::move(c)));
    steps.push_back(std::move(h));
  }
  if (distinct) steps.push_back(step::Distinct{});
}

void push_order_limit_select(Pipeline& steps, std::optional<OrderSpec> order,
                             std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                             std::vector<std::string> select_keys,
                             std::vector<step::ScoreColumn> score_items) {
  // Sorting comes before projection, so ORDER BY can use a field that is not in the select list.
  if (order) {
    if (auto* f = std::get_if<order_spec::Fields>(&*order)) {
      steps.push_back(step::Sort{std::move(f->keys)});
    } else if (auto* v = std::get_if<order_spec::Vector>(&*order)) {
      steps.push_back(step::SortByVector{std::move(v->field), std::move(v->query), v->metric});
    } else {
      auto& x = std::get<order_spec::Expr>(*order);
      steps.push_back(step::SortByExpr{std::move(x.expr), x.ascending});
    }
  }
  // Skip must precede Take: OFFSET 20 LIMIT 10 then yields rows 21 to 30, whereas the reverse
  // would take 10 rows and skip them all. The optionals also keep LIMIT 0, which adds Take{0},
  // apart from no LIMIT.
  if (offset) steps.push_back(step::Skip{*offset});
  if (limit) steps.push_back(step::Take{*limit});
  if (!score_items.empty()) steps.push_back(step::ScoreProject{std::move(score_items)});
  if (!select_keys.empty()) steps.push_back(step::Select{std::move(select_keys)});
}

Pipeline parse_collection_select(Parser& p) {
  p.expect_keyword(Keyword::Select, "SELECT");
  const bool distinct = p.eat_keyword(Keyword::Distinct);
  std::vector<std::string> select_keys;
  std::vector<step::ScoreColumn> score_items;

  // Consumes the item only when it returns true. On false nothing has been moved out, which is why
  // the caller may still take the key from the same item.
  auto route_score = [&](SelectItem&& item) -> bool {
    if (auto* bm = std::get_if<select_item::Bm25>(&item)) {
      // The alias is composed before the field is moved into the node; for field body it is
      // _bm25_body_score.
      std::string alias = "_bm25_" + bm->field + "_score";
      score_items.push_back({score::Bm25{std::move(bm->field), std::move(bm->query)},
                             std::move(alias)});
      return true;
    }
    if (auto* sc = std::get_if<select_item::Score>(&item)) {
      score_items.push_back({std::move(sc->expr), std::move(sc->alias)});
      return true;
    }
    return false;
  };

  // For a qualified star such as u.*, drops the qualifier and the dot so that the next test sees a
  // bare star.
  if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::Dot) &&
      p.peek_at(2).is(TokenKind::Star)) {
    p.advance();
    p.advance();
  }
  // With a star select_keys stays empty, so no Select step is added later; score columns may still
  // follow.
  if (p.eat(TokenKind::Star)) {
    while (p.eat(TokenKind::Comma)) {
      SelectItem item = parse_select_expr(p);
      if (!route_score(std::move(item)))
        throw EngineError::invalid_value(
            "cannot mix * with plain fields; use score functions with AS alias after *");
    }
  } else {
    do {
      SelectItem item = parse_select_expr(p);
      // Whatever route_score declines has to be a Key, since std::get throws for any other
      // alternative.
      if (!route_score(std::move(item)))
        select_keys.push_back(std::move(std::get<select_item::Key>(item).key));
    } while (p.eat(TokenKind::Comma));
  }

  p.expect_keyword(Keyword::From, "FROM");
  FromSource from = parse_from_collections(p);

  std::vector<Cond> where;
  if (p.eat_keyword(Keyword::Where)) where = parse_where(p);

  std::vector<std::string> group_keys;
  if (p.eat_keyword(Keyword::Group)) {
    p.expect_keyword(Keyword::By, "BY");
    do {
      std::string key = p.expect_ident();
      check_field_name(key);
      group_keys.push_back(std::move(key));
    } while (p.eat(TokenKind::Comma));
    // Skipped for a star or for score columns alone, where there are no plain keys to compare.
    if (!select_keys.empty()) check_grouped(select_keys, group_keys);
  }

  std::vector<Cond> having;
  if (p.eat_keyword(Keyword::Having)) having = parse_where(p);

  std::optional<OrderSpec> order = parse_order_by(p);
  std::optional<uint64_t> limit, offset;
  parse_limit_offset(p, &limit, &offset);

  // Tested ahead of expect_end, which would otherwise report the leftover UNION without this
  // explanation.
  if (p.at_keyword(Keyword::Union)) throw EngineError::expected("end of query", kUnionRefused);
  p.expect_end();

  // ORDER BY alias of a score column sorts by the column's expression, in the
  // direction written for the field.
  if (order && !score_items.empty()) {
    // The replacement is needed because the sort runs before ScoreProject, when the alias does not
    // exist yet. It applies to a single key only; ORDER BY rank, name remains a field sort.
    if (auto* f = std::get_if<order_spec::Fields>(&*order); f && f->keys.size() == 1) {
      for (const auto& item : score_items) {
        if (item.alias == f->keys[0].key) {
          // The expression is copied because the column itself still needs it. Assigning to order
          // destroys the keys f points to, so the direction is read while the new value is built
          // and the loop ends at once.
          order = order_spec::Expr{item.expr, f->keys[0].ascending};
          break;
        }
      }
    }
  }

  // These three calls must stay in this order, since each one appends to the same list and the
  // steps run in sequence.
  Pipeline steps = build_source(from, std::move(where));
  push_group_having(steps, std::move(group_keys), std::move(having), distinct);
  push_order_limit_select(steps, std::move(order), offset, limit, std::move(select_keys),
                          std::move(score_items));
  return steps;
}

}  // namespace quvelon
