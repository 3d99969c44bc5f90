#include "exec/prepared_vector.h"

#include <cstring>
#include <utility>

#include "plan/plan_json.h"
#include "sql/literal.h"
#include "sql/query.h"
#include "util/error.h"

namespace quvelon {

namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The place of the only VectorNear step, or nothing.
std::optional<size_t> only_vector_step(const Pipeline& steps) {
  std::optional<size_t> at;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!std::holds_alternative<step::VectorNear>(steps[i])) continue;
    if (at) return std::nullopt;
    at = i;
  }
  return at;
}

}  // namespace

std::optional<size_t> only_param_token(const std::vector<Token>& tokens) {
  std::optional<size_t> at;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].is(TokenKind::Param)) continue;
    if (at) return std::nullopt;
    at = i;
  }
  return at;
}

std::optional<size_t> KeptVectorPlan::vector_param(const std::vector<Token>& tokens) {
  const std::optional<size_t> at = only_param_token(tokens);
  if (!at || *at < 4 || *at + 1 >= tokens.size()) return std::nullopt;
  const size_t i = *at;
  if (tokens[i].param == 0 || !tokens[i - 1].is(TokenKind::Comma) ||
      !tokens[i - 2].is(TokenKind::Ident) || !tokens[i - 3].is(TokenKind::LParen) ||
      !tokens[i - 4].is_keyword(Keyword::VectorNear) || !tokens[i + 1].is(TokenKind::Comma))
    return std::nullopt;
  return static_cast<size_t>(tokens[i].param - 1);
}

std::unique_ptr<KeptVectorPlan> KeptVectorPlan::try_keep(const std::vector<Token>& tokens,
                                                         const std::vector<JsonValue>& params,
                                                         size_t index) {
  if (index >= params.size() || classify_read_query(tokens) != ReadForm::Pipeline) return nullptr;
  const std::optional<std::vector<float>> query = vector_from_param(params[index]);
  if (!query) return nullptr;
  // The probe: one component more, each component other than the run's.
  json::Array probe_items;
  std::vector<float> probe_query;
  for (const float x : *query) {
    const float y = x == 0.5f ? 0.25f : 0.5f;
    probe_items.emplace_back(static_cast<double>(y));
    probe_query.push_back(y);
  }
  probe_items.emplace_back(0.75);
  probe_query.push_back(0.75f);
  std::vector<JsonValue> probe = params;
  probe[index] = JsonValue::array(std::move(probe_items));
  ParsedQuery first;
  ParsedQuery second;
  try {
    first = parse_select(tokens, params);
    second = parse_select(tokens, std::move(probe));
  } catch (const EngineError&) {
    return nullptr;  // the run parses again and reports the error itself
  }
  if (first.form != ReadForm::Pipeline || second.form != ReadForm::Pipeline) return nullptr;
  const Pipeline& a = first.pipeline;
  const Pipeline& b = second.pipeline;
  const std::optional<size_t> at = only_vector_step(a);
  if (!at || a.size() != b.size() || only_vector_step(b) != at) return nullptr;
  const auto& na = std::get<step::VectorNear>(a[*at]);
  const auto& nb = std::get<step::VectorNear>(b[*at]);
  if (na.field != nb.field || na.k != nb.k || !same_bits(na.query, *query) ||
      !same_bits(nb.query, probe_query))
    return nullptr;
  for (size_t i = 0; i < a.size(); ++i)
    if (i != *at && step_json(a[i]) != step_json(b[i])) return nullptr;
  auto kept = std::make_unique<KeptVectorPlan>();
  kept->steps_ = std::move(first.pipeline);
  std::get<step::VectorNear>(kept->steps_[*at]).query.clear();  // each run brings its own
  kept->step_at_ = *at;
  kept->param_index_ = index;
  kept->param_count_ = params.size();
  return kept;
}

std::optional<Pipeline> KeptVectorPlan::steps_for(const std::vector<JsonValue>& params) const {
  if (params.size() != param_count_) return std::nullopt;
  std::optional<std::vector<float>> query = vector_from_param(params[param_index_]);
  if (!query) return std::nullopt;
  Pipeline steps = steps_;
  std::get<step::VectorNear>(steps[step_at_]).query = std::move(*query);
  return steps;
}

}  // namespace quvelon
