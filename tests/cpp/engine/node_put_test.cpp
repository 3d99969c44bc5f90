#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "engine/engine.h"
#include "engine/stamp.h"
#include "util/json/error.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

constexpr int64_t T = 1765870000123;

struct RecordingWal : WalSink {
  std::vector<std::pair<std::string, std::string>>* log;
  bool fail = false;
  explicit RecordingWal(std::vector<std::pair<std::string, std::string>>* l) : log(l) {}
  void append_put(std::string_view slug, std::string_view payload) override {
    if (fail) throw Panic("quvelon: WAL write failed — disk error");
    log->emplace_back(std::string(slug), std::string(payload));
  }
  void append_remove(std::string_view slug) override { log->emplace_back(std::string(slug), "<remove>"); }
};

std::unique_ptr<Engine> engine_at(int64_t time) {
  auto e = Engine::new_empty();
  e->set_batch_time(time);
  return e;
}

std::string ts(int64_t t) { return std::to_string(t); }

TEST(NodePut, StampsAreSplicedIntoTheCallersText) {
  const std::string t = ts(T);
  const struct {
    const char* slug;
    const char* text;
    std::string stored;
  } cases[] = {
      {"cls/math", R"({"_collection":"cls"})",
       R"({"_collection":"cls","_updated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"cls/math","_key":"math"})"},
      {"a/b", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"a/b","_key":"b"})"},
      // spacing, key order and number notation survive; whitespace before '}' stays put
      {"a/c", "{ \"z\" : 1.50e1 ,\n \"a\":[1, 2] }",
       "{ \"z\" : 1.50e1 ,\n \"a\":[1, 2] ,\"_updated_unix\":" + t + ",\"_created_unix\":" + t +
           ",\"_id\":\"a/c\",\"_key\":\"c\"}"},
      // caller-supplied _created_unix, _id, _key kept; _updated_unix overwritten in place
      {"a/d", R"({"_updated_unix": 5, "_created_unix":7,"_id":"x","_key":"y"})",
       R"({"_updated_unix": )" + t + R"(, "_created_unix":7,"_id":"x","_key":"y"})"},
      // no slash: _key is the whole slug; two slashes: everything after the first
      {"plain", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"plain","_key":"plain"})"},
      {"x/y/z", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"x/y/z","_key":"y/z"})"},
      // nested members and keys spelled inside strings are not top-level members
      {"n/1", R"({"in":{"_id":1,"_updated_unix":2},"s":"\"_key\":3"})",
       R"({"in":{"_id":1,"_updated_unix":2},"s":"\"_key\":3","_updated_unix":)" + t +
           R"(,"_created_unix":)" + t + R"(,"_id":"n/1","_key":"1"})"},
      // a top-level key written with a space before its colon is still found
      {"s/p", R"({"_updated_unix" : 1})", R"({"_updated_unix" : )" + t + R"(,"_created_unix":)" + t +
                                               R"(,"_id":"s/p","_key":"p"})"},
      // keys are compared decoded: an escaped stamp key is the stamp's member,
      // and of repeats the last one (the one a read returns) is stamped
      {"e/1", R"({"_updated\u005funix":5,"_\u0069d":"x"})",
       R"({"_updated\u005funix":)" + t + R"(,"_\u0069d":"x","_created_unix":)" + t +
           R"(,"_key":"1"})"},
      {"e/2", R"({"_updated_unix":1,"\u005fupdated_unix":7})",
       R"({"_updated_unix":1,"\u005fupdated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"e/2","_key":"2"})"},
      // the same where the put builds the document (a member object)
      {"e/4", R"({"o":{},"_updated_unix":1,"\u005fupdated_unix":7})",
       R"({"o":{},"_updated_unix":1,"\u005fupdated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"e/4","_key":"4"})"},
      {"e/3", R"({"\u005fupdated_unix":7,"_updated_unix":1})",
       R"({"\u005fupdated_unix":7,"_updated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"e/3","_key":"3"})"},
      // the last of repeated stamp keys is the one edited; literals and
      // whitespace before the closing brace stay as written
      {"r/1", "{\"_updated_unix\":1,\"n\":null, \"_updated_unix\":2 ,\"f\":false }",
       "{\"_updated_unix\":1,\"n\":null, \"_updated_unix\":" + t + " ,\"f\":false ,\"_created_unix\":" + t +
           ",\"_id\":\"r/1\",\"_key\":\"1\"}"},
      // slugs are written as JSON strings
      {"q/a\"b", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t +
                           R"(,"_id":"q/a\"b","_key":"a\"b"})"},
  };
  for (const auto& c : cases) {
    auto e = engine_at(T);
    e->put(c.slug, c.text);
    EXPECT_EQ(e->get(c.slug), c.stored) << c.text;
    // what is stored parses, and parses to the stamped document
    const auto v = json::parse(*e->get(c.slug));
    EXPECT_EQ(v.get("_updated_unix"), json::Value(T));
  }
}

