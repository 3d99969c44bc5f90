#include "exec/prepared_read.h"

#include <utility>

#include "engine/engine.h"
#include "exec/read_query.h"
#include "match/runner.h"
#include "sql/match_clauses.h"
#include "sql/query.h"
#include "util/error.h"

namespace quvelon {

namespace {

bool is_keyword(const Token& t, Keyword k) { return t.is(TokenKind::Kw) && t.kw == k; }

// The plan of a run whose rows come straight from `run_match`: no graph form, no ordering,
// DISTINCT, OFFSET or WITH stages (what `match_query` hands to `run_match` unchanged).
bool runs_directly(const MatchQuery& q) {
  return !q.graph && !q.order_score && !q.order_key && !q.distinct && !q.offset &&
         !q.with_stages && !q.hops.empty();
}

const MatchQuery* single_match(const ParsedQuery& q) {
  if (q.form != ReadForm::Match || q.matches.size() != 1) return nullptr;
  return &q.matches.front();
}

}  // namespace

PreparedRead::PreparedRead(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

PreparedRead::~PreparedRead() = default;

bool PreparedRead::keeps_plan() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shape_ == Shape::KeyStart || shape_ == Shape::VectorQuery;
}

std::optional<size_t> PreparedRead::key_start_param() const {
  // The text's one parameter, when its first MATCH pattern opens "MATCH ( v".
  const std::optional<size_t> at = only_param_token(tokens_);
  if (!at || tokens_[*at].param == 0) return std::nullopt;
  if (!start_pattern()) return std::nullopt;
  return static_cast<size_t>(tokens_[*at].param - 1);
}

std::optional<size_t> PreparedRead::vector_param() const {
  // The text's one parameter, when it is a SELECT over collections that reads "VECTOR_NEAR".
  const std::optional<size_t> at = only_param_token(tokens_);
  if (!at || tokens_[*at].param == 0) return std::nullopt;
  bool near = false;
  for (const Token& t : tokens_) near = near || is_keyword(t, Keyword::VectorNear);
  if (!near || classify_read_query(tokens_) != ReadForm::Pipeline) return std::nullopt;
  return static_cast<size_t>(tokens_[*at].param - 1);
}

std::optional<std::pair<std::string, std::optional<std::string>>> PreparedRead::start_pattern()
    const {
  // "MATCH ( v [: c]": the start variable and the collection its key is read in.
  for (size_t i = 0; i + 2 < tokens_.size(); ++i) {
    if (!is_keyword(tokens_[i], Keyword::Match)) continue;
    if (!tokens_[i + 1].is(TokenKind::LParen) || !tokens_[i + 2].is(TokenKind::Ident))
      return std::nullopt;
    std::optional<std::string> collection;
    if (i + 4 < tokens_.size() && tokens_[i + 3].is(TokenKind::Colon) &&
        tokens_[i + 4].is(TokenKind::Ident))
      collection = tokens_[i + 4].text;
    return std::make_pair(tokens_[i + 2].text, std::move(collection));
  }
  return std::nullopt;
}

std::optional<ParsedQuery> PreparedRead::try_keep(const Engine& engine,
                                                  std::vector<JsonValue> params,
                                                  size_t index) const {
  shape_ = Shape::Parse;
  if (classify_read_query(tokens_) != ReadForm::Match) return std::nullopt;
  const auto start = start_pattern();
  if (!start) return std::nullopt;
  const size_t count = params.size();
  // The run's own parse: a parse error is the run's to report.
  ParsedQuery parsed = parse_select(tokens_, std::move(params));
  const MatchQuery* q = single_match(parsed);
  // The plan records where the parameter went: kept only when the parameter is the start
  // node's key and nothing else, so another key changes the start id alone.
  if (q == nullptr || !runs_directly(*q) || q->start_kind != StartKind::ById ||
      q->start_var != start->first || q->start_key_param != index)
    return parsed;
  auto kept = std::make_unique<KeyStart>(std::move(parsed.matches.front()), engine.general_roads());
  kept->param_index = index;
  kept->param_count = count;
  kept->collection = start->second;
  key_start_ = std::move(kept);
  shape_ = Shape::KeyStart;
  return std::nullopt;
}

SelectInput PreparedRead::run(const Engine& engine, std::vector<JsonValue> params) const {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    if (shape_ == Shape::Untried) {
      const std::optional<size_t> index = key_start_param();
      const std::optional<size_t> vector_index = vector_param();
      if (vector_index) {
        if (*vector_index < params.size() && params[*vector_index].is_array()) {
          // The run's own parse: a parse error is the run's to report, and leaves the shape
          // untried.
          const size_t count = params.size();
          ParsedQuery parsed = parse_select(tokens_, std::move(params));
          vector_plan_ = KeptVectorPlan::try_keep(parsed, *vector_index, count);
          shape_ = vector_plan_ ? Shape::VectorQuery : Shape::Parse;
          return run_parsed_query(engine, std::move(parsed));
        }
      } else if (!index) {
        shape_ = Shape::Parse;
      } else if (*index < params.size() && params[*index].is_string() &&
                 !params[*index].as_string().empty()) {
        if (std::optional<ParsedQuery> parsed = try_keep(engine, params, *index))
          return run_parsed_query(engine, std::move(*parsed));
      }
    }
    if (shape_ == Shape::VectorQuery) {
      if (std::optional<Pipeline> steps = vector_plan_->steps_for(params)) {
        SelectInput in;
        in.steps = std::move(*steps);
        return in;
      }
    }
    if (shape_ == Shape::KeyStart) {
      KeyStart& k = *key_start_;
      if (params.size() == k.param_count && params[k.param_index].is_string() &&
          !params[k.param_index].as_string().empty()) {
        SelectInput in;
        in.rows = k.match.run(engine, key_start_hash(k.collection, params[k.param_index]));
        return in;
      }
    }
  }
  return run_parsed_query(engine, parse_select(tokens_, std::move(params)));
}

}  // namespace quvelon
