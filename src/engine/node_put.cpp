// Node put: the central write.
//
// Order of a put, chosen so that a refused or aborted write leaves nothing half
// stored and the log replays to exactly what was acknowledged:
//   1. parse the caller's text (a syntax error changes and logs nothing)
//   2. refuse a non-object and a hash collision
//   3. plan the stamped text (raw edits of the caller's text)
//   4. refuse a payload too long for its place
//   5. append the payload, the stamped text written straight into the store
//      where it can lend the room (unreferenced bytes until the record points
//      there; a failed write poisons the engine and nothing is logged)
//   6. log the stamped text (engines with a log only)
//                                              -- nothing in memory changed yet
//   7. record, collection lists, indexes (keyed by the stamped document)
//   8. after-write step (`put` only)
#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/stamp.h"
#include "util/chars.h"
#include "util/interrupt.h"
#include "util/json/plain.h"
#include "util/json/reader.h"
#include "util/json/value.h"
#include "util/json/writer.h"
#include "util/pool_hand_over.h"
#include "util/prefetch.h"
#include "util/seahash.h"
#include "util/worker_pool.h"

#include "oneapi/tbb/task_arena.h"
#include "oneapi/tbb/task_group.h"

namespace quvelon {

namespace {

constexpr std::string_view kUpdated = "_updated_unix";
constexpr std::string_view kCreated = "_created_unix";
constexpr std::string_view kId = "_id";
constexpr std::string_view kKey = "_key";

int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Buffers a put reuses, so that a bulk load allocates no stamp values and no
// stamped text per node. Nothing between filling the edits and splicing them
// stores another node; the text is moved out while in use, so a put nested in
// another's upkeep would only find it empty. One thread-local object, so that
// a put looks its address up once, not at every use.
struct PutBuffers {
  StampEdit edits[4];
  std::string text;
  // A batch stamps every node with the same time: the last time's text.
  int64_t last_time = 0;
  std::string last_time_text = "0";
};

// Out of line: inlined, the compiler computes the thread-local address again
// at every use.
[[gnu::noinline]] PutBuffers& put_buffers() {
  thread_local PutBuffers buffers;
  return buffers;
}

// A buffer grown by one huge document is not kept.
constexpr size_t kMaxKeptText = size_t{64} << 10;

void set_decimal(PutBuffers& b, StampEdit& e, std::string_view key, int64_t v) {
  if (v != b.last_time) {
    b.last_time_text.clear();
    json::write_i64(b.last_time_text, v);
    b.last_time = v;
  }
  e.key = key;
  e.value.assign(b.last_time_text);
}

void set_quoted(StampEdit& e, std::string_view key, std::string_view s) {
  e.key = key;
  e.value.clear();
  // Plain bytes are written as they are: the usual slug needs no escape pass.
  if (json::skip_plain(s.data(), s.data() + s.size()) == s.data() + s.size()) {
    e.value.reserve(s.size() + 2);
    e.value.push_back('"');
    e.value.append(s);
    e.value.push_back('"');
    return;
  }
  json::write_string(e.value, s);
}

// Hands a put's stamped text back once it is logged and stored.
void recycle_text(std::string& text) {
  if (text.capacity() <= kMaxKeptText) put_buffers().text = std::move(text);
}

// How far ahead put_many asks for what a put will read: the pair's texts
// (cold in the caller's memory) and then the node table bucket of its key
// (hashing the key reads the key's bytes).
constexpr size_t kTextsAhead = 16;
constexpr size_t kBucketAhead = 8;
constexpr size_t kMaxPrefetchBytes = 512;

void prefetch_text(std::string_view text) {
  const size_t n = std::min(text.size(), kMaxPrefetchBytes);
  for (size_t off = 0; off < n; off += 64) prefetch_line(text.data() + off);
}

// put_many checks the texts of this many pairs at a time on the worker pool,
// in pieces of kScanPiece, while it stores the block before.
constexpr size_t kScanBlock = 16384;
constexpr size_t kScanPiece = 128;
// The states of a piece of a block.
constexpr uint8_t kPieceFree = 0, kPieceTaken = 1, kPieceDone = 2;

// The release on the way out of a call that failed with Panic before it
// released.
void abandon_writes(Engine& e) noexcept {
  try {
    e.release_writes();
  } catch (const Panic&) {
    // the call's own Panic is the one reported
  }
}

std::string_view collection_of(const json::Value& doc) {
  const json::Value* c = doc.find("_collection");
  return c && c->is_string() ? std::string_view(c->as_string()) : std::string_view();
}

}  // namespace

// What the stamping needs to know of the caller's document: whether it is an
// object and which of the stamped keys it already has (keys compared decoded).
struct Engine::PutKeys {
  bool is_object = false;
  bool has_created = false;
  bool has_id = false;
  bool has_key = false;
  // Filled by `scan` only: what the stamper would find by walking the text
  // (the last `_updated_unix`, its key compared decoded; the other stamps are
  // written only when their key is absent).
  bool walked = false;
  StampSpan updated;
  size_t close = 0;
  bool has_members = false;