TEST(NodePut, RePutKeepsCreatedAndMovesToTheEndOfItsCollection) {
  auto e = engine_at(T);
  e->put("c/1", R"({"_collection":"c"})");
  e->put("c/2", R"({"_collection":"c"})");
  e->set_batch_time(T + 10);
  e->put("c/1", R"({"_collection":"c","v":2})");
  const auto v = json::parse(*e->get("c/1"));
  EXPECT_EQ(v.get("_created_unix"), json::Value(T));
  EXPECT_EQ(v.get("_updated_unix"), json::Value(T + 10));
  const uint64_t cid = seahash("c");
  EXPECT_EQ(e->collection_members(cid)->ids(), (std::vector<uint64_t>{seahash("c/2"), seahash("c/1")}));
  EXPECT_EQ(e->node_count(), 2u);

  // moving to another collection: the old one keeps its name (a put never drops it)
  e->put("c/2", R"({"_collection":"d"})");
  EXPECT_EQ(e->collection_members(cid)->ids(), (std::vector<uint64_t>{seahash("c/1")}));
  EXPECT_EQ(e->node_by_id(seahash("c/2"))->collection, "d");
  e->put("c/1", R"({"no":"collection"})");
  EXPECT_TRUE(e->collection_members(cid)->empty());
  EXPECT_EQ(e->collection_name(cid), "c");
  EXPECT_EQ(e->node_by_id(seahash("c/1"))->collection, "");
}

TEST(NodePut, PreviousCreatedIsKeptOnlyWhenASigned64BitInteger) {
  const struct {
    const char* first;
    int64_t created;
  } cases[] = {
      {R"({"_created_unix":42})", 42},
      {R"({"_created_unix":-42})", -42},
      {R"({"_created_unix": 42 ,"_created_unix":43})", 43},  // the value the reader keeps
      {R"({"_created_unix":4.5})", T},
      {R"({"_created_unix":1e3})", T},
      {R"({"_created_unix":-0})", T},
      {R"({"_created_unix":18446744073709551615})", T},
      {R"({"_created_unix":"42"})", T},
      {R"({"x":{"_created_unix":42}})", T},  // nested: not the document's
  };
  for (const auto& c : cases) {
    auto e = engine_at(T);
    e->put("a/b", c.first);
    e->put("a/b", "{}");
    const auto v = json::parse(*e->get("a/b"));
    EXPECT_EQ(v.get("_created_unix"), json::Value(c.created)) << c.first;
  }
}

TEST(NodePut, RefusalsChangeAndLogNothing) {
  std::vector<std::pair<std::string, std::string>> log;
  auto e = engine_at(T);
  e->set_wal(std::make_unique<RecordingWal>(&log));
  for (const char* text : {"[1]", "3", "\"s\"", "null"}) {
    try {
      e->put("a/b", text);
      FAIL() << text;
    } catch (const IoError& err) {
      EXPECT_EQ(err.kind(), IoErrorKind::InvalidData);
      EXPECT_STREQ(err.what(), "payload must be a JSON object");
    }
  }
  EXPECT_THROW(e->put("a/b", "{} x"), json::Error);
  EXPECT_THROW(e->put("a/b", "{"), json::Error);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(e->node_count(), 0u);
  EXPECT_EQ(e->payload_store().end(), 0u);
}

