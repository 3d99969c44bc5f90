// Node put: the central write. Every road that puts a node (put, put_many,
// the log's replay, snapshot restore, the batch writers that store ahead)
// ends in one pipeline, `run_put`, after the one check of the text
// (`PutKeys::check`) where it has a text to check.
//
// Order of a put, chosen so that a refused or aborted write leaves nothing half
// stored and the log replays to exactly what was acknowledged:
//   1. check the caller's text (a syntax error changes and logs nothing)
//   2. prepare: refuse a non-object and a hash collision, plan the stamped
//      text (raw edits of the caller's text), refuse a payload too long for
//      its place
//   3. store the payload, the stamped text written straight into the store
//      where it can lend the room (unreferenced bytes until the record points
//      there; a failed write poisons the engine and nothing is logged)
//   4. log the stamped text (engines with a log only)
//                                              -- nothing in memory changed yet
//   5. apply: record, collection lists, indexes (keyed by the stamped document)
//   6. after-write step (`put` only)
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "engine/put_keys.h"
#include "engine/stamp.h"
#include "engine/write_calls.h"
#include "util/chars.h"
#include "util/json/plain.h"
#include "util/json/reader.h"
#include "util/json/value.h"
#include "util/json/writer.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

constexpr std::string_view kUpdated = "_updated_unix";
constexpr std::string_view kCreated = "_created_unix";
constexpr std::string_view kId = "_id";
constexpr std::string_view kKey = "_key";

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

std::string_view collection_of(const json::Value& doc) {
  const json::Value* c = doc.find("_collection");
  return c && c->is_string() ? std::string_view(c->as_string()) : std::string_view();
}

}  // namespace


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
  if (WalSink* sink = wal()) sink->append_put(slug, stamped);
}

void Engine::log_remove(std::string_view slug) {
  if (WalSink* sink = wal()) sink->append_remove(slug);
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
  if (p.payload_size() > kMaxPayloadLen)
    throw IoError(IoErrorKind::InvalidInput, payload_too_large_message(p.payload_size()));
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
  if (!replaying() && !table_schemas_.empty()) {
    if (prev_collection != collection) upkeep_search_indexes(p.id, prev_collection);
    upkeep_search_indexes(p.id, collection);
  }
}

}  // namespace quvelon
