// Checks that a prepared read answers every run as a fresh parse of its text with that
// run's parameters would (rows or error text), and whether it keeps its plan.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "exec/prepared_read.h"
#include "hit_texts.h"
#include "sql/lexer.h"
#include "util/error.h"
#include "util/json/value.h"

namespace quvelon {

struct PreparedCase {
  const char* sql;
  bool keeps;
};

// The rows' texts, or the error's text.
template <class Fn>
std::vector<std::string> outcome(Fn&& fn) {
  try {
    return texts(fn());
  } catch (const EngineError& e) {
    return {std::string("error: ") + e.what()};
  }
}

inline void expect_prepared_answers_as_fresh_parse(
    Engine& engine, const std::vector<PreparedCase>& cases,
    const std::vector<std::vector<json::Value>>& runs) {
  for (const PreparedCase& c : cases) {
    const PreparedRead stmt(tokenize(c.sql));
    for (const std::vector<json::Value>& params : runs) {
      EXPECT_EQ(outcome([&] { return engine.query_prepared(stmt, params); }),
                outcome([&] { return engine.query(c.sql, params); }))
          << c.sql << " with " << params.size() << " parameters";
    }
    EXPECT_EQ(stmt.keeps_plan(), c.keeps) << c.sql;
  }
}

}  // namespace quvelon
