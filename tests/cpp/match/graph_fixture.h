// A small in-memory graph for the MATCH executor tests that need an engine: nodes put by
// slug, edges linked in the order given, queries parsed from SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "sql/query.h"
#include "util/json/value.h"

namespace quvelon::matchtest {

struct Graph {
  std::unique_ptr<Engine> db = Engine::new_empty();

  // Puts `json` (an object) as node `slug` with its collection, the part before "/".
  uint64_t node(std::string_view slug, std::string_view json = "{}") {
    std::string body(json);
    std::string with = "{\"_collection\":\"" + std::string(slug.substr(0, slug.find('/'))) + "\"";
    with += body.size() > 2 ? "," + body.substr(1) : "}";
    return db->put(slug, with);
  }
  void edge(std::string_view from, std::string_view to, std::string_view type = "t",
            std::string_view meta = "") {
    if (meta.empty())
      db->link(from, to, type);
    else
      db->link_meta(from, to, type, meta);
  }
  uint64_t id(std::string_view slug) const { return db->id_of(slug); }
};

// The MATCH query of a SELECT ... FROM MATCH text.
inline MatchQuery match_query_of(std::string_view sql) {
  ParsedQuery q = parse_query(sql, {});
  EXPECT_EQ(q.form, ReadForm::Match) << sql;
  return q.matches.empty() ? MatchQuery{} : std::move(q.matches.front());
}

// One line per object, sorted, for results whose order is unspecified.
inline std::string sorted_dump(std::vector<JsonValue> objs) {
  std::vector<std::string> lines;
  for (const JsonValue& o : objs) lines.push_back(o.dump());
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace quvelon::matchtest
