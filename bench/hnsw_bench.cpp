// HNSW build and search at the graph level (no SQL, no Python), to tell the
// graph's own cost apart from the query path's and the binding's.
//
//   hnsw_bench [n] [dim] [queries] [threads-path: par|seq]
//
// Clustered unit vectors (100 clusters), Cosine, M 16, ef_construction 200;
// for each search width: recall@10 against an exact scan and microseconds per
// query on one thread, by the wall clock and by the thread's CPU time (on a
// machine that other work also loads, the CPU time is the steadier of the two).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "vector/build.h"
#include "vector/hnsw.h"
#include "vector/kernels.h"

using namespace quvelon;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::vector<float>> clustered(size_t n, size_t dim, std::mt19937& rng,
                                          const std::vector<std::vector<float>>& centres) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    float norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = c[j] + 0.35f * g(rng);
      norm += v[j] * v[j];
    }
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const bool seq = argc > 4 && std::strcmp(argv[4], "seq") == 0;
  std::mt19937 rng(26);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(100, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  const auto data = clustered(n, dim, rng, centres);
  const auto queries = clustered(nq, dim, rng, centres);

  DenseVectors dense;
  for (size_t i = 0; i < n; ++i) dense.add(i, data[i]);
  auto t0 = std::chrono::steady_clock::now();
  const std::clock_t k0 = std::clock();  // the process's CPU time: every build thread
  const HnswGraph graph = hnsw_build_dense(Metric::Cosine, dense, 16, 200,
                                           seq ? BuildPath::Sequential : BuildPath::Auto);
  const double build_cpu = static_cast<double>(std::clock() - k0) / CLOCKS_PER_SEC;
  std::printf("build %zu x %zu: %.2f s (%.2f s cpu), graph %.0f bytes per vector\n", n, dim,
              seconds_since(t0), build_cpu,
              static_cast<double>(graph.memory_bytes()) / static_cast<double>(n));

  std::vector<std::vector<uint64_t>> truth(nq);
  for (size_t q = 0; q < nq; ++q) {
    std::vector<std::pair<float, uint64_t>> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = {distance_f32(Metric::Cosine, queries[q], data[i]), i};
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (size_t i = 0; i < 10; ++i) truth[q].push_back(all[i].second);
  }
  for (const uint64_t ef : {16, 32, 64, 128, 256}) {
    size_t hit = 0;
    t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_seconds();
    for (int rep = 0; rep < 3; ++rep) {
      for (size_t q = 0; q < nq; ++q) {
        const auto found = hnsw_search(graph, queries[q], 10, ef, Metric::Cosine);
        if (rep == 0)
          for (const Candidate& c : found)
            hit += std::count(truth[q].begin(), truth[q].end(), c.node);
      }
    }
    const double us = seconds_since(t0) / static_cast<double>(3 * nq) * 1e6;
    const double cpu_us = (thread_cpu_seconds() - c0) / static_cast<double>(3 * nq) * 1e6;
    std::printf("ef %4llu  recall %.4f  %7.1f us per query (%.1f us cpu)\n",
                static_cast<unsigned long long>(ef),
                static_cast<double>(hit) / static_cast<double>(10 * nq), us, cpu_us);
  }
  return 0;
}