  static PutKeys of(const json::Value& doc) {
    PutKeys k;
    k.is_object = doc.is_object();
    if (k.is_object) {
      k.has_created = doc.contains(kCreated);
      k.has_id = doc.contains(kId);
      k.has_key = doc.contains(kKey);
    }
    return k;
  }

  // The one check of a put's text, which every road that stores a text
  // (put, put_many, the log's replay) takes. Where no document index reads
  // the document (`need_doc` false), two passes that build no document come
  // first: a quick one for the flat object of plain bytes, then the reader's
  // token pass; an accepted text answers its keys `walked`, with
  // `collection` set to its last `_collection` string (else empty). A text
  // neither pass accepts, or any text when `need_doc`, is parsed into
  // `*doc`, which raises the reader's exact error; the keys then come from
  // the document. Without `doc` the check only runs the passes: it never
  // throws, and answers nothing where the parse must decide.
  static std::optional<PutKeys> check(std::string_view text, bool need_doc,
                                      std::string& collection, std::optional<json::Value>* doc);

 private:
  static std::optional<PutKeys> scan(std::string_view text, std::string& collection);
  static std::optional<PutKeys> scan_plain(std::string_view text, std::string& collection);
};

namespace {

// One past a plain string whose opening quote is at *p, or null when it
// holds anything but plain bytes or does not end.
inline const char* plain_string_end(const char* p, const char* end) {
  const char* q = json::skip_plain(p + 1, end);
  if (q == end || *q != '"') return nullptr;
  return q + 1;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One past a number at *p of the form -?(0|[1-9][0-9]*)(.[0-9]+)?, or null
// for anything else. Without an exponent and with at most kMaxDigits digits
// the reader's range checks cannot refuse it.
inline const char* plain_number_end(const char* p, const char* end) {
  constexpr ptrdiff_t kMaxDigits = 300;
  const char* const begin = p;
  if (p != end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p - begin > kMaxDigits + 2) return nullptr;
  return p;
}

// Takes a replaced node's previous document, stored at `prev` in `collection`
// (empty: the node is new), out of that collection's field indexes.
void remove_from_field_indexes(Engine& e, uint64_t id, std::string_view collection,
                               PayloadLocation prev) {
  if (collection.empty()) return;
  const uint64_t cid = seahash(collection);
  if (!e.has_field_indexes(cid)) return;
  const json::Value old = e.decode_payload(prev.offset, prev.length).value_or(json::Value());
  e.upkeep_field_indexes_remove(id, cid, old);
}

}  // namespace

// The quick form of `scan` for the common document: one flat object whose
// keys and string values are plain printable ASCII and whose numbers have no
// exponent. It accepts only texts that the reader accepts and reads them as
// `scan` does; anything else (escapes, other bytes, exponents, containers,
// any syntax error) gives nothing and the caller takes the full pass, which
// then decides, with the reader's own messages.
std::optional<Engine::PutKeys> Engine::PutKeys::scan_plain(std::string_view t,
                                                           std::string& collection) {
  const char* const begin = t.data();
  const char* const end = begin + t.size();
  const char* p = skip_ws(begin, end);
  if (p == end || *p != '{') return std::nullopt;
  PutKeys k;
  k.is_object = true;
  std::string_view last_collection;
  bool collection_is_text = false;
  p = skip_ws(p + 1, end);
  if (p != end && *p != '}') {
    for (;;) {
      if (p == end || *p != '"') return std::nullopt;
      const char* const key_end = plain_string_end(p, end);
      if (key_end == nullptr) return std::nullopt;
      const std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
      p = skip_ws(key_end, end);
      if (p == end || *p != ':') return std::nullopt;
      p = skip_ws(p + 1, end);
      if (p == end) return std::nullopt;
      const char* const value_begin = p;
      const char* value_end;
      const char c = *p;
      if (c == '"') {
        value_end = plain_string_end(p, end);
      } else if (c == '-' || is_digit(c)) {
        value_end = plain_number_end(p, end);
      } else if (end - p >= 4 && (std::memcmp(p, "true", 4) == 0 || std::memcmp(p, "null", 4) == 0)) {
        value_end = p + 4;
      } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        value_end = p + 5;
      } else {
        return std::nullopt;
      }
      if (value_end == nullptr) return std::nullopt;
      k.has_members = true;
      // Every key the stamping looks for begins with an underscore.
      if (!key.empty() && key[0] == '_') {
        if (key == "_collection") {
          collection_is_text = c == '"';
          last_collection = collection_is_text
                                ? std::string_view(p + 1, static_cast<size_t>(value_end - p - 2))
                                : std::string_view();
        } else if (key == kUpdated) {
          k.updated = StampSpan{static_cast<size_t>(value_begin - begin),
                                static_cast<size_t>(value_end - begin), true};
        } else if (key == kCreated) {
          k.has_created = true;
        } else if (key == kId) {
          k.has_id = true;
        } else if (key == kKey) {
          k.has_key = true;
        }
      }
      // A value must end at a separator: "1x", "truex" and the like are
      // the reader's to refuse.
      p = skip_ws(value_end, end);
      if (p == end) return std::nullopt;
      if (*p == '}') break;
      if (*p != ',') return std::nullopt;
      p = skip_ws(p + 1, end);
    }
  }
  if (p == end) return std::nullopt;
  k.close = static_cast<size_t>(p - begin);
  if (skip_ws(p + 1, end) != end) return std::nullopt;
  k.walked = true;
  if (collection_is_text) collection.assign(last_collection);
  else collection.clear();
  return k;
}

// One checking pass over a put's text that builds no document, for documents
// whose top-level members hold no object (anything derived from a document's
// content, such as a geometry summary, lives in a member object): the reader's
// own token calls accept exactly what `json::parse` accepts (the same depth
// count, number ranges and string checks; nested containers go through
// `read_value`). Nothing when the text is not an object or does not parse:
// the caller then parses it the ordinary way, which raises the reader's exact
// error or refuses the non-object, so errors and their order stay as they are.
// `collection` receives the last `_collection` member's decoded text when it
// is a string (the member a parsed document keeps), else stays empty.
std::optional<Engine::PutKeys> Engine::PutKeys::scan(std::string_view text,
                                                     std::string& collection) {
  try {
    json::Reader r(text);
    if (r.peek() != '{') return std::nullopt;
    PutKeys k;
    k.is_object = true;
    const auto at = [&] { return text.size() - r.rest().size(); };
    r.begin_object();
    std::string_view key;
    for (bool first = true; r.next_key(first, &key); first = false) {
      k.has_members = true;
      const bool is_collection = key == "_collection";
      // Decoded, as a read compares it: the last `_updated_unix` however it
      // is spelled is the member a read returns, so it is the one stamped.
      const bool is_updated = key == kUpdated;
      if (key == kCreated) k.has_created = true;
      else if (key == kId) k.has_id = true;
      else if (key == kKey) k.has_key = true;
      r.colon();
      const int c = r.peek();
      const size_t value_begin = at();
      if (c == '"') {
        const std::string_view value = r.read_str();
        if (is_collection) collection.assign(value);
      } else {
        if (c == '-' || (c >= '0' && c <= '9')) {
          r.read_number();
        } else if (c == '{') {
          // A member object may be a geometry, which the write path summarises
          // from the document (spatial_meta_of): that needs the parsed document.
          return std::nullopt;
        } else {
          r.read_value();  // literals, containers, and the reader's errors
        }
        if (is_collection) collection.clear();
      }
      if (is_updated) k.updated = StampSpan{value_begin, at(), true};
    }
    // `next_key` consumed the outermost '}'.
    k.close = at() - 1;
    r.finish();
    k.walked = true;
    return k;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::optional<Engine::PutKeys> Engine::PutKeys::check(std::string_view text, bool need_doc,
                                                      std::string& collection,
                                                      std::optional<json::Value>* doc) {
  collection.clear();
  if (!need_doc) {
    std::optional<PutKeys> keys = scan_plain(text, collection);
    if (!keys) keys = scan(text, collection);
    if (keys || doc == nullptr) return keys;
  } else if (doc == nullptr) {
    return std::nullopt;
  }
  collection.clear();
  doc->emplace(json::parse(text));
  return of(**doc);
}

struct Engine::PreparedPut {
  uint64_t id = 0;
  std::string_view slug;
  NodeSlot* slot = nullptr;  // the node's overlay record before the put
  std::string text;  // what is logged and stored, unless `kept` or `splice`
  // A put that keeps the caller's text (StampMode::Keep) stores it as it is,
  // without a copy; the caller's text outlives the put.
  std::optional<std::string_view> kept;
  // A put whose text was walked writes the stamped text straight into the
  // payload store (`text` stays empty); `kept` then views it there, once
  // stored, until the next append.
  std::optional<StampSplice> splice;
  std::string_view payload() const {
    assert(!splice || kept);
    return kept ? *kept : std::string_view(text);
  }
  size_t payload_size() const { return splice ? splice->size() : payload().size(); }
  bool had_previous = false;
  // The engine's own text of the name (its collection table or the paged
  // view), not a copy: nothing interns a collection before apply_put reads it.
  std::string_view prev_collection;
  PayloadLocation prev_location;
  // The stamps written into `text`, as values for the stored document.
  std::vector<std::pair<std::string_view, json::Value>> stamps;
  // The `_id` stamp wrote the slug, and the node's id is the slug's.
  bool id_is_slug = false;
};

void Engine::log_put(std::string_view slug, std::string_view stamped) {
  if (wal_) wal_->append_put(slug, stamped);
}

void Engine::log_remove(std::string_view slug) {
  if (wal_) wal_->append_remove(slug);
}

void Engine::note_put_changes(std::string_view slug) {
  if (listeners_.empty()) return;
  note_changed_name(change_set_.slugs, slug);
  const size_t slash = slug.find('/');
  if (slash != std::string_view::npos) note_changed_name(change_set_.collections, slug.substr(0, slash));
}

uint64_t Engine::put(std::string_view slug, std::string_view json_text, uint64_t id) {
  refuse_if_read_only();
  // Nothing reads the document unless an index does: the check then builds
  // none where its passes accept the text.
  std::string collection;
  std::optional<json::Value> doc;
  const PutKeys keys = *PutKeys::check(json_text, document_indexes_present(), collection, &doc);
  json::Value* parsed = doc ? &*doc : nullptr;  // handed over: stamped in place
  return run_put(PutInput{slug, id, json_text, keys, collection, parsed, parsed}, PutRoad::live());
}

uint64_t Engine::run_put(const PutInput& in, const PutRoad& road) {
  PreparedPut p = prepare_put(in.slug, in.id, in.text, in.keys, road.mode);
  const PayloadLocation where = road.stored ? *road.stored : store_prepared(p);
  if (road.log) log_put(in.slug, p.payload());
  apply_put(p, where, in);
  if (p.splice) {
    // The scratch of a payload stored through a copy.
    std::string& scratch = put_buffers().text;
    if (scratch.capacity() > kMaxKeptText) std::string().swap(scratch);
  } else if (!p.kept) {
    recycle_text(p.text);
  }
  if (road.after_write) after_write();
  return p.id;
}

PayloadLocation Engine::store_prepared(PreparedPut& p) {
  if (!p.splice) return store_payload(p.payload());
  check_writable();
  const StampSplice& splice = *p.splice;
  std::string& scratch = put_buffers().text;
  const char* written = nullptr;
  PayloadLocation where;
  try {
    where = payload_store_.append_with(splice.size(), scratch, [&](char* at) noexcept {
      splice.write(at);
      written = at;
    });
  } catch (const Panic&) {
    poison();
    throw;
  }
  // The text as stored stays where it was written until the next append:
  // the log reads it there.
  p.kept = std::string_view(written, splice.size());
  return where;
}

uint64_t Engine::put_many(std::span<const std::string_view> key_json) {
  const size_t count = key_json.size() / 2;
  // A put_many is a bulk scope of its own, nested in any open one, with its
  // index upkeep deferred to its end and one stamp time for all its puts.
  // Ends before the after-write step (see BatchCall).
  std::optional<BatchCall> call(std::in_place, *this);
  const bool set_time = !batch_time_.has_value();
  begin_bulk();
  DeferredIndexUpkeep upkeep(*this);
  if (set_time) batch_time_ = wall_clock_ms();
  expect_new_nodes(count);
  auto key = [&](size_t i) { return key_json[2 * i]; };
  auto text = [&](size_t i) { return key_json[2 * i + 1]; };
  auto store_pairs_one_by_one = [&] {
    // Each key is hashed once, kBucketAhead pairs early: the id both
    // prefetches the bucket and goes to the put.
    uint64_t ids[kBucketAhead];
    for (size_t i = 0; i < std::min(count, kBucketAhead); ++i) {
      ids[i] = id_of(key(i));
      prefetch_node_insert(ids[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      if (i + kTextsAhead < count) {
        prefetch_text(key(i + kTextsAhead));
        prefetch_text(text(i + kTextsAhead));
      }
      // A stop between pairs ends the loop as a refused pair does.
      if (i % kScanBlock == 0) interrupt_point();
      const uint64_t id = ids[i % kBucketAhead];
      if (i + kBucketAhead < count) {
        const uint64_t ahead = id_of(key(i + kBucketAhead));
        prefetch_node_insert(ahead);
        ids[i % kBucketAhead] = ahead;
      }
      put(key(i), text(i), id);
    }
  };
  // With no document index, a put checks its text in one pass and builds no
  // document. Those passes (and the hashing of the keys) read only the
  // pairs, so workers of the pool run them a block of pairs ahead of the
  // puts, which run in order on this thread, each as `put` would run it. A
  // text the pass hands back goes to `put` itself, which raises the reader's
  // error in its turn: the first refusal is the one it always was.
  //
  // This thread never waits for a worker: a piece of a block that no worker
  // has taken it takes and checks itself, and one that a worker is still
  // checking it checks again on the side. Only a block's buffer, before it is
  // filled again kRing blocks later, and the call's end wait for workers.
  struct Scanned {
    uint64_t id = 0;
    std::optional<PutKeys> keys;
    std::string collection;
  };
  struct ScanBlock {
    size_t base = 0;
    size_t n = 0;
    std::vector<Scanned> items;
    std::unique_ptr<std::atomic<uint8_t>[]> state;  // per piece
    std::atomic<size_t> cursor{0};
    tbb::task_group workers;
    PoolHandOver hand_over;
  };
  auto scan_one = [&](size_t i, Scanned& s) {
    s.id = id_of(key(i));
    s.keys = PutKeys::check(text(i), false, s.collection, nullptr);
  };
  auto scan_piece = [&](ScanBlock& b, size_t piece, Scanned* out) {
    const size_t end = std::min(b.n, (piece + 1) * kScanPiece);
    for (size_t k = piece * kScanPiece; k < end; ++k) scan_one(b.base + k, out[k - piece * kScanPiece]);
  };
  auto store_pairs_scanned_ahead = [&](unsigned threads) {
    constexpr size_t kRing = 4;
    const size_t helpers = std::min<size_t>(threads - 1, 3);
    // Faulting in a payload chunk takes about as long as filling it here:
    // two workers keep ahead of this thread where the pool has them.
    // They run in an arena of their own: waiting for the checks of a block,
    // this thread may run other tasks of the checks' arena, and a fault
    // task would keep it for the whole reserve.
    const bool prefault = payload_store_.kind() == PayloadStore::Kind::Memory;
    const size_t faulters = prefault ? std::clamp<size_t>(threads - 1 - helpers, 1, 2) : 0;
    tbb::task_arena arena(static_cast<int>(helpers + 1));
    tbb::task_arena fault_arena(static_cast<int>(std::max<size_t>(faulters, 1)), 0);
    ScanBlock ring[kRing];
    for (ScanBlock& b : ring) {
      b.items.resize(kScanBlock);
      b.state = std::make_unique<std::atomic<uint8_t>[]>(kScanBlock / kScanPiece);
    }
    auto launch = [&](size_t base) {
      ScanBlock& b = ring[base / kScanBlock % kRing];
      arena.execute([&] { b.workers.wait(); });
      b.hand_over.joined();
      b.base = base;
      b.n = std::min(kScanBlock, count - base);
      const size_t pieces = (b.n + kScanPiece - 1) / kScanPiece;
      for (size_t p = 0; p < pieces; ++p) b.state[p].store(kPieceFree, std::memory_order_relaxed);
      b.cursor.store(0, std::memory_order_relaxed);
      b.hand_over.handing();
      arena.execute([&] {
        for (size_t h = 0; h < helpers; ++h) {
          b.workers.run(b.hand_over.task([&b, pieces, &scan_piece] {
            for (;;) {
              const size_t p = b.cursor.fetch_add(1, std::memory_order_relaxed);
              if (p >= pieces) return;
              uint8_t expected = kPieceFree;
              if (!b.state[p].compare_exchange_strong(expected, kPieceTaken, std::memory_order_acquire))
                continue;
              try {
                scan_piece(b, p, b.items.data() + p * kScanPiece);
              } catch (...) {
                return;  // the piece stays taken: the storing thread checks it itself
              }
              b.state[p].store(kPieceDone, std::memory_order_release);
            }
          }));
        }
      });
    };
    std::vector<Scanned> aside(kScanPiece);
    auto store_block = [&](ScanBlock& b) {
      for (size_t first = 0; first < b.n; first += kScanPiece) {
        const size_t piece = first / kScanPiece;
        const size_t m = std::min(kScanPiece, b.n - first);
        uint8_t st = b.state[piece].load(std::memory_order_acquire);
        if (st == kPieceFree &&
            b.state[piece].compare_exchange_strong(st, kPieceTaken, std::memory_order_acquire)) {
          scan_piece(b, piece, b.items.data() + first);
          st = kPieceDone;
        }
        Scanned* items = b.items.data() + first;
        if (st != kPieceDone) {
          scan_piece(b, piece, aside.data());
          items = aside.data();
        }
        for (size_t k = 0; k < std::min(m, kBucketAhead); ++k) prefetch_node_insert(items[k].id);
        for (size_t k = 0; k < m; ++k) {
          const size_t i = b.base + first + k;
          if (k + kTextsAhead < m) {
            // Written on other cores: asked for early, like the text.
            prefetch_line(&items[k + kTextsAhead]);
            prefetch_line(reinterpret_cast<const char*>(&items[k + kTextsAhead]) + 64);
            prefetch_text(text(i + kTextsAhead));
          }
          if (k + kBucketAhead < m) prefetch_node_insert(items[k + kBucketAhead].id);
          Scanned& s = items[k];
          if (!s.keys || document_indexes_present()) {
            put(key(i), text(i), s.id);
            continue;
          }
          refuse_if_read_only();
          run_put(PutInput{key(i), s.id, text(i), *s.keys, s.collection, nullptr, nullptr},
                  PutRoad::live());
        }
      }
    };
    // The payload chunks the batch fills at least (each text stamped) are
    // faulted in on a worker while this thread stores.
    tbb::task_group faults;
    const PoolHandOver fault_hand_over;
    auto wait_all = [&] {
      for (ScanBlock& b : ring) {
        arena.execute([&] { b.workers.wait(); });
        b.hand_over.joined();
      }
      // Chunks not yet faulted in are not needed now.
      payload_store_.stop_prefault();
      fault_arena.execute([&] { faults.wait(); });
      fault_hand_over.joined();
      payload_store_.end_ahead();
    };
    try {
      if (prefault) {
        // What the stamps add to a document that has none of them: two times,
        // the slug and its key part (chunks no put reaches are given back).
        constexpr uint64_t kStampBytes = 2 * sizeof(R"(,"_updated_unix":1000000000000)") + 16;
        uint64_t bytes = 0;
        for (size_t i = 0; i < count; ++i) bytes += text(i).size() + 2 * key(i).size() + kStampBytes;
        payload_store_.reserve_ahead(bytes);
        fault_hand_over.handing();
        fault_arena.execute([&] {
          for (size_t f = 0; f < faulters; ++f) {
            faults.run(fault_hand_over.task([this] {
              while (payload_store_.prefault_ahead()) {
              }
            }));
          }
        });
      }
      launch(0);
      for (size_t base = 0; base < count; base += kScanBlock) {
        // A stop between blocks ends the loop as a refused pair does.
        interrupt_point();
        if (base + kScanBlock < count) launch(base + kScanBlock);
        store_block(ring[base / kScanBlock % kRing]);
      }
    } catch (...) {
      // The workers read the pairs and write the ring.
      wait_all();
      throw;
    }
    wait_all();
  };
  auto store_pairs = [&] {
    const unsigned threads = pool_threads(scan_parallelism().threads);
    if (threads > 1 && count >= std::max<size_t>(scan_parallelism().min_ids, 2) &&
        !document_indexes_present()) {
      store_pairs_scanned_ahead(threads);
    } else {
      store_pairs_one_by_one();
    }
  };
  hold_writes();
  bool released = false;
  std::exception_ptr failure;
  try {
    try {
      store_pairs();
    } catch (const Panic&) {
      throw;
    } catch (...) {
      failure = std::current_exception();  // the pairs before it stay stored
    }
    released = true;
    release_writes();
  } catch (const Panic&) {
    // The log's state is unknown: end the call at once.
    if (!released) abandon_writes(*this);
    expect_new_nodes(0);
    if (set_time) batch_time_.reset();
    leave_bulk();
    upkeep.abandon();
    throw;
  }
  expect_new_nodes(0);
  if (set_time) batch_time_.reset();
  close_bulk();
  upkeep.finish();
  call.reset();
  after_write();
  if (failure) std::rethrow_exception(failure);
  return count;
}

uint64_t Engine::put_node(std::string_view slug, std::string_view json_text, const json::Value& doc,
                          StampMode mode, std::optional<PayloadLocation> stored) {
  // An index may read `doc`: its collection is the document's own.
  return run_put(PutInput{slug, id_of(slug), json_text, PutKeys::of(doc), {}, &doc, nullptr},
                 PutRoad{mode, false, false, stored});
}

uint64_t Engine::put_logged(std::string_view slug, std::string_view json_text) {
  std::string collection;
  std::optional<json::Value> doc;
  const PutKeys keys = *PutKeys::check(json_text, document_indexes_present(), collection, &doc);
  json::Value* parsed = doc ? &*doc : nullptr;
  return run_put(PutInput{slug, id_of(slug), json_text, keys, collection, parsed, parsed},
                 PutRoad::replayed());
}

std::optional<std::string> Engine::scan_logged(std::string_view json_text) {
  std::string collection;
  if (!PutKeys::check(json_text, false, collection, nullptr)) return std::nullopt;
  return collection;
}

uint64_t Engine::put_logged_scanned(std::string_view slug, std::string_view json_text, uint64_t id,
                                    std::string_view collection) {
  if (document_indexes_present()) return put_logged(slug, json_text);
  // A logged text keeps its stamps: of what the check found, only that it is
  // an object matters.
  PutKeys keys;
  keys.is_object = true;
  return run_put(PutInput{slug, id, json_text, keys, collection, nullptr, nullptr},
                 PutRoad::replayed());
}

Engine::PreparedPut Engine::prepare_put(std::string_view slug, uint64_t id, std::string_view text,
                                        const PutKeys& keys, StampMode mode) {
  note_put_changes(slug);
  PreparedPut p;
  p.id = id;
  p.slug = slug;

  if (!keys.is_object) throw IoError(IoErrorKind::InvalidData, "payload must be a JSON object");

  // One lookup serves the whole put: the slot stays put until the record is
  // written (nothing in between writes the node map).
  p.slot = node_map_.find(p.id);
  // Without a paged view the map's answer is the whole answer.
  const auto existing = p.slot ? std::optional<NodeData>(view_of(*p.slot))
                        : paged_topology_ ? node_by_id(p.id)
                                         : std::nullopt;
  if (existing && existing->slug != slug) {
    throw IoError(IoErrorKind::AlreadyExists,
                  "hash collision: '" + std::string(slug) + "' and existing '" +
                      std::string(existing->slug) + "' both hash to " + std::to_string(p.id) +
                      "; refusing to overwrite (rename one key)");
  }
  if (existing) {
    p.had_previous = true;
    p.prev_collection = existing->collection;
    p.prev_location = existing->location();
  }

  if (mode == StampMode::Keep) {
    p.kept = text;
  } else {
    const int64_t now = batch_time_ ? *batch_time_ : wall_clock_ms();
    const bool want_doc = document_indexes_present();
    PutBuffers& buffers = put_buffers();
    StampEdit* edits = buffers.edits;
    size_t n_edits = 0;
    set_decimal(buffers, edits[n_edits++], kUpdated, now);
    if (want_doc) p.stamps.emplace_back(kUpdated, json::Value(static_cast<long long>(now)));
    if (!keys.has_created) {
      int64_t created = now;
      if (p.had_previous) {
        std::string scratch;
        const auto prev = node_json_view(p.prev_location.offset, p.prev_location.length, scratch);
        if (prev) {
          if (const auto v = find_top_level_value(*prev, kCreated))
            if (const auto kept = parse_i64_literal(*v)) created = *kept;
        }
      }
      set_decimal(buffers, edits[n_edits++], kCreated, created);
      if (want_doc) p.stamps.emplace_back(kCreated, json::Value(static_cast<long long>(created)));
    }
    if (!keys.has_id) {
      set_quoted(edits[n_edits++], kId, slug);
      if (want_doc) p.stamps.emplace_back(kId, json::Value(slug));
      // Every stamping caller passes id_of(slug) as the id.
      assert(p.id == id_of(slug));
      p.id_is_slug = true;
    }
    if (!keys.has_key) {
      const size_t slash = slug.find('/');
      const std::string_view key = slash == std::string_view::npos ? slug : slug.substr(slash + 1);
      set_quoted(edits[n_edits++], kKey, key);
      if (want_doc) p.stamps.emplace_back(kKey, json::Value(key));
    }
    const std::span<const StampEdit> edit_list(edits, n_edits);
    if (keys.walked) {
      // The edits stay in the thread's buffers until the payload is stored.
      const StampSpan spans[4] = {keys.updated, {}, {}, {}};
      p.splice.emplace(text, edit_list, spans, keys.close, keys.has_members);
    } else {
      auto stamped = apply_stamps(text, edit_list);
      // The reader accepted `text` as an object, so the scanner must too.
      if (!stamped) throw Panic("quvelon: stamping a validated document failed");
      p.text = std::move(*stamped);
    }
  }
  if (p.payload_size() > kMaxPayloadLen) {
    throw IoError(IoErrorKind::InvalidInput,
                  "payload of " + std::to_string(p.payload_size()) + " bytes exceeds the limit of " +
                      std::to_string(kMaxPayloadLen) + " bytes");
  }
  return p;
}

PayloadLocation Engine::store_payload(std::string_view bytes) {
  check_writable();
  try {
    return payload_store_.append(bytes);
  } catch (const Panic&) {
    poison();
    throw;
  }
}

void Engine::apply_put(PreparedPut& p, PayloadLocation where, const PutInput& in) {
  // The document as stored: the caller's, with the stamps set as in the text
  // (edited in place when the caller hands it over). Only the indexes read it:
  // without them `stamps` stays empty and nothing is copied. A put that built
  // no document (no document index exists) has only its text's collection.
  const json::Value* stamped = in.doc;
  json::Value copy;
  if (in.doc != nullptr && !p.stamps.empty()) {
    json::Value& target = in.owned ? *in.owned : (copy = *in.doc);
    for (auto& [key, value] : p.stamps) target.set(std::string(key), std::move(value));
    stamped = &target;
  }

  remove_from_field_indexes(*this, p.id, p.prev_collection, p.prev_location);

  const std::string_view collection = stamped ? collection_of(*stamped) : in.collection;
  const std::optional<SpatialMeta> spatial = stamped ? spatial_meta_of(*stamped) : std::nullopt;
  // Copied: the record's store may move what the view reads.
  const std::string prev_collection(p.prev_collection);
  store_record(p.slot, p.id, p.slug, collection, spatial, where, true);
  if (!p.id_is_slug) ids_maybe_foreign_ = true;
  if (stamped != nullptr) {
    if (!collection.empty()) upkeep_field_indexes_add(p.id, seahash(collection), *stamped);
    upkeep_bm25_indexes(p.id, stamped);
  }
  spatial_grid_update(p.id, spatial);
  if (stamped != nullptr && (!gin_indexes_.empty() || gist_indexes_))
    upkeep_trigram_indexes(p.id, stamped);
  // Search indexes come from table schemas: none, nothing to look up.
  if (!replaying_ && !table_schemas_.empty()) {
    if (prev_collection != collection) upkeep_search_indexes(p.id, prev_collection);
    upkeep_search_indexes(p.id, collection);
  }
}

}  // namespace quvelon
