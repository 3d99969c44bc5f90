// DB methods for nodes: put, get, remove, contains, put_many and the bulk scope.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "db.h"
#include "errors.h"
#include "hit.h"
#include "util/prefetch.h"

namespace quvelon::py {
namespace {

int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// How far ahead put_many asks for what a put will read: the pair's texts (in
// the argument's str objects, cold after the conversion pass) and then the
// node table bucket of its key (hashing the key reads the key's bytes).
constexpr size_t kTextsAhead = 16;
constexpr size_t kBucketAhead = 8;
constexpr size_t kMaxPrefetchBytes = 512;

void prefetch_text(std::string_view text) {
  const size_t n = std::min(text.size(), kMaxPrefetchBytes);
  for (size_t off = 0; off < n; off += 64) prefetch_line(text.data() + off);
}

}  // namespace

PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key", "json"};
  static const Signature kSig{"DB.put()", kNames, 2, 2};
  PyObject* argv[2];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view key, json;
  if (!to_text(argv[0], "key", key) || !to_text(argv[1], "json", json)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    db->engine->put(key, json);
    Py_RETURN_NONE;
  });
}

PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.get()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    const Engine& engine = *db->engine;
    // The id decides: the key text is not compared with the stored slug.
    const auto where = engine.payload_location(engine.id_of(key));
    if (!where) Py_RETURN_NONE;
    std::string scratch;
    const auto text = engine.node_json_view(where->offset, where->length, scratch);
    if (!text) Py_RETURN_NONE;
    return str_from_utf8(*text);
  });
}

PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.remove()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) Py_RETURN_NONE;  // a closed database ignores removals
  return guarded([&]() -> PyObject* {
    db->engine->remove(key);
    Py_RETURN_NONE;
  });
}

PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  static const Signature kSig{"DB.contains()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string_view key;
  if (!to_text(argv[0], "key", key)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* { return PyBool_FromLong(db->engine->contains(key)); });
}

PyObject* db_put_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"pairs"};
  static const Signature kSig{"DB.put_many()", kNames, 1, 1};
  PyObject* argv[1];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  // The whole list is converted before the engine is touched, so a malformed
  // item costs no partial write.
  OwnedRefs keep;
  std::vector<std::string_view> texts;
  if (!to_text_tuples(argv[0], "pairs", 2, keep, texts)) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    Engine& engine = *db->engine;
    const size_t count = texts.size() / 2;
    // A put_many is a bulk scope of its own, nested in any open one.
    const bool outer_defer = engine.defer_index != 0;
    const bool set_time = !engine.batch_time.has_value();
    engine.begin_bulk();
    engine.defer_index = 1;
    if (set_time) engine.batch_time = wall_clock_ms();
    engine.expect_new_nodes(count);
    std::exception_ptr failure;
    try {
      // Each key is hashed once, kBucketAhead pairs early: the id both
      // prefetches the bucket and goes to the put.
      uint64_t ids[kBucketAhead];
      for (size_t i = 0; i < std::min(count, kBucketAhead); ++i) {
        ids[i] = engine.id_of(texts[2 * i]);
        engine.prefetch_node(ids[i]);
      }
      for (size_t i = 0; i < count; ++i) {
        if (i + kTextsAhead < count) {
          prefetch_text(texts[2 * (i + kTextsAhead)]);
          prefetch_text(texts[2 * (i + kTextsAhead) + 1]);
        }
        const uint64_t id = ids[i % kBucketAhead];
        if (i + kBucketAhead < count) {
          const uint64_t ahead = engine.id_of(texts[2 * (i + kBucketAhead)]);
          engine.prefetch_node(ahead);
          ids[i % kBucketAhead] = ahead;
        }
        engine.put(texts[2 * i], texts[2 * i + 1], id);
      }
    } catch (const Panic&) {
      // The log's state is unknown: end the call at once.
      engine.expect_new_nodes(0);
      if (set_time) engine.batch_time.reset();
      engine.leave_bulk();
      if (!outer_defer) engine.defer_index = 0;
      throw;
    } catch (...) {
      failure = std::current_exception();  // the pairs before it stay stored
    }
    engine.expect_new_nodes(0);
    if (set_time) engine.batch_time.reset();
    engine.end_bulk();
    if (!outer_defer) engine.flush_index_upkeep();
    engine.after_write();
    if (failure) std::rethrow_exception(failure);
    return PyLong_FromSize_t(count);
  });
}

PyObject* db_begin_bulk(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  db->engine->begin_bulk();
  Py_RETURN_NONE;
}

PyObject* db_end_bulk(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  if (db->engine == nullptr) return raise_closed();
  return guarded([&]() -> PyObject* {
    Engine& engine = *db->engine;
    engine.end_bulk();
    engine.after_write();
    Py_RETURN_NONE;
  });
}

}  // namespace quvelon::py