// The write path checks a put's text without building the document; it must
// refuse exactly what the reader refuses, with the reader's message, and read
// the collection and the stamped keys as a parsed document has them.
TEST(NodePut, CheckingPassAgreesWithTheReader) {
  // the object is the first level: 126 more are allowed, 127 are not
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(126, '[') + "[]" + std::string(126, ']');
  for (const std::string& body : std::vector<std::string>{"{\"a\":1e400}", "{\"a\":-1e400}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":tru}",
        "{\"a\":\"\\x\"}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}",
        "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":[1,]}", "{\"a\":1} x", "{\"a\":",
        "{\"a\":" + deep + "}", "{\"a\":" + too_deep + "}", "{\"a\":18446744073709551616}",
        "{\"a\":-9223372036854775809}", "{\"a\":\"\\u00e9\"}",
        // flat documents of plain text take a quicker pass: its edges
        "{\"a\":-}", "{\"a\":1.5.2}", "{\"a\":truex}", "{\"a\":nul}", "{\"a\":\"x\" \"b\":1}",
        "{\"a\":1 2}", "{\"a\":\"x\"", "{\"a\":\"\x7f\"}", "{\"a\":1.5e3}", "{\"a\":-0}",
        " {\"a\":0.25,\"b\":true} \n", "{\"a\":null,}", "{\"a\":1}{", "{\"a\":-0.0}",
        "{\"a\":123456789012345678901234567890.5}", "{\"a\" : \"b\" }",
        // long strings, stops past the first sixteen bytes
        "{\"a\":\"" + std::string(20, 'x') + "\x01\"}", "{\"a\":\"" + std::string(33, 'x') + "\xc3\xa9\"}",
        "{\"a\":\"" + std::string(17, 'x') + "\\n\"}", "{\"" + std::string(24, 'k') + "\":\"" + std::string(40, 'v') + "\"}",
        "{\"a\":\"" + std::string(40, 'x') + "\xff\"}"}) {
    std::string expected_error;
    try {
      json::parse(body);
    } catch (const json::Error& err) {
      expected_error = err.what();
    }
    auto e = engine_at(T);
    try {
      e->put("a/b", body);
      EXPECT_EQ(expected_error, "") << body;
      EXPECT_EQ(json::parse(*e->get("a/b")).get("a"), json::parse(body).get("a")) << body;
    } catch (const json::Error& err) {
      EXPECT_EQ(expected_error, err.what()) << body;
      EXPECT_EQ(e->node_count(), 0u);
    }
  }

  const struct {
    const char* text;
    const char* collection;
    bool id_stamped;
  } cases[] = {
      {R"({"_collection":"a","_collection":"b"})", "b", true},    // the last one counts
      {R"({"_collection":"a","_collection":5})", "", true},       // a non-string: none
      {R"({"_coll\u0065ction":"c\u00e9"})", "c\xc3\xa9", true},  // keys and values decoded
      {R"({"_\u0069d":"mine"})", "", false},                      // an escaped _id is an _id
      {R"({"x":{"_collection":"n"}})", "", true},                 // nested: not the document's
      {R"( { "_collection" : "s" , "n" : 1.5 } )", "s", true},   // spacing around members
      {R"({"_collection":"a","_collection":null})", "", true},
      {R"({"_collection":"a","x":1e3,"_collection":"b"})", "b", true},
  };
  for (const auto& c : cases) {
    auto e = engine_at(T);
    e->put("k/1", c.text);
    const auto node = e->node_by_id(e->id_of("k/1"));
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(node->collection, c.collection) << c.text;
    const std::string stored = *e->get("k/1");
    EXPECT_EQ(stored.find("\"_id\":\"k/1\"") != std::string::npos, c.id_stamped) << stored;
  }

  // A geometry lives in a member object; its summary is still taken.
  auto e = engine_at(T);
  e->put("g/1", R"({"loc":{"type":"Point","coordinates":[10.5,20.25]},"n":1})");
  const auto node = e->node_by_id(e->id_of("g/1"));
  ASSERT_TRUE(node && node->spatial_meta);
  e->put("g/1", R"({"n":2})");
  EXPECT_FALSE(e->node_by_id(e->id_of("g/1"))->spatial_meta);
}

TEST(NodePut, HashCollisionIsRefusedAndTheFirstNodeKept) {
  auto e = engine_at(T);
  e->set_node_id_function_for_testing([](std::string_view) -> uint64_t { return 77; });
  e->put("a/one", R"({"_collection":"a"})");
  const auto before = e->get("a/one");
  try {
    e->put("a/two", R"({"_collection":"a"})");
    FAIL();
  } catch (const IoError& err) {
    EXPECT_EQ(err.kind(), IoErrorKind::AlreadyExists);
    EXPECT_STREQ(err.what(),
                 "hash collision: 'a/two' and existing 'a/one' both hash to 77; refusing to "
                 "overwrite (rename one key)");
  }
  EXPECT_EQ(e->get("a/one"), before);
  EXPECT_EQ(e->node_by_id(77)->slug, "a/one");
  EXPECT_EQ(e->collection_members(seahash("a"))->size(), 1u);
}

