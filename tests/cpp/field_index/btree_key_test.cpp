/*
 * Checks the keys of a field index and the in-memory index built on them. JSON scalars become keys
 * with one strict total order across null, booleans, numbers and strings, and that order decides
 * what a range lookup returns and in what sequence. Equality must agree with the order even for
 * NaN, or an id stored under such a key could not be found again. The key's JSON form is checked
 * both ways because it cannot carry every number.
 */
#include "field_index/btree_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quvelon {
namespace {

using Ids = std::vector<uint64_t>;

TEST(BtreeKey, TotalOrderAcrossVariants) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ascending; each key strictly less than the next.
  const std::vector<BtreeKey> ascending = {
      BtreeKey::null(),          BtreeKey::boolean(false), BtreeKey::boolean(true),
      BtreeKey::number(-nan),    BtreeKey::number(-inf),   BtreeKey::number(-1),
      BtreeKey::number(-0.0),    BtreeKey::number(0.0),    BtreeKey::number(5),
      BtreeKey::number(inf),     BtreeKey::number(nan),    BtreeKey::str("B"),
      BtreeKey::str("Z"),        BtreeKey::str("a"),       BtreeKey::str("ab"),
      BtreeKey::str("abc"),      BtreeKey::str("\xC3\xA9"),
  };
  // Comparing every pair in both directions, and each key with itself, proves the order strict as
  // well as ascending: for i equal to j the result must be false.
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(btree_key_less(ascending[i], ascending[j]), i < j) << i << " vs " << j;
  // Plain double comparison would say NaN differs from itself; keys treat it as equal.
  EXPECT_TRUE(btree_key_equal(BtreeKey::number(nan), BtreeKey::number(nan)));
}

TEST(BtreeKey, FromValueAndJsonForm) {
  EXPECT_TRUE(btree_key_equal(*field_key_from_value(json::Value(1)), BtreeKey::number(1.0)));
  // Arrays and objects have no key at all, which is different from JSON null, whose key is Null.
  EXPECT_EQ(field_key_from_value(json::Value::array()), std::nullopt);
  EXPECT_EQ(field_key_from_value(json::parse("{}")), std::nullopt);
  EXPECT_EQ(field_key_from_value(json::Value())->kind(), BtreeKey::Kind::Null);
  const struct {
    BtreeKey key;
    const char* json;
  } cases[] = {
      {BtreeKey::null(), R"("Null")"},
      {BtreeKey::boolean(true), R"({"Bool":true})"},
      {BtreeKey::number(2.5), R"({"Number":2.5})"},
      {BtreeKey::number(std::numeric_limits<double>::infinity()), R"({"Number":null})"},
      {BtreeKey::str("t"), R"({"Str":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(btree_key_to_json(c.key).dump(), c.json);
    const auto back = btree_key_from_json(json::parse(c.json));
    // JSON has no infinity, so such a number is written as null inside Number. Reading that back
    // gives no key rather than a wrong one, so only finite numbers survive the round trip.
    if (c.key.kind() == BtreeKey::Kind::Number && !std::isfinite(std::get<double>(c.key.v)))
      EXPECT_EQ(back, std::nullopt);
    else
      EXPECT_TRUE(back && btree_key_equal(*back, c.key)) << c.json;
  }
}

TEST(BtreeIndex, LookupsRangesAndUpkeep) {
  BtreeIndex ix;
  ix.add_id(BtreeKey::number(1), 10);
  ix.add_id(*field_key_from_value(json::parse("1.0")), 11);  // 1 and 1.0 share a key
  ix.add_id(BtreeKey::number(-0.0), 12);
  ix.add_id(BtreeKey::number(7), 13);
  ix.add_id(BtreeKey::number(7), 13);  // no duplicate
  ix.add_id(BtreeKey::str("x"), 14);
  ix.add_id(BtreeKey::null(), 15);

  EXPECT_EQ(*ix.query_eq(BtreeKey::number(1)), (Ids{10, 11}));
  // The key order separates the two zeros, so a lookup for 0.0 misses id 12, stored under -0.0.
  EXPECT_EQ(ix.query_eq(BtreeKey::number(0.0)), nullptr);  // -0.0 is another key
  EXPECT_EQ(ix.query_eq(BtreeKey::number(99)), nullptr);

  const auto five = BtreeKey::number(5), ten = BtreeKey::number(10);
  EXPECT_EQ(ix.query_range(KeyBound::excluded(five), KeyBound::unbounded()), (Ids{13, 14}));
  // Ids come in key order, then insertion order: null gives 15, -0.0 gives 12, and 1 gives 10 and
  // 11.
  EXPECT_EQ(ix.query_range(KeyBound::unbounded(), KeyBound::included(BtreeKey::number(1))),
            (Ids{15, 12, 10, 11}));
  // Reversed ends, and equal ends with at least one excluded, must give an empty result. Walking
  // an ordered map from the lower to the upper position would otherwise run past the end.
  EXPECT_TRUE(ix.query_range(KeyBound::included(ten), KeyBound::included(five)).empty());
  EXPECT_TRUE(ix.query_range(KeyBound::excluded(five), KeyBound::excluded(five)).empty());
  EXPECT_TRUE(ix.query_range(KeyBound::included(BtreeKey::number(7)),
                             KeyBound::excluded(BtreeKey::number(7)))
                  .empty());

  const auto desc = ix.entries_ordered(true);
  // Seven adds leave five keys: 1 and 1.0 share one, and the second 7 changes nothing. Descending
  // they are "x", 7, 1, -0.0 and null, so position 2 is the key 1.
  ASSERT_EQ(desc.size(), 5u);
  EXPECT_EQ(desc.front().first.kind(), BtreeKey::Kind::Str);
  EXPECT_EQ(desc[2].second, (Ids{10, 11}));  // lists keep insertion order

  ix.remove_id(BtreeKey::number(7), 13);
  EXPECT_EQ(ix.query_eq(BtreeKey::number(7)), nullptr);  // emptied key is dropped
  EXPECT_EQ(ix.entries.size(), 4u);
}

}  // namespace
}  // namespace quvelon
