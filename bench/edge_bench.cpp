// Edge store throughput at the engine level: link, link_meta, and the
// edges_from listing, which the Python binding wraps one to one.
//
// Usage: edge_bench [nodes] [edges per node]
// Prints nanoseconds per operation; compare runs, not machines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"

using namespace quvelon;
using Clock = std::chrono::steady_clock;

// Builds an in-memory engine of small nodes, then times link, link_meta, edges_from and out_edges
// on it in turn. The order matters, because the two listing loops read back the edges that the
// first two loops wrote. Targets come from fixed arithmetic on the node index, so runs with the
// same arguments build the same graph.
static double ns_per(Clock::time_point t0, size_t n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

int main(int argc, char** argv) {
  const size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t per = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
  auto db = Engine::new_empty();
  std::vector<std::string> slugs;
  slugs.reserve(nodes);
  for (size_t i = 0; i < nodes; ++i) {
    slugs.push_back("n/" + std::to_string(i));
    db->put(slugs.back(), R"({"_collection":"n","v":)" + std::to_string(i) + "}");
  }

  auto t0 = Clock::now();
  // A node gets per - 1 "knows" edges here and one "rated" edge in the next loop, so the default
  // of 3 means two plus one. With the defaults, node 2 links to n/15 and n/16.
  for (size_t i = 0; i < nodes; ++i)
    for (size_t j = 1; j < per; ++j) db->link(slugs[i], slugs[(i * 7 + j) % nodes], "knows");
  std::printf("link        %8.1f ns/edge\n", ns_per(t0, nodes * (per - 1)));

  t0 = Clock::now();
  for (size_t i = 0; i < nodes; ++i)
    db->link_meta(slugs[i], slugs[(i * 13 + 1) % nodes], "rated", R"({"w":1.5,"tag":"x"})");
  std::printf("link_meta   %8.1f ns/edge\n", ns_per(t0, nodes));

  size_t rows = 0;
  const size_t rounds = std::getenv("EDGE_BENCH_ROUNDS") ? std::strtoull(std::getenv("EDGE_BENCH_ROUNDS"), nullptr, 10) : 1;
  t0 = Clock::now();
  // The stride of 31 avoids walking the nodes in insertion order. It shares no factor with 100000,
  // so by default a round still visits each node once.
  for (size_t r = 0; r < rounds; ++r)
    for (size_t i = 0; i < nodes; ++i) rows += db->edges_from(slugs[(i * 31) % nodes]).size();
  std::printf("edges_from  %8.1f ns/call (%.1f rows/call)\n", ns_per(t0, nodes * rounds),
              static_cast<double>(rows) / static_cast<double>(nodes * rounds));

  t0 = Clock::now();
  rows = 0;
  // The id_of lookup is inside the timed loop and so part of the figure. The exit status depends
  // on the rows of this loop alone.
  for (size_t i = 0; i < nodes; ++i) rows += db->out_edges(db->id_of(slugs[(i * 31) % nodes])).size();
  std::printf("out_edges   %8.1f ns/call\n", ns_per(t0, nodes));
  std::printf("edges       %8llu, adjacency estimate %llu bytes\n",
              static_cast<unsigned long long>(db->edge_count()),
              static_cast<unsigned long long>(db->edge_store().adjacency_memory_estimate()));
  return rows == 0;
}
