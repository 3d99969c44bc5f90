/*
 * Checks the different ways JSON values are compared: a total order over all kinds, flat keys that
 * must agree with it, an order by displayed text, row ordering by sort keys, filter operators and
 * two kinds of equality. They disagree on purpose, for instance on where strings stand relative to
 * numbers, so one cannot replace another. The sorting tests matter most, since a comparison that
 * is not a strict weak order makes std::stable_sort undefined.
 */
#include "scalar/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace quvelon {
namespace {

// An empty optional gives an object without the key, which is not the same as a key that holds
// null.
JsonValue obj(std::string_view key, std::optional<JsonValue> v) {
  if (!v) return JsonValue::object({});
  return JsonValue::object({{std::string(key), *v}});
}

// Prints a missing key as "absent", so that it cannot be mistaken for a stored null, which prints
// as null.
std::string dump_opt(const JsonValue& row, std::string_view key) {
  const JsonValue* v = row.find(key);
  return v ? v->dump() : "absent";
}

TEST(ValueOrder, CompareJsonOrderPlacesKindsAndNaNExplicitly) {
  JsonValue null_v, five(5), five_s("5"), one(1), one_f(1.0), m2(-2), three(3);
  JsonValue nan(std::nan("")), B("B"), a("a"), ab("ab"), abc("abc");
  using O = std::weak_ordering;
  // A null pointer stands for an absent value and sorts before a stored JSON null.
  EXPECT_EQ(compare_json_order(nullptr, &null_v), O::less);
  EXPECT_EQ(compare_json_order(nullptr, nullptr), O::equivalent);
  EXPECT_EQ(compare_json_order(&null_v, &null_v), O::equivalent);
  EXPECT_EQ(compare_json_order(&one, &one_f), O::equivalent);
  EXPECT_EQ(compare_json_order(&m2, &three), O::less);
  // Strings compare by byte, so capital B (0x42) comes before small a (0x61).
  EXPECT_EQ(compare_json_order(&B, &a), O::less);
  EXPECT_EQ(compare_json_order(&ab, &abc), O::less);
  // Mixed kinds are ordered by kind, and NaN after every number, so sorting is consistent.
  EXPECT_EQ(compare_json_order(&null_v, &five), O::less);
  EXPECT_EQ(compare_json_order(&five, &five_s), O::less);
  EXPECT_EQ(compare_json_order(&three, &nan), O::less);
  // NaN equals itself here, unlike in floating-point comparison. Without that, equal elements
  // would not be equivalent and a sort could not rely on the order.
  EXPECT_EQ(compare_json_order(&nan, &nan), O::equivalent);
}

TEST(ValueOrder, FlatOrderKeysCompareAsTheirValues) {
  // Every pair of a table of values of each kind (absent included): the flat keys give
  // compare_json_order's answer.
  std::vector<std::optional<JsonValue>> vals = {
      std::nullopt, JsonValue(), JsonValue(true), JsonValue(false), JsonValue(uint64_t{1}),
      JsonValue(int64_t{-7}), JsonValue(1.0), JsonValue(-0.0), JsonValue(0.0),
      JsonValue(std::nan("")), JsonValue(uint64_t{18446744073709551615u}), JsonValue(""),
      JsonValue("a"), JsonValue("ab"), JsonValue("B"), JsonValue(std::string("a\0b", 3)),
      JsonValue::array({JsonValue(1)}), JsonValue::array({}), JsonValue::object({})};
  // Runs over 19 by 19 values, so each pair is tried both ways round and each value also against
  // itself. The string with a zero byte is built with an explicit length, since a plain literal
  // would end at that byte.
  for (const auto& x : vals) {
    for (const auto& y : vals) {
      const JsonValue* a = x ? &*x : nullptr;
      const JsonValue* b = y ? &*y : nullptr;
      EXPECT_EQ(compare_order_keys(JsonOrderKey::of(a), JsonOrderKey::of(b)),
                compare_json_order(a, b))
          << (a ? a->dump() : "absent") << " vs " << (b ? b->dump() : "absent");
    }
  }
}

TEST(ValueOrder, MixedKeysSortConsistently) {
  // A strict weak order sorts any permutation of the same values into one sequence.
  std::vector<JsonValue> vals = {JsonValue(3), JsonValue("x"), JsonValue(), JsonValue(true),
                                 JsonValue(std::nan("")), JsonValue(-1.5),
                                 JsonValue::array({JsonValue(1)}), JsonValue(false)};
  auto sorted_dump = [](std::vector<JsonValue> v) {
    std::stable_sort(v.begin(), v.end(), [](const JsonValue& a, const JsonValue& b) {
      return compare_json_order(&a, &b) < 0;
    });
    std::string s;
    for (auto& x : v) s += x.dump() + " ";
    return s;
  };
  std::string want = sorted_dump(vals);
  // The first null is the JSON null and the second is NaN, which stands after the numbers 3 and
  // -1.5.
  EXPECT_EQ(want, "null false true -1.5 3 null \"x\" [1] ");  // NaN writes as null
  // A fixed seed keeps the 20 shuffles the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(vals.begin(), vals.end(), rng);
    EXPECT_EQ(sorted_dump(vals), want);
  }
}