TEST(NodePut, TheStampedTextIsLoggedBeforeMemoryChanges) {
  std::vector<std::pair<std::string, std::string>> log;
  auto e = engine_at(T);
  auto* wal = new RecordingWal(&log);
  e->set_wal(std::unique_ptr<WalSink>(wal));
  e->put("a/b", R"({"_collection":"a"})");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].second, *e->get("a/b"));

  // A failing log append aborts before any structure changes; the payload,
  // stored first, stays behind unreferenced.
  wal->fail = true;
  const uint64_t end = e->payload_store().end();
  EXPECT_THROW(e->put("a/c", R"({"_collection":"a"})"), Panic);
  EXPECT_GT(e->payload_store().end(), end);
  EXPECT_FALSE(e->contains("a/c"));
  EXPECT_EQ(e->collection_members(seahash("a"))->size(), 1u);

  // Replaying the logged text with the stamps kept reproduces the node exactly.
  auto replayed = engine_at(T + 999);
  replayed->set_replaying(true);
  replayed->put_node(log[0].first, log[0].second, json::parse(log[0].second), StampMode::Keep);
  EXPECT_EQ(replayed->get("a/b"), e->get("a/b"));
}

TEST(NodePut, RunsAndSwitchesOfCollectionListEachNodeInItsOwn) {
  // Runs of one collection, switches back and forth, a name that extends
  // another, and puts without a collection in between.
  auto e = engine_at(T);
  const std::pair<const char*, const char*> puts[] = {
      {"n/1", "a"}, {"n/2", "a"}, {"n/3", "ab"}, {"n/4", "a"}, {"n/5", ""},
      {"n/6", "a"}, {"n/7", "b"}, {"n/8", "ab"}, {"n/9", "b"},
  };
  std::map<std::string, std::vector<uint64_t>> expected;
  for (const auto& [slug, coll] : puts) {
    const std::string doc =
        *coll ? std::string(R"({"_collection":")") + coll + "\"}" : std::string(R"({"x":1})");
    if (std::string_view(slug) == "n/8") {
      // the bulk load's form: the id computed by the caller
      e->put(slug, doc, e->id_of(slug));
    } else {
      e->put(slug, doc);
    }
    if (*coll) expected[coll].push_back(seahash(slug));
  }
  for (const auto& [coll, ids] : expected) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(e->collection_members(seahash(coll))->ids(), ids);
    for (uint64_t id : ids) EXPECT_EQ(e->node_by_id(id)->collection, coll);
  }
  EXPECT_EQ(e->node_by_id(seahash("n/5"))->collection, "");
  EXPECT_EQ(e->node_count(), 9u);
}

TEST(NodePut, PutManyStyleBatchTimeStampsEveryNodeAlike) {
  auto e = engine_at(T);
  e->put("a/1", "{}");
  e->put("a/2", "{}");
  EXPECT_EQ(json::parse(*e->get("a/1")).get("_created_unix"),
            json::parse(*e->get("a/2")).get("_created_unix"));
}

TEST(StampScanner, FindsTheLastTopLevelOccurrenceOnly) {
  EXPECT_EQ(find_top_level_value(R"({"a":1,"b":{"a":2},"a":3})", "a"), "3");
  EXPECT_EQ(find_top_level_value(R"({"b":{"a":2},"c":"\"a\":9"})", "a"), std::nullopt);
  EXPECT_EQ(find_top_level_value(R"( {"a" : [1,{"x":"]"}] } )", "a"), R"([1,{"x":"]"}])");
  EXPECT_EQ(find_top_level_value("[1]", "a"), std::nullopt);
  const StampEdit edit{"a", "0"};
  EXPECT_EQ(apply_stamps(R"({"a":1,"a":2})", {&edit, 1}), R"({"a":1,"a":0})");
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

