// A read query prepared once and run many times with new parameters (`DB.prepare`,
// `DB.query_prepared`).
//
// Every run answers exactly what parsing the token list with that run's parameters would
// answer, errors included. Most runs do parse. One shape keeps its plan instead: a single
// MATCH pattern whose one parameter the parser turned into the start node's id and nothing
// else (`... WHERE x._key = $n ...`, or `(x:c {_key: $n})` in the first node's property
// map, on the start variable; the plan records that parameter's place). The first run that
// meets a non-empty text there keeps the plan it parsed; later runs whose parameter list
// has the same length and a non-empty text in that place only recompute the start id. Any
// other run parses.
//
// A SELECT over collections whose one parameter is VECTOR_NEAR's query vector keeps its
// steps likewise: the first run whose parameter there is an array parses, and keeps the
// steps when the parse put the parameter into the VectorNear step's slot and nowhere else
// (exec/prepared_vector.h).
//
// The kept plan is changed by each run: runs of one prepared query are serialised by its
// mutex, and a run that finds the mutex taken parses instead of waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/prepared_vector.h"
#include "match/runner.h"
#include "plan/match_records.h"
#include "select/select.h"
#include "sql/query.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

class Engine;

class PreparedRead {
 public:
  explicit PreparedRead(std::vector<Token> tokens);
  ~PreparedRead();

  PreparedRead(const PreparedRead&) = delete;
  PreparedRead& operator=(const PreparedRead&) = delete;

  // The token list, ending with Eof.
  const std::vector<Token>& tokens() const noexcept { return tokens_; }

  // The select executor's input for one run with `params` bound to $1, $2, ...
  SelectInput run(const Engine& engine, std::vector<JsonValue> params) const;

  // True once a run has kept the plan or the steps (for tests of the rebinding).
  bool keeps_plan() const;

 private:
  struct KeyStart {
    KeyStart(MatchQuery plan, bool general_roads) : match(std::move(plan), general_roads) {}
    KeyedMatch match;
    size_t param_index = 0;  // 0-based place in the parameter list
    size_t param_count = 0;  // the length of the list the plan was made with
    std::optional<std::string> collection;
  };
  enum class Shape : uint8_t { Untried = 0, KeyStart = 1, Parse = 2, VectorQuery = 3 };

  // The place ($n - 1) of the text's one parameter when the text opens a MATCH pattern.
  std::optional<size_t> key_start_param() const;
  // The place ($n - 1) of the text's one parameter when the text is a SELECT over
  // collections with VECTOR_NEAR; whether the parameter is its vector, a parse tells.
  std::optional<size_t> vector_param() const;
  // The start variable and collection of "MATCH ( v [: c]", the first MATCH pattern.
  std::optional<std::pair<std::string, std::optional<std::string>>> start_pattern() const;
  // Parses the run with `params`, whose place `index` holds a non-empty text, and keeps the
  // plan when the parameter is its start key alone; otherwise gives the run's parsed query.
  std::optional<ParsedQuery> try_keep(const Engine& engine, std::vector<JsonValue> params,
                                      size_t index) const;

  std::vector<Token> tokens_;
  mutable std::mutex mutex_;
  mutable Shape shape_ = Shape::Untried;
  mutable std::unique_ptr<KeyStart> key_start_;
  mutable std::unique_ptr<KeptVectorPlan> vector_plan_;
};

}  // namespace quvelon
