// The kept steps of a prepared SELECT over collections whose one parameter is the query
// vector of VECTOR_NEAR (`SELECT ... FROM c WHERE VECTOR_NEAR(f, $n, k) ...`).
//
// Such a query is parsed at most twice, when it is kept: once with the run's parameters and
// once with a probe vector of another length and other values in the parameter's place. The
// steps are kept only when both parses give the same steps apart from the one `VectorNear`
// step's query vector, which is then the only thing the parameter decides. A later run with
// a parameter list of the same length whose parameter is an array of numbers gets the kept
// steps with its own vector, converted as the parser converts it; any other run parses (and
// reports its error as a parse does).
//
// The kept steps are never changed after `try_keep`, so runs need no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "plan/step.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

// The place of the only parameter token of a text, or nothing when it has none or several.
std::optional<size_t> only_param_token(const std::vector<Token>& tokens);

class KeptVectorPlan {
 public:
  // The place ($n - 1) of the parameter when `tokens` read "VECTOR_NEAR ( f , $n ," and hold
  // no other parameter.
  static std::optional<size_t> vector_param(const std::vector<Token>& tokens);

  // The kept steps for `tokens` parsed with `params` (which hold the parameter at `index`),
  // or nothing when the steps depend on the parameter in any other way, or the parse fails.
  static std::unique_ptr<KeptVectorPlan> try_keep(const std::vector<Token>& tokens,
                                                  const std::vector<JsonValue>& params,
                                                  size_t index);

  // The steps of a run with `params`, or nothing when the run must parse.
  std::optional<Pipeline> steps_for(const std::vector<JsonValue>& params) const;

 private:
  Pipeline steps_;
  size_t step_at_ = 0;      // the VectorNear step
  size_t param_index_ = 0;  // 0-based place in the parameter list
  size_t param_count_ = 0;  // the length of the list the steps were made with
};

}  // namespace quvelon
