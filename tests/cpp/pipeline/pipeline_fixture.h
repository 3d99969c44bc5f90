// A small in-memory database for the pipeline tests: nodes put by slug with a JSON text, ids
// and collection hashes derived the way the store derives them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "plan/step.h"
#include "util/seahash.h"

namespace quvelon::testing_pipeline {

inline uint64_t id(std::string_view slug) { return node_id(slug); }
inline uint64_t coll(std::string_view name) { return seahash(name); }

struct Db {
  std::unique_ptr<Engine> engine = Engine::new_empty();

  // Puts `text` (a JSON object) as node `collection/key`, with `_collection` added.
  uint64_t put(std::string_view collection, std::string_view key, std::string_view text) {
    std::string body(text);
    std::string with = "{\"_collection\":\"" + std::string(collection) + "\"";
    if (body.size() > 2) with += "," + body.substr(1);
    else with += "}";
    std::string slug = std::string(collection) + "/" + std::string(key);
    engine->put(slug, with);
    return id(slug);
  }

  IdList run(std::vector<Step> steps) const { return execute_steps(*engine, steps); }
};

}  // namespace quvelon::testing_pipeline
