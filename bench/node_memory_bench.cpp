// Resident memory of the node store: N documents of about 200 bytes put into
// an in-memory engine, measured as the growth of the process's resident set.
//
//   node_memory_bench [N]        (default 1000000)
//
// Prints one line of key=value pairs that bench/node_memory.py reads. The
// documents are those of bench/node_memory.py (`document(i)` in both).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/engine.h"

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string pad3(unsigned v) {
  std::string s = std::to_string(v % 1000);
  return std::string(3 - s.size(), '0') + s;
}

// Keep in step with document() in bench/node_memory.py.
std::string document(unsigned i) {
  const std::string n = std::to_string(i);
  std::string d = "{\"_collection\":\"docs\",\"name\":\"user-" + n + "\",\"email\":\"user" + n +
                  "@example.com\",\"age\":" + std::to_string(18 + i % 60) + ",\"score\":" +
                  std::to_string(i % 1000) + ".5,\"city\":\"city-" + pad3(i * 7) +
                  "\",\"tags\":[\"t" + std::to_string(i % 10) + "\",\"t" + std::to_string(i % 7) +
                  "\"],\"bio\":\"";
  while (d.size() < 196) d += "lorem ipsum ";
  d.resize(196);
  d += "\"}";
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  malloc_trim(0);
  const long before = rss_kib();
  auto engine = quvelon::Engine::new_empty();
  uint64_t doc_bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; ++i) {
    const std::string d = document(i);
    doc_bytes += d.size();
    engine->put("docs/k" + std::to_string(i), d);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  malloc_trim(0);
  const long loaded = rss_kib();
  engine->trim_memory();
  malloc_trim(0);
  const long trimmed = rss_kib();
  const uint64_t payload = engine->payload_store().end();
  const double per = 1024.0 / n;
  std::printf(
      "nodes=%u doc_bytes_per_node=%.1f stored_bytes_per_node=%.1f rss_per_node=%.1f "
      "rss_per_node_trimmed=%.1f overhead_per_node=%.1f overhead_per_node_trimmed=%.1f "
      "puts_per_sec=%.0f\n",
      n, double(doc_bytes) / n, double(payload) / n, (loaded - before) * per, (trimmed - before) * per,
      (loaded - before) * per - double(payload) / n, (trimmed - before) * per - double(payload) / n,
      n / secs);
  return 0;
}
