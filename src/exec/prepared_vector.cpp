/*
 * Lets a prepared vector search skip the parser on later runs. KeptVectorPlan::try_keep copies the
 * parsed steps once, and steps_for gives each run a fresh copy with that run's vector moved in.
 * The positions and list length stored by the first are what the second indexes and checks with.
 */
#include "exec/prepared_vector.h"

#include <utility>

#include "sql/literal.h"

namespace quvelon {

namespace {

// The place of the only VectorNear step, or nothing.
std::optional<size_t> only_vector_step(const Pipeline& steps) {
  std::optional<size_t> at;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!std::holds_alternative<step::VectorNear>(steps[i])) continue;
    // A second match makes the place ambiguous, so it gives the same answer as no match.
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

std::unique_ptr<KeptVectorPlan> KeptVectorPlan::try_keep(const ParsedQuery& parsed, size_t index,
                                                         size_t param_count) {
  if (parsed.form != ReadForm::Pipeline || index >= param_count) return nullptr;
  const std::optional<size_t> at = only_vector_step(parsed.pipeline);
  if (!at || std::get<step::VectorNear>(parsed.pipeline[*at]).param != index) return nullptr;
  auto kept = std::make_unique<KeptVectorPlan>();
  kept->steps_ = parsed.pipeline;
  std::get<step::VectorNear>(kept->steps_[*at]).query.clear();  // each run brings its own
  kept->step_at_ = *at;
  kept->param_index_ = index;
  kept->param_count_ = param_count;
  return kept;
}

std::optional<Pipeline> KeptVectorPlan::steps_for(const std::vector<JsonValue>& params) const {
  // Equal length also keeps param_index_ in range below, because try_keep refused an index at or
  // past param_count.
  if (params.size() != param_count_) return std::nullopt;
  std::optional<std::vector<float>> query = vector_from_param(params[param_index_]);
  if (!query) return std::nullopt;
  Pipeline steps = steps_;
  std::get<step::VectorNear>(steps[step_at_]).query = std::move(*query);
  return steps;
}

}  // namespace quvelon
