/*
 * Runs the raw member lookup, the member walk and the object span over hand-written texts. Values
 * are compared as exact source bytes and keys in decoded form, and broken texts must yield
 * nothing.
 */
#include "util/json/raw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quvelon::json {
namespace {

TEST(JsonRaw, FindsTopLevelMembersOnlyWithExactValueBytes) {
  const std::string doc =
      R"( {"a" : {"_id":"inner","s":"}]\"{"}, "b\u005fid":[1,"x,}"] ,"_id": "cls/x" , "n":-1.5e3})";
  auto id = find_member(doc, "_id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->value, R"("cls/x")");
  // key_begin is the offset of the key's opening quote, so the five bytes from there are _id with
  // both quotes.
  EXPECT_EQ(doc.substr(id->key_begin, 5), R"("_id")");
  EXPECT_EQ(find_member(doc, "b_id")->value, R"([1,"x,}"])");
  EXPECT_EQ(find_member(doc, "n")->value, "-1.5e3");
  EXPECT_EQ(find_member(doc, "a")->value, R"({"_id":"inner","s":"}]\"{"})");
  EXPECT_FALSE(find_member(doc, "s").has_value());

  std::vector<std::string> keys;
  EXPECT_TRUE(for_each_member(doc, [&](const RawMember& m) {
    keys.emplace_back(m.key);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b_id", "_id", "n"}));

  const auto span = object_span(doc);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->open, 1u);
  EXPECT_EQ(span->close, doc.size() - 1);
  EXPECT_FALSE(span->empty);
  EXPECT_TRUE(object_span(" { } ")->empty);
}

TEST(JsonRaw, LastRepeatedKeyWinsAndBrokenTextIsRefused) {
  EXPECT_EQ(find_member(R"({"k":1,"k":2})", "k")->value, "2");
  // In the text with the missing comma, k is complete before the fault, yet the lookup still
  // refuses it.
  for (const char* bad : {"", "[1]", R"({"k":)", R"({"k":"open})", R"({"k":1 "j":2})", R"({"k":[1})"}) {
    EXPECT_FALSE(find_member(bad, "k").has_value()) << bad;
    EXPECT_FALSE(object_span(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quvelon::json
