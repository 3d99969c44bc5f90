// The kept steps of a prepared SELECT over collections whose one parameter is the query
// vector of VECTOR_NEAR (`SELECT ... FROM c WHERE VECTOR_NEAR(f, $n, k) ...`).
//
// The parser notes in a VectorNear step the parameter its query vector was read from (the
// step's `param` slot). When the text holds a single parameter token and a parse puts that
// parameter into the slot of the pipeline's only top-level VectorNear step, no other step
// read it: the steps are kept, and a later run with a parameter list of the same length
// whose parameter is an array of numbers gets them with its own vector in that step,
// converted as the parser converts it. Any other run parses, and reports its error as a
// parse does (a list of another length, a parameter that is no array of numbers); a vector
// of the wrong length is refused when the step runs, as for any query.
//
// The kept steps are never changed after `try_keep`, so runs need no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "plan/step.h"
#include "sql/query.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

// The place of the only parameter token of a text, or nothing when it has none or several.
std::optional<size_t> only_param_token(const std::vector<Token>& tokens);

class KeptVectorPlan {
 public:
  // The kept steps of `parsed`, a parse with a list of `param_count` parameters of a text
  // whose one parameter token is $`index + 1`; nothing when that parameter is not the query
  // of the pipeline's only top-level VectorNear step.
  static std::unique_ptr<KeptVectorPlan> try_keep(const ParsedQuery& parsed, size_t index,
                                                  size_t param_count);

  // The steps of a run with `params`, or nothing when the run must parse.
  std::optional<Pipeline> steps_for(const std::vector<JsonValue>& params) const;

 private:
  Pipeline steps_;
  size_t step_at_ = 0;      // the VectorNear step, whose slot names the parameter
  size_t param_index_ = 0;  // 0-based place in the parameter list
  size_t param_count_ = 0;  // the length of the list the steps were made with
};

}  // namespace quvelon
