// Opening a database directory whose files are arbitrary: the input is a
// packed directory (fuzz_support.h; the corpus holds real small directories
// made by make_corpus.py), written to a scratch directory and opened read-only,
// paged and read-write, each on a fresh copy. Every file an open reads
// (snapshot, manifest, topology files, payloads and their field table, field
// index files, the GIN, BM25 and search indexes, the spatial grid, the log)
// is then used by queries that go through it. An open or a query may refuse
// with an error; it may not crash, leak or read out of bounds.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/files/open.h"
#include "fuzz_support.h"
#include "select/select.h"
#include "util/json/value.h"

using namespace quvelon;

namespace {

const char* const kQueries[] = {
    "SELECT COUNT(*) AS n FROM notes",
    "SELECT _key, body FROM notes ORDER BY _key",
    "SELECT _key FROM notes WHERE year > 1900 ORDER BY year",
    "SELECT _key FROM notes WHERE year = 1815",
    "SELECT _key FROM notes WHERE body LIKE '%o%'",
    "SELECT _key FROM notes WHERE SEARCH('quik', typo => 1)",
    "SELECT _key, BM25(body, 'lazy') AS s FROM notes WHERE BM25(body, 'lazy') > 0",
    "SELECT _key FROM notes WHERE VECTOR_NEAR(emb, $1, 2)",
    "SELECT _key FROM cities WHERE ST_DWITHIN(geometry, POINT(10.75 59.91), 500000)",
    "SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:notes)-[:cites*1..3]->(y:notes)",
};

void exercise(Engine& engine) {
  for (const char* sql : kQueries) {
    try {
      std::vector<json::Value> params;
      params.push_back(json::parse("[1.0,0.0,0.0]"));
      (void)engine.query(sql, std::move(params));
    } catch (const std::exception&) {
    }
  }
  try {
    for (const uint64_t id : engine.all_node_ids()) {
      const std::optional<NodeData> node = engine.node_by_id(id);
      if (!node) continue;
      (void)engine.get(node->slug);
      (void)engine.edges_from(node->slug);
      (void)engine.edges_to(node->slug);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view packed = fuzz::as_text(data, size);
  auto dir = fuzz::scratch().path() / "db";
  for (const EngineOptions& options :
       {EngineOptions::read_only_open(), EngineOptions::paged_open(), EngineOptions::read_write()}) {
    fuzz::unpack_into(dir, packed);
    try {
      EngineOptions o = options;
      o.auto_compact = 0;  // the open itself, not a compaction of what it read
      auto engine = open_existing(dir, o);
      exercise(*engine);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
