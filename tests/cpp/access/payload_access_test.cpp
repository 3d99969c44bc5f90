#include "access/payload_access.h"
#include "access/node_doc.h"

#include <gtest/gtest.h>

#include "../pipeline/pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

// A stored text of exactly `len` bytes: the stamps the store adds are counted in.
uint64_t put_sized(Db& db, std::string_view key, size_t len) {
  uint64_t id0 = db.put("t", key, R"({"pad":""})");
  auto loc = db.engine->payload_location(id0);
  size_t base = loc->length;
  std::string pad(len - base, 'p');
  return db.put("t", key, "{\"pad\":\"" + pad + "\"}");
}

// A field's value read from the raw text is the one the JSON reader gives, whether the
// text is a plain string read as its own bytes or anything else; a text the reader
// refuses gives no value.
TEST(PayloadAccess, FieldValuesReadAsTheReaderReadsThem) {
  auto engine = Engine::new_empty();
  NodeDoc doc(*engine);
  const std::vector<std::string> raws = {
      R"("plain key 12")", R"("")", R"("~ !#")", R"("a\"b")", R"("a\\b")", R"("\u0041")",
      "\"caf\xc3\xa9\"", "\"tab\there\"", "\"bad\xff\"", "3", R"(["x"])", "\"\x7f\""};
  for (const std::string& raw : raws) {
    SCOPED_TRACE(raw);
    const std::string payload = "{\"s\":" + raw + "}";
    doc.reset(payload);
    const FieldRef f = doc.field("s");
    const JsonValue* got = doc.value_of(f);
    std::optional<JsonValue> want;
    try {
      want = json::parse(raw);
    } catch (const json::Error&) {
    }
    ASSERT_EQ(got != nullptr, want.has_value());
    if (got != nullptr) {
      EXPECT_EQ(got->kind(), want->kind());
      EXPECT_EQ(got->dump(), want->dump());
    }
  }
}

TEST(PayloadWindow, LongTextPayloadsComeAsHeadAndTail) {
  Db db;
  uint64_t whole = put_sized(db, "w", 16896);
  uint64_t cut = put_sized(db, "c", 16897);
  ASSERT_EQ(db.engine->payload_location(whole)->length, 16896u);
  ASSERT_EQ(db.engine->payload_location(cut)->length, 16897u);
  auto w = fetch_payload_window(*db.engine, whole);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->head.size(), 16896u);
  EXPECT_EQ(w->head, w->tail);
  auto c = fetch_payload_window(*db.engine, cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->head.size(), 512u);
  EXPECT_EQ(c->tail.size(), 16384u);
  EXPECT_FALSE(fetch_payload_window(*db.engine, id("t/none")));
}

TEST(PayloadAccess, FieldsOfLongPayloadsAreFoundAnywhere) {
  // A field between the head and tail windows, and one repeated later, read as decoded.
  Db db;
  std::string mid(20000, 'm');
  uint64_t n = db.put("t", "n", "{\"a\":1,\"big\":\"" + mid + "\",\"x\":2,\"o\":{\"x\":3},\"tail\":\"" +
                                     std::string(17000, 't') + "\",\"a\":4}");
  std::vector<std::string_view> keys = {"x", "a", "nope"};
  auto found = read_top_level_fields(*db.engine, n, keys);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("x"), JsonValue(2));
  EXPECT_EQ(found->at("a"), JsonValue(4));
  EXPECT_FALSE(found->contains("nope"));
}

TEST(PayloadAccess, CandidateSetReadsNeighboursTogetherAndSkipsMissingIds) {
  Db db;
  uint64_t a = db.put("t", "a", R"({"v":1})");
  uint64_t b = db.put("t", "b", R"({"v":2})");
  auto set = build_candidate_set(*db.engine, std::vector<uint64_t>{b, id("t/gone"), a, b});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(extract_payload_field(*db.engine, set.at(a), "v"), JsonValue(1));
  EXPECT_EQ(extract_payload_field(*db.engine, set.at(b), "v"), JsonValue(2));
  EXPECT_FALSE(extract_payload_field(*db.engine, "", "v"));
  EXPECT_FALSE(extract_payload_field(*db.engine, "\x01", "v"));
  EXPECT_TRUE(build_candidate_set(*db.engine, {}).empty());
}

}  // namespace
}  // namespace quvelon
