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
#include "exec/catalog.h"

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

  // The loop above lets the processor overlap one lookup's misses with the
  // next's. A Python caller cannot: each call ends before the next begins.
  // These loops wait for each lookup to finish (lfence) before starting the
  // next, and each adds one stage to the one before, so the differences
  // between them say where a lone lookup's time goes.
  const auto one_at_a_time = [&](const char* stage, auto&& lookup) {
    uint64_t sink = 0;
    const auto start = Clock::now();
    for (const size_t i : order) {
      sink += lookup(slugs[i]);
#if defined(__x86_64__)
      asm volatile("lfence" ::: "memory");
#endif
    }
    std::printf("  one at a time, %-36s %8.1f ns/lookup (%llu)\n", stage, ns_per(start, n),
                static_cast<unsigned long long>(sink & 1));
  };
  one_at_a_time("key hashed", [&](const std::string& s) { return db->id_of(s); });
  one_at_a_time("node found (contains)", [&](const std::string& s) { return db->contains(s); });
  one_at_a_time("payload placed", [&](const std::string& s) {
    const auto where = db->payload_location(db->id_of(s));
    return where ? where->length : 0;
  });
  std::string out;
  one_at_a_time("text copied out (node_text)", [&](const std::string& s) -> size_t {
    const auto text = node_text(*db, s, scratch);
    if (!text) return 0;
    out.assign(*text);
    return out.size();
  });
  return 0;
}
