// Parse and write throughput of the JSON module on a corpus of typical
// documents (node payloads of 200 B to 20 KB: flat records, nested profiles,
// arrays of records with floats, text with escapes and non-ASCII), beside a
// general-purpose DOM library as a peer when it is available.
//
// Build with -DQUVELON_BUILD_BENCH=ON and run `build/<dir>/json_bench`.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/json/raw.h"
#include "util/json/record.h"
#include "util/json/reader.h"
#include "util/json/value.h"
#include "util/json/writer.h"

#ifdef QUVELON_BENCH_PEER
#include <nlohmann/json.hpp>
#endif

using namespace quvelon;

namespace {

// Generates a fixed corpus of JSON texts and measures how many megabytes per second the module
// parses, writes, skips and searches. The seed is constant and the builders draw from one
// generator in turn, so adding or moving a draw changes the documents after it. The builders make
// values, doc_text turns them into text, and mbps times an operation over a whole input. A second
// part reads edge records into typed structs, from text and from a file, against parsing the same
// text as one general value. Results feed one sum that decides the exit status, so the work cannot
// be optimised away.
struct Rng {
  // The state must not be zero: shifts and xors of zero give zero, and the sequence would never
  // leave it.
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // n must be positive, since it is the divisor. The result lies in 0 to n - 1.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // Dropping 11 bits leaves 53, as many as a double holds exactly, and the divisor is 2^53, so the
  // result is at least 0 and always below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// The builders index this table with below(16), so that bound has to change with the number of
// words. The accented entries put multi-byte UTF-8 into the corpus.
const char* kWords[] = {"graph", "database", "Zürich", "node", "edge", "vector", "café", "query",
                        "index", "snapshot", "embedded", "journal", "naïve", "tokyo", "río", "delta"};

std::string text(Rng& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[r.below(16)];
  }
  // About one text in four ends in a tab, quotes and a newline, which JSON must escape, so both
  // the plain and the escaped string paths are exercised.
  if (r.below(4) == 0) s += "\t\"quoted\"\n";
  return s;
}

json::Value person(Rng& r, int id) {
  json::Value v;
  v.set("_key", "u" + std::to_string(id));
  v.set("_collection", "users");
  v.set("name", text(r, 2));
  v.set("age", r.below(90));
  v.set("score", r.unit() * 100);
  v.set("active", r.below(2) == 1);
  v.set("city", kWords[r.below(16)]);
  v.set("_updated_unix", uint64_t{1765800000000} + static_cast<uint64_t>(r.below(1000000)));
  v.set("email", "user" + std::to_string(id) + "@example.org");
  return v;
}

json::Value profile(Rng& r, int id) {
  json::Value v = person(r, id);
  json::Array tags;
  for (int i = 0; i < 8; ++i) tags.emplace_back(kWords[r.below(16)]);
  v.set("tags", std::move(tags));
  json::Value addr;
  addr.set("street", text(r, 3));
  addr.set("zip", std::to_string(10000 + r.below(89999)));
  // Braced initialisers are evaluated left to right, so the first draw gives the value from -90 to
  // 90 and the second the one from -180 to 180.
  addr.set("geo", json::Array{r.unit() * 180 - 90, r.unit() * 360 - 180});
  v.set("address", std::move(addr));
  json::Array emb;
  // Going through float leaves a value with float precision that needs many digits as a double:
  // 0.1 becomes 0.10000000149011612. That makes number parsing and writing work as hard as real
  // embeddings do.
  for (int i = 0; i < 64; ++i) emb.emplace_back(static_cast<double>(static_cast<float>(r.unit() * 2 - 1)));
  v.set("embedding", std::move(emb));
  v.set("bio", text(r, 40));
  return v;
}

json::Value order_book(Rng& r, int id) {
  json::Value v;
  v.set("_key", "o" + std::to_string(id));
  json::Array lines;
  for (int i = 0; i < 170; ++i) {
    json::Value l;
    l.set("sku", "SKU-" + std::to_string(r.next() % 1000000));
    l.set("qty", r.below(50));
    l.set("price", static_cast<double>(r.below(100000)) / 100);
    l.set("note", text(r, 5));
    // About a third of the lines get an integer from -499 to 0, the rest a default Value. Both
    // branches are spelled as json::Value because the conditional needs one common type.
    l.set("discount", r.below(3) == 0 ? json::Value(-static_cast<int64_t>(r.below(500))) : json::Value());
    lines.push_back(std::move(l));
  }
  v.set("lines", std::move(lines));
  return v;
}

// Stored documents come in the caller's key order, not sorted: write members
// in reverse so the reader meets unsorted objects as it would in practice.
void write_unsorted(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    out.push_back('{');
    const auto& o = v.as_object();
    // The test uses i before the decrement, so the unsigned index never wraps and an empty object
    // gives {}. With three members i runs 2, 1, 0, and the comma is skipped only at 2, the first
    // one written.
    for (size_t i = o.size(); i-- > 0;) {
      if (i + 1 != o.size()) out.push_back(',');
      json::write_string(out, o[i].first);
      out.push_back(':');
      write_unsorted(out, o[i].second);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    // Elements keep their order, since it is part of an array's meaning; only objects nested
    // inside are reversed.
    for (const auto& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_unsorted(out, e);
    }
    out.push_back(']');
  } else {
    json::write(out, v);
  }
}

std::string doc_text(const json::Value& v) {
  std::string s;
  write_unsorted(s, v);
  return s;
}

// bytes must be the input size that one call of fn covers. Fifty rounds over 1,000,000 bytes in
// 0.5 s give 100, in units of a million bytes per second.
template <typename F>
double mbps(size_t bytes, F&& fn) {
  // Run for about half a second after a warm-up pass.
  fn();
  int rounds = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  // The body runs before the test, so even an fn slower than half a second is timed once and the
  // division below has a nonzero round count and time.
  do {
    fn();
    ++rounds;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (secs < 0.5);
  return static_cast<double>(bytes) * rounds / secs / 1e6;
}

}  // namespace

int main() {
  Rng r;
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(doc_text(person(r, i)));
  for (int i = 0; i < 60; ++i) docs.push_back(doc_text(profile(r, i)));
  for (int i = 0; i < 6; ++i) docs.push_back(doc_text(order_book(r, i)));
  size_t bytes = 0, lo = SIZE_MAX, hi = 0;
  for (const auto& d : docs) {
    bytes += d.size();
    lo = std::min(lo, d.size());
    hi = std::max(hi, d.size());
  }
  std::printf("corpus: %zu documents, %zu bytes (%zu to %zu bytes each)\n", docs.size(), bytes, lo, hi);

  size_t sink = 0;
  // Setting the variable to anything, even an empty string, takes this branch, which returns
  // without printing any rates.
  if (std::getenv("JSON_BENCH_PARSE_ONLY") != nullptr) {
    // For profiling the reader alone.
    for (int k = 0; k < 2000; ++k)
      for (const auto& d : docs) sink += json::parse(d).size();
    return sink == 42 ? 1 : 0;
  }
  const double parse = mbps(bytes, [&] {
    for (const auto& d : docs) sink += json::parse(d).size();
  });
  // Parsed ahead of the timer, so the write figure holds no parsing cost.
  std::vector<json::Value> values;
  for (const auto& d : docs) values.push_back(json::parse(d));
  std::string out;
  // The rate is counted in bytes of the source corpus, not of the output, which keeps it on the
  // same scale as the parse rate.
  const double write = mbps(bytes, [&] {
    for (const auto& v : values) {
      out.clear();
      json::write(out, v);
      sink += out.size();
    }
  });
  const double skip = mbps(bytes, [&] {
    for (const auto& d : docs) {
      json::Reader rd(d);
      rd.skip_value();
      sink += 1;
    }
  });
  // The order books have no such top-level member, so they add 0 to the sum where the other
  // documents add 1.
  const double raw = mbps(bytes, [&] {
    for (const auto& d : docs) sink += json::find_member(d, "_updated_unix").has_value();
  });
  std::printf("quvelon  parse %7.1f MB/s   write %7.1f MB/s   validate+skip %7.1f MB/s   raw member %7.1f MB/s\n",
              parse, write, skip, raw);
  // Typed records (the snapshot's edge shape) from text and from a file
  // through the 8 KiB window.
  std::string edges = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i) edges += ",";
    // Record 978 goes from users/u978 to places/p1, because 978 % 977 is 1, with weight 78.5.
    edges += R"({"from":"users/u)" + std::to_string(i) + R"(","to":"places/p)" + std::to_string(i % 977) +
             R"(","edge_type":"visited","meta":{"weight":)" + std::to_string(i % 100) + ".5}}";
  }
  edges += "]";
  struct Edge {
    std::string from, to, type;
    json::Value meta;
  };
  // The position of a field here is the index the switch below receives, so the two must be
  // reordered together. Being static, the table can be used in the lambda without a capture.
  static constexpr json::FieldSpec kEdge[] = {
      {"from"}, {"to"}, {"edge_type"}, {"meta", json::FieldMode::Optional}};
  auto read_edges = [](json::Reader& r) {
    std::vector<Edge> out;
    json::read_seq(r, [&](json::Reader& r) {
      // A fresh Edge per record keeps an absent optional meta at its default instead of carrying
      // over the previous one.
      Edge e;
      json::read_record(r, "struct SnapEdge", kEdge, [&](json::Reader& r, size_t i) {
        switch (i) {
          case 0: e.from = r.read_string(); break;
          case 1: e.to = r.read_string(); break;
          case 2: e.type = r.read_string(); break;
          default:
            if (!r.read_null()) e.meta = r.read_value();
        }
      });
      out.push_back(std::move(e));
    });
    return out;
  };
  const double rec_value = mbps(edges.size(), [&] { sink += json::parse(edges).size(); });
  const double rec_text = mbps(edges.size(), [&] { sink += json::read_document(edges, read_edges).size(); });
  // A writable array, because mkstemp replaces the X characters with the name it picked, which
  // unlink needs later.
  char path[] = "/tmp/json_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  // A failed or short write skips the file timing and the whole records line, but an opened file
  // is still closed and removed below.
  if (fd >= 0 && ::write(fd, edges.data(), edges.size()) == static_cast<ssize_t>(edges.size())) {
    // Each round has to rewind first, since the descriptor keeps the offset where the previous
    // round stopped reading.
    const double rec_file = mbps(edges.size(), [&] {
      ::lseek(fd, 0, SEEK_SET);
      sink += json::read_document_fd(fd, read_edges).size();
    });
    std::printf("records  text  %7.1f MB/s   file (8 KiB window) %7.1f MB/s   same text as one value %7.1f MB/s\n",
                rec_text, rec_file, rec_value);
  }
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path);
  }
#ifdef QUVELON_BENCH_PEER
  const double peer_parse = mbps(bytes, [&] {
    for (const auto& d : docs) sink += nlohmann::json::parse(d).size();
  });
  std::vector<nlohmann::json> peer_values;
  for (const auto& d : docs) peer_values.push_back(nlohmann::json::parse(d));
  const double peer_write = mbps(bytes, [&] {
    for (const auto& v : peer_values) sink += v.dump().size();
  });
  std::printf("DOM peer parse %7.1f MB/s   write %7.1f MB/s\n", peer_parse, peer_write);
  // Above 1 means this module is faster than the peer.
  std::printf("ratio    parse %7.2fx       write %7.2fx\n", parse / peer_parse, write / peer_write);
#endif
  return sink == 42 ? 1 : 0;
}