TEST(ValueOrder, CmpByDisplayOrdersNonNumbersByTextThenNumbers) {
  std::vector<JsonValue> rows = {obj("k", JsonValue(10)), obj("k", JsonValue("x")),
                                 obj("k", JsonValue(2)), obj("k", std::nullopt),
                                 obj("k", JsonValue(true))};
  auto order = [&](bool asc) {
    std::vector<step::SortKey> keys = {{"k", asc}};
    // Sorts a copy, so the ascending and the descending run start from the same row order.
    auto r = rows;
    std::stable_sort(r.begin(), r.end(),
                     [&](const JsonValue& a, const JsonValue& b) { return cmp_by_display(keys, a, b); });
    std::string s;
    for (auto& x : r) s += dump_opt(x, "k") + " ";
    return s;
  };
  // Non-numbers go by their JSON text, so "x" comes before true because a quote (0x22) is below
  // the letter t. Numbers follow and compare by value: 2 is before 10, though as text it would be
  // after. Descending reverses the whole sequence, including the absent row.
  EXPECT_EQ(order(true), "absent \"x\" true 2 10 ");
  EXPECT_EQ(order(false), "10 2 true \"x\" absent ");
  std::vector<step::SortKey> asc = {{"k", true}};
  // JSON text, not raw bytes: "a " < "a" (space before the closing quote), "a!" < "a\n".
  EXPECT_TRUE(cmp_by_display(asc, obj("k", JsonValue("a ")), obj("k", JsonValue("a"))));
  // In JSON text the newline is written as a backslash (0x5C) and n, which is above the
  // exclamation mark (0x21). The raw newline byte (0x0A) would give the opposite order.
  EXPECT_TRUE(cmp_by_display(asc, obj("k", JsonValue("a!")), obj("k", JsonValue("a\n"))));
}

TEST(ValueOrder, RowsOrderByPutsAbsentFirstAscendingAndLastDescending) {
  JsonValue has = obj("k", JsonValue(1)), lacks = obj("j", JsonValue(1));
  std::vector<step::SortKey> asc = {{"k", true}}, desc = {{"k", false}};
  EXPECT_TRUE(cmp_payloads_order_by(asc, &lacks, &has));
  EXPECT_TRUE(cmp_payloads_order_by(desc, &has, &lacks));
  // A missing payload counts like a payload without the key, so it also goes last when descending.
  EXPECT_TRUE(cmp_payloads_order_by(desc, &has, nullptr));
  // A row is not before itself; sorting needs this strictness.
  EXPECT_FALSE(cmp_payloads_order_by(asc, &has, &has));
}

TEST(ValueOrder, CmpOpMatchesNeverConvertsKinds) {
  // Numbers compare as doubles, so 9007199254740993 (2 to the 53rd, plus 1) rounds to
  // 9007199254740992 and equals it. Two strings compare as text, which puts "10" below "9", while
  // a number against a string is neither equal nor less. NaN fails Lte, and ILike ignores case,
  // takes % as a wildcard and matches no number.
  struct Case {
    JsonValue l;
    CmpOp op;
    JsonValue r;
    bool want;
  } cases[] = {
      {JsonValue(1), CmpOp::Eq, JsonValue(1.0), true},
      {JsonValue("5"), CmpOp::Eq, JsonValue(5), false},
      {JsonValue(), CmpOp::Eq, JsonValue(), true},
      {JsonValue(), CmpOp::Neq, JsonValue(0), true},
      {JsonValue(9007199254740993ull), CmpOp::Eq, JsonValue(9007199254740992ull), true},
      {JsonValue("10"), CmpOp::Lt, JsonValue("9"), true},
      {JsonValue(10), CmpOp::Lt, JsonValue("9"), false},
      {JsonValue(std::nan("")), CmpOp::Lte, JsonValue(1), false},
      {JsonValue("abc"), CmpOp::ILike, JsonValue("A%"), true},
      {JsonValue(5), CmpOp::ILike, JsonValue("5"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmp_op_matches(c.l, c.op, c.r), c.want)
        << c.l.dump() << " " << cmp_op_name(c.op) << " " << c.r.dump();
}

TEST(ValueOrder, StrictEqualityKeepsNumberRepresentations) {
  EXPECT_FALSE(strict_json_equal(JsonValue(1), JsonValue(1.0)));
  EXPECT_TRUE(json_filter_equal(JsonValue(1), JsonValue(1.0)));
  // The filter equality treats 1 and 1.0 as equal at the top level, but not inside an array, where
  // the representation counts again.
  JsonValue a1 = JsonValue::array({JsonValue(1)}), a1f = JsonValue::array({JsonValue(1.0)});
  EXPECT_FALSE(json_filter_equal(a1, a1f));
  EXPECT_TRUE(strict_json_equal(JsonValue::object({{"a", JsonValue(1)}}),
                                JsonValue::object({{"a", JsonValue(1)}})));
}

}  // namespace
}  // namespace quvelon