// Random object texts with awkward spacing, nesting and strings that spell
// keys: stamping must give text that parses to the caller's members plus the
// stamps, whatever the layout.
TEST(NodePut, StampedTextAlwaysParsesToTheCallersMembersPlusStamps) {
  std::mt19937 rng(42);
  const char* ws[] = {"", " ", "\n", "\t ", "\r\n  "};
  auto space = [&] { return std::string(ws[rng() % 5]); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return "null";
      case 1: return rng() % 2 ? "true" : "false";
      case 2: return std::to_string(int(rng() % 2000) - 1000) + (rng() % 3 == 0 ? ".25e1" : "");
      case 3: return R"("a \"_id\": x\\")";
      case 4: return R"("\u00e9\"}")";
      case 5: {
        std::string s = "[" + space();
        const int n = rng() % 3;
        for (int i = 0; i < n; ++i) s += (i ? "," + space() : "") + value(depth + 1) + space();
        return s + "]";
      }
      default: {
        std::string s = "{" + space();
        const int n = rng() % 3;
        for (int i = 0; i < n; ++i)
          s += (i ? "," + space() : "") + R"("_key")" + space() + ":" + space() + value(depth + 1);
        return s + space() + "}";
      }
    }
  };
  const char* keys[] = {"a", "_id", "_updated_unix", "b\\\"q", "_key", "zz"};
  for (int round = 0; round < 500; ++round) {
    std::string text = space() + "{" + space();
    const int n = rng() % 5;
    for (int i = 0; i < n; ++i) {
      text += (i ? "," + space() : "") + "\"" + keys[rng() % 6] + "\"" + space() + ":" + space() +
              value(0) + space();
    }
    text += "}" + space();
    const json::Value doc = json::parse(text);
    auto e = engine_at(T);
    e->put("c/k", text);
    const json::Value stored = json::parse(*e->get("c/k"));
    json::Value expect = doc;
    expect.set("_updated_unix", json::Value(T));
    if (!doc.contains("_created_unix")) expect.set("_created_unix", json::Value(T));
    if (!doc.contains("_id")) expect.set("_id", json::Value("c/k"));
    if (!doc.contains("_key")) expect.set("_key", json::Value("k"));
    ASSERT_EQ(stored, expect) << text;
  }
}

// Every road into the write pipeline (a live put, the replay of its logged
// text with and without the replay's own check ahead, and either with a
// document index that makes the pipeline build the document) must store the
// same record: the same text, collection and geometry summary.
TEST(NodePut, EveryPutRoadStoresTheSameRecord) {
  const char* texts[] = {
      R"({"_collection":"u","n":1,"s":"plain"})",
      R"({"_coll\u0065ction":"c\u00e9","x":1e3})",
      R"({"_collection":"a","_collection":7})",
      R"({"_collection":"g","loc":{"type":"Point","coordinates":[1.5,2.5]}})",
      R"({"_updated_unix":1,"_created_unix":2,"_id":"mine","_key":"k","t":[1,{"a":null}]})",
      R"( { } )",
  };
  struct Stored {
    std::optional<std::string> text;
    std::string collection;
    bool spatial;
    bool operator==(const Stored&) const = default;
  };
  auto stored = [](const Engine& e, const std::string& slug) {
    const auto node = e.node_by_id(e.id_of(slug));
    return node ? Stored{e.get(slug), std::string(node->collection), node->spatial_meta.has_value()}
                : Stored{std::nullopt, "<none>", false};
  };
  for (const bool with_index : {false, true}) {
    std::vector<std::pair<std::string, std::string>> log;
    auto live = engine_at(T);
    auto replayed = engine_at(T + 5);
    auto scanned = engine_at(T + 5);
    if (with_index) {
      for (Engine* e : {live.get(), replayed.get(), scanned.get()}) e->create_gin_index("s");
    }
    live->set_wal(std::make_unique<RecordingWal>(&log));
    for (size_t i = 0; i < std::size(texts); ++i) live->put("k/" + std::to_string(i), texts[i]);
    ASSERT_EQ(log.size(), std::size(texts));
    for (const auto& [slug, text] : log) {
      replayed->put_logged(slug, text);
      if (const auto collection = Engine::scan_logged(text)) {
        scanned->put_logged_scanned(slug, text, scanned->id_of(slug), *collection);
      } else {
        scanned->put_logged(slug, text);
      }
      const Stored want = stored(*live, slug);
      EXPECT_EQ(want.text, text);
      EXPECT_EQ(stored(*replayed, slug), want) << text;
      EXPECT_EQ(stored(*scanned, slug), want) << text;
    }
    EXPECT_TRUE(stored(*live, "k/3").spatial);
    EXPECT_EQ(stored(*live, "k/1").collection, "c\xc3\xa9");
  }
}

}  // namespace
}  // namespace quvelon
