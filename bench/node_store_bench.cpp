// Node store hot paths at the engine level: put (as put_many drives it, one
// batch time) and get by slug, over documents shaped like store_bench.py's.
// Meant for instruction counts (`perf stat -e instructions`, callgrind) as
// much as for times, since wall clock on a shared machine is noisy.
//
// Usage: node_store_bench [documents] [put|get|all]
// Prints nanoseconds per operation; compare runs, not machines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"

using namespace quvelon;
using Clock = std::chrono::steady_clock;

static double ns_per(Clock::time_point t0, size_t n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* what = argc > 2 ? argv[2] : "all";
  std::mt19937_64 rng(1);
  std::vector<std::string> slugs(n), docs(n);
  char buf[512];
  for (size_t i = 0; i < n; ++i) {
    slugs[i] = "users/u" + std::to_string(1000000 + i).substr(1);
    std::snprintf(buf, sizeof buf,
                  R"({"_collection":"users","_key":"u%07zu","name":"User Number %zu",)"
                  R"("email":"user%zu@example.com","age":%d,"city":"Oslo","score":%.3f,"bio":"%s"})",
                  i, i, i, int(18 + rng() % 60), double(rng() % 100000) / 1000.0,
                  std::string(40 + rng() % 20, 'x').c_str());
    docs[i] = buf;
  }
  auto db = Engine::new_empty();
  db->set_batch_time(1765870000123);
  db->begin_bulk();
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) db->put(slugs[i], docs[i]);
  if (std::strcmp(what, "get") != 0) std::printf("put  %8.1f ns/doc\n", ns_per(t0, n));
  if (std::strcmp(what, "put") == 0) return 0;

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = rng() % n;
  size_t bytes = 0;
  std::string scratch;
  t0 = Clock::now();
  for (const size_t i : order) {
    const auto where = db->payload_location(db->id_of(slugs[i]));
    if (!where) continue;
    const auto text = db->node_json_view(where->offset, where->length, scratch);
    if (text) bytes += text->size();
  }
  std::printf("get  %8.1f ns/lookup (%zu bytes)\n", ns_per(t0, n), bytes);
  return 0;
}
