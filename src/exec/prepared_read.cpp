#include "exec/prepared_read.h"

#include <utility>

#include "exec/read_query.h"
#include "match/runner.h"
#include "sql/match_clauses.h"
#include "sql/query.h"
#include "util/error.h"

namespace quvelon {

namespace {

bool is_ident(const Token& t, std::string_view text) {
  return t.is(TokenKind::Ident) && t.text == text;
}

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
  // The one parameter of the text, read as the key of the pattern's first variable, in
  // either of two places:
  //   SELECT ... FROM MATCH ( v [: c] ... WHERE|AND v . _key = $n (AND|keyword|Eof)
  //   SELECT ... FROM MATCH ( v [: c] { ... _key : $n (,|}) ...
  const std::optional<size_t> at = only_param_token(tokens_);
  if (!at || *at < 3 || *at + 1 >= tokens_.size()) return std::nullopt;
  const size_t i = *at;
  if (tokens_[i].param == 0) return std::nullopt;
  if (start_map_key_at(i)) return static_cast<size_t>(tokens_[i].param - 1);
  if (i < 5) return std::nullopt;
  if (!tokens_[i - 1].is(TokenKind::Eq) || !is_ident(tokens_[i - 2], "_key") ||
      !tokens_[i - 3].is(TokenKind::Dot) || !tokens_[i - 4].is(TokenKind::Ident))
    return std::nullopt;
  if (!is_keyword(tokens_[i - 5], Keyword::Where) && !is_keyword(tokens_[i - 5], Keyword::And))
    return std::nullopt;
  const Token& after = tokens_[i + 1];
  if (!after.is(TokenKind::Eof) && !after.is(TokenKind::Kw)) return std::nullopt;
  return static_cast<size_t>(tokens_[i].param - 1);
}

bool PreparedRead::start_map_key_at(size_t i) const {
  // "_key : $n" followed by "," or "}" inside the property map that opens right after the
  // first "MATCH ( v [: c]".
  if (i < 3 || i + 1 >= tokens_.size() || !tokens_[i - 1].is(TokenKind::Colon) ||
      !is_ident(tokens_[i - 2], "_key") ||
      !(tokens_[i - 3].is(TokenKind::LBrace) || tokens_[i - 3].is(TokenKind::Comma)) ||
      !(tokens_[i + 1].is(TokenKind::RBrace) || tokens_[i + 1].is(TokenKind::Comma)))
    return false;
  size_t m = 0;
  while (m < tokens_.size() && !is_keyword(tokens_[m], Keyword::Match)) ++m;
  if (m + 3 >= i || !tokens_[m + 1].is(TokenKind::LParen) || !tokens_[m + 2].is(TokenKind::Ident))
    return false;
  size_t brace = m + 3;
  if (tokens_[brace].is(TokenKind::Colon)) {
    if (!tokens_[brace + 1].is(TokenKind::Ident)) return false;
    brace += 2;
  }
  if (brace >= i || !tokens_[brace].is(TokenKind::LBrace)) return false;
  // The map holds literals only: the first "}" after it closes it.
  for (size_t k = brace + 1; k < i; ++k)
    if (tokens_[k].is(TokenKind::RBrace) || tokens_[k].is(TokenKind::LBrace)) return false;
  return true;
}

void PreparedRead::try_keep(const std::vector<JsonValue>& params, size_t index) const {
  shape_ = Shape::Parse;
  if (classify_read_query(tokens_) != ReadForm::Match) return;
  // The start pattern "MATCH ( v [: c]" names the variable and the collection the key
  // is read in.
  std::optional<std::string> start_var;
  std::optional<std::string> collection;
  for (size_t i = 0; i + 2 < tokens_.size(); ++i) {
    if (!is_keyword(tokens_[i], Keyword::Match)) continue;
    if (!tokens_[i + 1].is(TokenKind::LParen) || !tokens_[i + 2].is(TokenKind::Ident)) return;
    start_var = tokens_[i + 2].text;
    if (i + 4 < tokens_.size() && tokens_[i + 3].is(TokenKind::Colon) &&
        tokens_[i + 4].is(TokenKind::Ident))
      collection = tokens_[i + 4].text;
    break;
  }
  if (!start_var) return;
  // The key compared must be the start variable's.
  size_t at = 0;
  while (!tokens_[at].is(TokenKind::Param)) ++at;
  if (!start_map_key_at(at) && tokens_[at - 4].text != *start_var) return;

  // Two parses with different texts in the parameter's place: the plan is kept only when
  // both give a plan run directly whose start is the node each text names.
  const JsonValue probe_key(params[index].as_string() + "\x01");
  std::vector<JsonValue> probe = params;
  probe[index] = probe_key;
  ParsedQuery first;
  ParsedQuery second;
  try {
    first = parse_select(tokens_, params);
    second = parse_select(tokens_, std::move(probe));
  } catch (const EngineError&) {
    return;  // the run parses again and reports the error itself
  }
  const MatchQuery* a = single_match(first);
  const MatchQuery* b = single_match(second);
  if (a == nullptr || b == nullptr || !runs_directly(*a) || !runs_directly(*b)) return;
  if (a->start_kind != StartKind::ById || b->start_kind != StartKind::ById) return;
  if (a->start_var != start_var || b->start_var != start_var) return;
  if (a->start_hash != key_start_hash(collection, params[index]) ||
      b->start_hash != key_start_hash(collection, probe_key))
    return;
  // Nothing else may follow the text: the two plans agree in everything the road choice
  // and the walk read.
  if (a->conditions.size() != b->conditions.size() || a->filters.size() != b->filters.size() ||
      a->returns.size() != b->returns.size() || a->hops.size() != b->hops.size() ||
      a->limit != b->limit || a->group_by.has_value() != b->group_by.has_value())
    return;
  auto kept = std::make_unique<KeyStart>(std::move(first.matches.front()));
  kept->param_index = index;
  kept->param_count = params.size();
  kept->collection = std::move(collection);
  key_start_ = std::move(kept);
  shape_ = Shape::KeyStart;
}

SelectInput PreparedRead::run(const Engine& engine, std::vector<JsonValue> params) const {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    if (shape_ == Shape::Untried) {
      const std::optional<size_t> index = key_start_param();
      const std::optional<size_t> vector_index = KeptVectorPlan::vector_param(tokens_);
      if (vector_index) {
        if (*vector_index < params.size() && params[*vector_index].is_array()) {
          vector_plan_ = KeptVectorPlan::try_keep(tokens_, params, *vector_index);
          shape_ = vector_plan_ ? Shape::VectorQuery : Shape::Parse;
        }
      } else if (!index) {
        shape_ = Shape::Parse;
      } else if (*index < params.size() && params[*index].is_string() &&
                 !params[*index].as_string().empty()) {
        try_keep(params, *index);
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
