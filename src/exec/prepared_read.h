// A read query prepared once and run many times with new parameters (`DB.prepare`,
// `DB.query_prepared`).
//
// Every run answers exactly what parsing the token list with that run's parameters would
// answer, errors included. Most runs do parse. One shape keeps its plan instead: a single
// MATCH pattern whose one parameter is compared with the start variable's `_key`
// (`... WHERE x._key = $n ...`, or `(x:c {_key: $n})` in the first node's property map),
// which the parser turns into the start node's id and nothing else. The first run that meets a non-empty text there parses the tokens twice
// (its own text, and a different probe text) and keeps the plan when the start id is the
// only thing that follows the text; later runs whose parameter list has the same length
// and a non-empty text in that place only recompute the start id. Any other run parses.
//
// A SELECT over collections whose one parameter is VECTOR_NEAR's query vector keeps its
// steps likewise (exec/prepared_vector.h).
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
    explicit KeyStart(MatchQuery plan) : match(std::move(plan)) {}
    KeyedMatch match;
    size_t param_index = 0;  // 0-based place in the parameter list
    size_t param_count = 0;  // the length of the list the plan was made with
    std::optional<std::string> collection;
  };
  enum class Shape : uint8_t { Untried = 0, KeyStart = 1, Parse = 2, VectorQuery = 3 };

  // The place ($n - 1) of the one parameter when the tokens have the key-start shape.
  std::optional<size_t> key_start_param() const;
  // Whether the parameter token at `i` is the `_key` entry of the first node's property map.
  bool start_map_key_at(size_t i) const;
  // Tries to keep the plan from `params`, whose place `index` holds a non-empty text.
  void try_keep(const std::vector<JsonValue>& params, size_t index) const;

  std::vector<Token> tokens_;
  mutable std::mutex mutex_;
  mutable Shape shape_ = Shape::Untried;
  mutable std::unique_ptr<KeyStart> key_start_;
  mutable std::unique_ptr<KeptVectorPlan> vector_plan_;
};

}  // namespace quvelon
