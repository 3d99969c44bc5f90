/*
 * Pins down how JSON values store numbers, order object members and compare. Values are built
 * directly or by parse, changed through set and erase, then read back through lookups or dump.
 * Several checks therefore depend on the reader and writer as well.
 */
#include "util/json/value.h"

#include <gtest/gtest.h>

#include "util/json/writer.h"

namespace quvelon::json {
namespace {

TEST(JsonValue, IntegersNormaliseSoEqualNumbersCompareEqual) {
  EXPECT_EQ(Value(5).kind(), Kind::U64);
  EXPECT_EQ(Value(-5).kind(), Kind::I64);
  EXPECT_EQ(Value(int64_t{7}), Value(uint64_t{7}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(-3).to_f64(), -3.0);
  // 2^63 is one more than the largest int64_t, so the result is nullopt instead of a wrapped
  // negative number.
  EXPECT_EQ(Value(uint64_t{1} << 63).to_i64(), std::nullopt);
  EXPECT_EQ(Value(-1).to_u64(), std::nullopt);
  EXPECT_EQ(Value(1.0).to_i64(), std::nullopt);
}

TEST(JsonValue, ObjectKeepsKeysSortedByBytesAndLaterDuplicateWins) {
  Value o = Value::object({{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}, {"a", 5}, {"ab", 6}});
  std::vector<std::string> keys;
  for (const auto& m : o.as_object()) keys.push_back(m.first);
  // Unsigned byte order: B is 0x42, a is 0x61, and the lead byte 0xC3 sorts last.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(o.get("a"), Value(5));
  EXPECT_TRUE(o.get("zz").is_null());
  EXPECT_EQ(o.find("zz"), nullptr);
  EXPECT_EQ(Value(3).find("a"), nullptr);

  o.set("aa", true);
  o.set("b", "x");
  EXPECT_TRUE(o.erase("B"));
  EXPECT_FALSE(o.erase("B"));
  EXPECT_EQ(o.dump(), R"({"a":5,"aa":true,"ab":6,"b":"x","é":3})");

  Value n;
  n.set("k", nullptr);
  EXPECT_EQ(n.dump(), R"({"k":null})");
}

TEST(JsonValue, EqualityIsStructural) {
  EXPECT_EQ(parse(R"({"a":[1,"x",{"b":null}],"c":-2.5})"),
            Value::object({{"c", -2.5}, {"a", Array{1, "x", Value::object({{"b", nullptr}})}}}));
  EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
  EXPECT_NE(parse("{}"), parse("[]"));
}

}  // namespace
}  // namespace quvelon::json
