/*
 * Checks the scalar functions called by name, the UUID makers and the timestamp helpers beneath
 * the date functions. Most results come from one table that feeds JSON arguments to the evaluator
 * and compares the JSON it returns; in that table, an unknown function or an unsuitable argument
 * gives null rather than an exception. Ages are measured against the real clock, so their
 * arguments are built from the current time.
 */
#include "scalar/scalar.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scalar/timestamp.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Takes the arguments by value and moves them on, so the table keeps its own copy and can still
// print it when a case fails.
JsonValue call(std::string_view name, std::vector<JsonValue> args) {
  return eval_scalar_function(name, std::move(args));
}

TEST(ScalarFunctions, TableOfResults) {
  struct Case {
    const char* name;
    std::vector<JsonValue> args;
    JsonValue want;
  };
  // Text is counted in characters: the accented word has 6 bytes but length 5. SUBSTRING starts at
  // 1, also takes "2_3" as start and length, and treats the float start 2.0 as if it were 1.
  // CONCAT skips non-strings. Date parts are taken in UTC: 23:30 at -02:00 on 31 March is 01:30 on
  // 1 April, hence quarter 2 and hour 1. Leap second 60 reads as 59, and an unknown DATE_TRUNC
  // unit leaves the time unchanged.
  const std::vector<Case> cases = {
      {"length", {JsonValue("h\xc3\xa9llo")}, JsonValue(uint64_t{5})},
      {"LENGTHS", {JsonValue("x")}, JsonValue()},
      {"LENGTH", {JsonValue(5)}, JsonValue()},
      {"UPPER", {JsonValue("stra\xc3\x9f" "e")}, JsonValue("STRASSE")},
      {"CONCAT", {JsonValue("a"), JsonValue("b"), JsonValue(3)}, JsonValue("ab")},
      {"REPLACE", {JsonValue("aaa"), JsonValue("aa"), JsonValue("b")}, JsonValue("ba")},
      {"REPLACE", {JsonValue("abc"), JsonValue(""), JsonValue("-")}, JsonValue("-a-b-c-")},
      {"SUBSTRING", {JsonValue("hello"), JsonValue(2), JsonValue(3)}, JsonValue("ell")},
      {"SUBSTRING", {JsonValue("hello"), JsonValue(2.0), JsonValue(3)}, JsonValue("hel")},
      {"SUBSTRING", {JsonValue("hello"), JsonValue("2_3")}, JsonValue("ell")},
      {"SUBSTRING", {JsonValue("hello"), JsonValue("x_3")}, JsonValue()},
      {"SUBSTRING", {JsonValue("h\xc3\xa9llo"), JsonValue(2), JsonValue(1)}, JsonValue("\xc3\xa9")},
      {"RTRIM", {JsonValue(" a \xe3\x80\x80")}, JsonValue(" a")},
      {"LTRIM", {JsonValue(" a ")}, JsonValue("a ")},
      {"YEAR", {JsonValue("2024-03-31T23:30:00-02:00")}, JsonValue(uint64_t{2024})},
      {"QUARTER", {JsonValue("2024-03-31T23:30:00-02:00")}, JsonValue(uint64_t{2})},
      {"HOUR", {JsonValue("2024-03-31T23:30:00-02:00")}, JsonValue(uint64_t{1})},
      {"SECOND", {JsonValue("2016-12-31T23:59:60Z")}, JsonValue(uint64_t{59})},
      {"MONTH", {JsonValue("2024-03-31")}, JsonValue()},
      {"MONTH", {JsonValue("2024-02-30T00:00:00Z")}, JsonValue()},
      {"DOW", {JsonValue("2024-01-07T12:00:00Z")}, JsonValue(uint64_t{0})},
      {"DOW", {JsonValue("1969-12-31T12:00:00Z")}, JsonValue(uint64_t{3})},
      {"DATE_TRUNC", {JsonValue("quarter"), JsonValue("2024-05-17T10:20:30Z")},
       JsonValue("2024-04-01T00:00:00+00:00")},
      {"DATE_TRUNC", {JsonValue("second"), JsonValue("2024-05-17T10:20:30.123456Z")},
       JsonValue("2024-05-17T10:20:30+00:00")},
      {"DATE_TRUNC", {JsonValue("x"), JsonValue("2024-05-17T10:20:30.000001Z")},
       JsonValue("2024-05-17T10:20:30.000001+00:00")},
      {"DATE_TRUNC", {JsonValue("day"), JsonValue("yesterday")}, JsonValue()},
      {"AGE_DAYS", {JsonValue("yesterday")}, JsonValue()},
      {"JSON_ARRAY_LENGTH", {JsonValue(json::Array{})}, JsonValue(uint64_t{0})},
      {"JSON_ARRAY_LENGTH", {JsonValue("[]")}, JsonValue()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << (c.args.empty() ? "" : c.args[0].dump());
}

TEST(ScalarFunctions, AgeCountsWholeUnitsTowardZero) {
  const int64_t now = unix_now_seconds();
  // 36 hours are 1.5 days, which gives 1, and the future case below gives -1 where rounding down
  // would give -2. The half day also leaves room for the clock to advance between the two
  // readings.
  EXPECT_EQ(call("AGE_DAYS", {JsonValue(now - 36 * 3600)}), JsonValue(int64_t{1}));
  EXPECT_EQ(call("AGE_DAYS", {JsonValue(now + 36 * 3600)}), JsonValue(int64_t{-1}));
  EXPECT_EQ(call("AGE_HOURS", {JsonValue(now - 7200)}), JsonValue(int64_t{2}));
  // A number is read as seconds since 1970, so 0 gives the count of whole days since then.
  EXPECT_EQ(call("AGE_DAYS", {JsonValue(0)}), JsonValue(now / 86400));
}

TEST(ScalarFunctions, UuidsCarryTheirVersion) {
  std::string v4 = make_uuid_v4();
  ASSERT_EQ(v4.size(), 36u);
  // Index 14 follows 8 digits, a dash, 4 digits and a dash, which is where the version digit
  // stands.
  EXPECT_EQ(v4[14], '4');
  EXPECT_NE(v4, make_uuid_v4());
  // The first three are spellings of the standard DNS namespace: plain digits, URN, and braces
  // with capitals. The last cannot be read as a UUID, and the equal result shows that it falls
  // back to that same namespace.
  const char* ns_forms[] = {"6ba7b8109dad11d180b400c04fd430c8",
                            "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                            "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "no uuid at all"};
  for (const char* ns : ns_forms)
    EXPECT_EQ(make_uuid_v5(ns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d") << ns;
}

TEST(Timestamps, ParseAndFormat) {
  EXPECT_EQ(parse_timestamp_text(JsonValue("2024-01-02")), std::optional<int64_t>(1704153600));
  EXPECT_EQ(parse_timestamp_text(JsonValue("2024-01-02 00:00:10")), std::optional<int64_t>(1704153610));
  EXPECT_EQ(parse_timestamp_text(JsonValue("2024-01-02T00:01")), std::optional<int64_t>(1704153660));
  // Numbers are cut to whole seconds instead of being refused: too large a value stops at the
  // limit, NaN becomes 0, and -2.7 becomes -2.
  EXPECT_EQ(parse_timestamp_text(JsonValue(1e300)), std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(parse_timestamp_text(JsonValue(std::nan(""))), std::optional<int64_t>(0));
  EXPECT_EQ(parse_timestamp_text(JsonValue(-2.7)), std::optional<int64_t>(-2));
  EXPECT_FALSE(parse_timestamp_text(JsonValue("2024-01-02T")));
  // The nanoseconds count forward from the second, even before 1970: -1 s plus 0.25 s is
  // 23:59:59.250. A zero fraction, as in the next check, is not printed.
  EXPECT_EQ(format_timestamp_utc({-1, 250000000}), "1969-12-31T23:59:59.250+00:00");
  EXPECT_EQ(format_timestamp_utc({0, 0}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace quvelon
