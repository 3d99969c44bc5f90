// Times step pipelines over a million in-memory documents (about 220 stored bytes each):
// filtered scans, a LIKE, a sort with a limit. Prints milliseconds per pipeline (best of
// three). An optional argument sets the number of documents.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "plan/step.h"
#include "util/seahash.h"

using namespace quvelon;

namespace {

// Fills an in-memory engine with generated documents and times hand-built step pipelines over
// them, bypassing the SQL parser. Each pipeline runs three times and the fastest run counts, which
// filters out interference from other work. The number of ids comes back through n and is printed
// beside the time, as a check that the pipeline selected what its label says.
double best_ms(const Engine& e, const std::vector<Step>& steps, size_t* n) {
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    IdList ids = execute_steps(e, steps);
    auto t1 = std::chrono::steady_clock::now();
    *n = ids.size();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
  auto e = Engine::new_empty();
  e->begin_bulk();
  std::string text;
  for (int i = 0; i < count; ++i) {
    // Fields cycle with i, so result sizes are predictable: of 1,000,000 documents, 11,111 have
    // age 42 and 2,000 have city7. Since 90 is a multiple of 3, active depends on age: between 20
    // and 30 only the ages 21, 24, 27 and 30 are ever active.
    text = "{\"_collection\":\"docs\",\"age\":" + std::to_string(i % 90) + ",\"score\":" +
           std::to_string((i * 7919) % 100000) + ".5,\"city\":\"city" + std::to_string(i % 500) +
           "\",\"name\":\"user number " + std::to_string(i) + "\",\"tags\":[\"a\",\"b\"],\"active\":" +
           (i % 3 == 0 ? "true" : "false") + "}";
    e->put("docs/k" + std::to_string(i), text);
  }
  // Must hash the same name that the documents carry in _collection.
  const uint64_t c = seahash("docs");
  // The name is only a printed label. Nothing ties it to the steps, so edit both together. Sort
  // comes before Take, so that the limit cuts the ordered list; the flag beside the sort field is
  // false for DESC.
  struct Q {
    const char* name;
    std::vector<Step> steps;
  } qs[] = {
      {"WHERE age = 42", {step::Collection{c}, step::WhereEq{"age", JsonValue(42)}}},
      {"WHERE city = 'city7'", {step::Collection{c}, step::WhereEq{"city", JsonValue("city7")}}},
      {"WHERE score > 90000", {step::Collection{c}, step::WhereGt{"score", 90000}}},
      {"WHERE age BETWEEN 20 AND 30 AND active = true",
       {step::Collection{c}, step::WhereBetween{"age", 20, 30}, step::WhereEq{"active", JsonValue(true)}}},
      {"WHERE name LIKE '%99%'", {step::Collection{c}, step::Like{"name", "%99%", false}}},
      {"ORDER BY score DESC LIMIT 10", {step::Collection{c}, step::Sort{{{"score", false}}}, step::Take{10}}},
      {"WHERE age < 10 ORDER BY score LIMIT 10",
       {step::Collection{c}, step::WhereLt{"age", 10}, step::Sort{{{"score", true}}}, step::Take{10}}},
  };
  for (const auto& q : qs) {
    size_t n = 0;
    double ms = best_ms(*e, q.steps, &n);
    std::printf("%-48s %9.1f ms  %zu ids\n", q.name, ms, n);
  }
}
