// Lexing throughput of the SQL front end on a set of typical queries.
//
// Build with -DQUVELON_BUILD_BENCH=ON and run `build/<dir>/sql_lex_bench`.
// Prints MB/s over the whole set and the time per query.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sql/lexer.h"

using namespace quvelon;

// Tokenises a fixed set of queries over and over under one timer and derives three rates from the
// total. The texts mix comments, both quote styles, arrows, a parameter, numbers and brackets, so
// the rates are an average over many token kinds. Changing the set changes every figure, so
// results compare only between runs with the same queries.
static const char* kQueries[] = {
    "SELECT * FROM users WHERE age > 30 AND city = 'Paris' ORDER BY name LIMIT 10",
    "SELECT name, count(*) AS n FROM people GROUP BY city HAVING count(*) > 2 ORDER BY n DESC",
    "SELECT p.name, t.name FROM MATCH (p:places)<-[:visited]-(t:tourists) WHERE t.age >= 18",
    "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], 10)",
    "SELECT _key, data->'address'->>'city' AS city FROM customers WHERE _key = $1",
    "SELECT * FROM places WHERE ST_DWithin(geo, POINT(115.26 -8.65), 5000) -- nearby\n",
    "INSERT INTO users (_key, name, age, tags) VALUES ('u42', \"Ada Lovelace\", 36, '[1,2]')",
    "SELECT title, BM25(body, 'graph database engine') AS score FROM articles "
    "ORDER BY score DESC LIMIT 20 /* ranked */",
    "SELECT CASE WHEN age > 18 THEN 'adult' ELSE 'minor' END AS grp FROM users",
    "UPDATE users SET age = 37, city = 'London' WHERE _key = 'u42'",
};

int main() {
  // Copied into std::string before the clock starts, so that building strings from literals is not
  // measured.
  std::vector<std::string> qs(std::begin(kQueries), std::end(kQueries));
  size_t bytes = 0;
  for (auto& q : qs) bytes += q.size();
  const int rounds = 200000;
  // Sums over all rounds. It is the divisor of the time per token, and printing it keeps the
  // tokenize calls from being dropped as unused.
  size_t tokens = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (auto& q : qs) tokens += tokenize(q).size();
  auto t1 = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double mb = static_cast<double>(bytes) * rounds / 1e6;
  // Ten queries times 200000 rounds are 2,000,000 calls, so a run of 2 s reads as 1000 ns per
  // query.
  std::printf("sql lex: %.1f MB/s, %.0f ns/query, %.1f ns/token (%zu tokens)\n", mb / secs,
              secs * 1e9 / (rounds * static_cast<double>(qs.size())),
              secs * 1e9 / static_cast<double>(tokens), tokens);
  return 0;
}
