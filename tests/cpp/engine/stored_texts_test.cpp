#include "engine/stored_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pipeline/pipeline_fixture.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;

// The texts are read in chunks on the pool: one thread and many keep the
// same nodes with the same texts, which are the documents' own.
TEST(StoredTexts, ReadOnManyThreadsAsOnOne) {
  Db db;
  for (int i = 0; i < 9000; ++i) {
    std::string doc;
    switch (i % 5) {
      case 0: doc = R"({"body":"plain )" + std::to_string(i) + R"(","title":"t"})"; break;
      case 1: doc = R"({"body":12})"; break;                                          // no string
      case 2: doc = R"({"title":"only"})"; break;                                     // no body
      case 3: doc = R"({"body":"esc \"q\" \u00e9 )" + std::to_string(i) + R"("})"; break;
      default: doc = R"({"body":""})"; break;
    }
    db.put(i % 2 ? "c" : "d", "k" + std::to_string(i), doc);
  }
  std::vector<uint64_t> ids;
  std::vector<PayloadLocation> where;
  db.engine->for_each_stored_payload([&](uint64_t id, PayloadLocation loc) {
    ids.push_back(id);
    where.push_back(loc);
  });
  const std::string body[1] = {"body"};
  const StoredTexts one =
      read_stored_texts(*db.engine, ids, where, body, StoredTextsKeep::FirstFieldPresent, 1);
  const StoredTexts many =
      read_stored_texts(*db.engine, ids, where, body, StoredTextsKeep::FirstFieldPresent, 8);
  EXPECT_EQ(one.ids, many.ids);
  EXPECT_EQ(one.texts, many.texts);
  ASSERT_EQ(one.size(), 9000u * 3 / 5);
  for (size_t i = 0; i < one.size(); ++i)
    ASSERT_EQ(one.text(i), db.engine->node_value(one.ids[i])->find("body")->as_string()) << i;

  // Two fields, places looked up: a node the engine does not hold is
  // skipped, a missing or non-string field reads as the empty text.
  std::vector<uint64_t> asked = ids;
  asked.insert(asked.begin() + 4500, uint64_t{12345});
  const std::string fields[2] = {"title", "body"};
  const StoredTexts two = read_stored_texts(*db.engine, asked, {}, fields, StoredTextsKeep::AnyPayload, 8);
  EXPECT_EQ(two.ids, ids);
  const StoredTexts two_one = read_stored_texts(*db.engine, asked, {}, fields, StoredTextsKeep::AnyPayload, 1);
  EXPECT_EQ(two.texts, two_one.texts);
  ASSERT_EQ(two.texts.size(), 2 * ids.size());
  for (size_t i = 0; i < two.size(); ++i) {
    const json::Value doc = *db.engine->node_value(two.ids[i]);
    for (size_t f = 0; f < 2; ++f) {
      const json::Value* v = doc.find(fields[f]);
      ASSERT_EQ(two.text(i * 2 + f), v != nullptr && v->is_string() ? v->as_string() : "") << i;
    }
  }
}

}  // namespace
}  // namespace quvelon
