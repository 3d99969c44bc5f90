// SHOW over a small graph, run directly on the engine.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "hit_texts.h"
#include "util/error.h"
#include "exec/statement_show.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Rows are compared as whole lists, so their order is part of what is checked: by type for edges,
// by name for fields.
TEST(Show, FormsOverASmallGraph) {
  auto engine = Engine::new_empty();
  engine->put("a/1", R"({"_collection":"a","_key":"1","n":null,"m":2})");
  engine->put("a/2", R"({"_collection":"a","_key":"2","n":5})");
  engine->put("b/1", R"({"_collection":"b","_key":"1"})");
  engine->link("a/1", "b/1", "t");
  // No document is put for zz/9, so this edge has no target document. The plain SHOW EDGES leaves
  // it out, yet SHOW EDGES FROM a still counts it.
  engine->link("a/1", "zz/9", "t");
  engine->link("a/2", "a/1", "s");
  EXPECT_EQ(texts(run_show(*engine, "SHOW EDGES")),
            (std::vector<std::string>{R"({"count":1,"from":"a","to":"a","type":"s"})",
                                      R"({"count":1,"from":"a","to":"b","type":"t"})"}));
  // Without a target the rows group by type alone, so t counts 2: a/1 to b/1 and a/1 to zz/9.
  EXPECT_EQ(texts(run_show(*engine, "SHOW EDGES FROM a")),
            (std::vector<std::string>{R"({"count":1,"from":"a","type":"s"})",
                                      R"({"count":2,"from":"a","type":"t"})"}));
  EXPECT_EQ(texts(run_show(*engine, "SHOW EDGES FROM a TO b")),
            (std::vector<std::string>{R"({"count":1,"from":"a","to":"b","type":"t"})"}));
  // The null n of a/1 does not decide the type; the 5 of a/2 makes it INTEGER. _collection gets no
  // row.
  EXPECT_EQ(texts(run_show(*engine, "SHOW a")),
            (std::vector<std::string>{R"({"field":"_key","source":"inferred","type":"TEXT"})",
                                      R"({"field":"m","source":"inferred","type":"INTEGER"})",
                                      R"({"field":"n","source":"inferred","type":"INTEGER"})"}));
  EXPECT_EQ(run_show(*engine, "SHOW TABLES").size(), 2u);
  EXPECT_THROW(run_show(*engine, "SHOW 'a'"), EngineError);
}

}  // namespace
}  // namespace quvelon
