/*
 * Turns SQL text into a SelectInput that carries either steps still to run or finished rows. Text
 * goes through parse_query into run_parsed_query, which picks the work by the parsed form: a
 * pipeline is only moved across, while the graph and join forms run at once against the engine.
 * run_query_sql tests for SHOW before parsing, because that text is read by run_show instead.
 */
#include "exec/read_query.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "engine/engine.h"
#include "util/error.h"
#include "exec/statement_show.h"
#include "match/join.h"
#include "match/runner.h"
#include "match/shortest.h"

namespace quvelon {

// Isolates the first run of characters that are not white space and compares it in place, with no
// allocation. For "  Show t" b is 2 and e is 6, so the word has the needed four characters;
// "shows" has five and gives false.
bool is_show_text(std::string_view sql) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0;
  while (b < sql.size() && space(sql[b])) ++b;
  size_t e = b;
  while (e < sql.size() && !space(sql[e])) ++e;
  std::string_view w = sql.substr(b, e - b);
  if (w.size() != 4) return false;
  static constexpr char kShow[] = "show";
  for (size_t i = 0; i < 4; ++i) {
    char c = w[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShow[i]) return false;
  }
  return true;
}

namespace {

// The arms' rows in arm order, each row kept at its first appearance: the key is the
// payload's compact JSON text (the slug for a row without a payload).
std::vector<Hit> run_match_union(const Engine& engine, std::vector<MatchQuery> arms) {
  std::vector<Hit> out;
  absl::flat_hash_set<std::string> seen;
  for (MatchQuery& arm : arms) {
    for (Hit& row : match_query(engine, std::move(arm))) {
      std::string key = row.payload ? row.payload->dump() : row.slug;
      // The row is moved out only when its key is new, so with equal payloads the earliest arm
      // wins.
      if (seen.insert(std::move(key)).second) out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

SelectInput run_parsed_query(const Engine& engine, ParsedQuery query) {
  SelectInput in;
  switch (query.form) {
    case ReadForm::Pipeline:
      in.steps = std::move(query.pipeline);
      return in;
    case ReadForm::Match:
      // The empty test comes first because front() on an empty vector is undefined.
      in.rows = query.matches.empty() ? std::vector<Hit>{}
                                      : match_query(engine, std::move(query.matches.front()));
      return in;
    case ReadForm::MatchUnion:
      in.rows = run_match_union(engine, std::move(query.matches));
      return in;
    case ReadForm::MatchShortest:
      in.rows = query.shortest ? run_match_shortest(engine, *query.shortest) : std::vector<Hit>{};
      return in;
    case ReadForm::MatchAggregateUnion:
      in.rows = query.aggregate_union ? run_multi_from_join(engine, *query.aggregate_union)
                                      : std::vector<Hit>{};
      return in;
  }
  return in;
}

SelectInput run_query_sql(const Engine& engine, std::string_view sql) {
  if (is_show_text(sql)) {
    SelectInput in;
    in.rows = run_show(engine, sql);
    return in;
  }
  return run_parsed_query(engine, parse_query(sql, {}));
}

SelectInput query_with_params(const Engine& engine, std::string_view sql,
                              std::vector<JsonValue> params) {
  return run_parsed_query(engine, parse_query(sql, std::move(params)));
}

}  // namespace quvelon
