// Helpers shared by the SQL front-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "plan/plan_json.h"
#include "sql/lexer.h"
#include "sql/parser.h"

namespace quvelon::sqltest {

inline Parser parser(std::string_view sql, std::vector<JsonValue> params = {}) {
  return Parser(tokenize(sql), std::move(params));
}

inline std::string steps_json(const Pipeline& steps) {
  std::string out;
  serialize_pipeline(out, steps);
  return out;
}

// Runs `f` and returns the EngineError it throws; fails the test when it
// throws nothing.
template <class F>
EngineError error_of(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError";
  return EngineError::invalid_value("<none>");
}

}  // namespace quvelon::sqltest
