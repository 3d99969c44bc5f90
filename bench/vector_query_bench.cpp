// The prepared VECTOR_NEAR query against the graph search it runs, on one
// engine and the same vectors: what the query path (parameter, steps, scope
// test, rows) adds to each search, without Python.
//
//   vector_query_bench [n] [dim] [queries] [rounds]      (EF=w: one width only)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "exec/prepared_read.h"
#include "select/select.h"
#include "sql/lexer.h"
#include "vector/hnsw.h"

using namespace quvelon;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
  std::mt19937 rng(26);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, 99);
  std::vector<std::vector<float>> centres(100, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  auto draw = [&] {
    std::vector<float> v(dim);
    const auto& c = centres[pick(rng)];
    float norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = c[j] + 0.35f * g(rng);
      norm += v[j] * v[j];
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  };
  auto engine = Engine::new_empty();
  std::vector<std::string> texts;
  std::vector<std::string_view> kj;
  texts.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    texts.push_back("v/k" + std::to_string(i));
    texts.push_back("{\"_collection\":\"v\",\"_key\":\"k" + std::to_string(i) + "\"}");
  }
  for (const auto& t : texts) kj.push_back(t);
  engine->put_many(kj);
  for (size_t i = 0; i < n; ++i) engine->put_vector(texts[2 * i], "emb", draw());
  std::vector<std::vector<float>> queries(nq);
  for (auto& q : queries) q = draw();
  auto t0 = std::chrono::steady_clock::now();
  engine->execute("CREATE INDEX ON v USING hnsw (emb)", {});
  std::printf("build %.2f s\n", seconds_since(t0));
  const HnswGraph& graph = engine->hnsw_graphs().at("emb");
  PreparedRead stmt(tokenize("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10)"));
  std::vector<uint64_t> efs{10, 64, 512};
  if (const char* one = std::getenv("EF")) efs = {std::strtoull(one, nullptr, 10)};
  for (const uint64_t ef : efs) {
    engine->set_hnsw_ef_search(ef);
    size_t sink = 0;
    // The two roads take turns, a round of every query each, and each keeps its median
    // round, so that load on the machine falls on both alike.
    std::vector<double> raws, fulls;
    for (int rep = 0; rep < reps; ++rep) {
      t0 = std::chrono::steady_clock::now();
      for (const auto& q : queries) sink += hnsw_search(graph, q, 10, ef, Metric::Cosine).size();
      raws.push_back(seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      for (const auto& q : queries) {
        json::Array a;
        for (float x : q) a.emplace_back(static_cast<double>(x));
        std::vector<JsonValue> params;
        params.push_back(JsonValue::array(std::move(a)));
        sink += engine->query_prepared(stmt, std::move(params)).size();
      }
      fulls.push_back(seconds_since(t0));
    }
    std::sort(raws.begin(), raws.end());
    std::sort(fulls.begin(), fulls.end());
    const double per = 1e6 / static_cast<double>(nq);
    std::printf("ef %4llu  search %7.1f us  query %7.1f us  (%zu rows)\n",
                static_cast<unsigned long long>(ef), raws[raws.size() / 2] * per,
                fulls[fulls.size() / 2] * per, sink);
  }
  return 0;
}
