#include "util/json/rawscan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quvelon {
namespace {

std::string scan1(std::string_view doc, std::string_view key, ScanEnd* end = nullptr) {
  std::string_view v;
  ScanEnd e = scan_top_level_member(doc, key, v);
  if (end) *end = e;
  return v.data() ? std::string(v) : std::string("<absent>");
}

TEST(RawScan, OnlyTopLevelMembersAreFound) {
  // The nested k and the k spelled inside a string must not be taken.
  EXPECT_EQ(scan1(R"({"a":{"k":1},"k":2})", "k"), "2");
  EXPECT_EQ(scan1(R"({"k":2,"o":{"k":1}})", "k"), "2");
  EXPECT_EQ(scan1(R"({"s":"\"k\":9","t":[{"k":3}]})", "k"), "<absent>");
  EXPECT_EQ(scan1(R"({"s":"x\\","k":5})", "k"), "5");  // escaped backslash ends the string
}

TEST(RawScan, ValueTextsAreDelimitedWhole) {
  const std::string doc =
      R"({"a":"q\"]x","b":["]",{"c":[1,2]}],"c" : -1.5e3 ,"d":null,"e":true})";
  EXPECT_EQ(scan1(doc, "a"), R"("q\"]x")");
  EXPECT_EQ(scan1(doc, "b"), R"(["]",{"c":[1,2]}])");
  EXPECT_EQ(scan1(doc, "c"), "-1.5e3");  // white space around the colon is allowed
  EXPECT_EQ(scan1(doc, "d"), "null");
  EXPECT_EQ(scan1(doc, "e"), "true");
}

TEST(RawScan, EndKindsTellAbsentFromCutOff) {
  ScanEnd e;
  EXPECT_EQ(scan1(R"({"a":1})", "z", &e), "<absent>");
  EXPECT_EQ(e, ScanEnd::Complete);
  // A prefix window: the number cut at the end is not taken as found.
  EXPECT_EQ(scan1(R"({"a":1,"z":12)", "z", &e), "<absent>");
  EXPECT_EQ(e, ScanEnd::Truncated);
  EXPECT_EQ(scan1(R"({"a":"unterminated)", "z", &e), "<absent>");
  EXPECT_EQ(e, ScanEnd::Truncated);
  EXPECT_EQ(scan1(R"([1,2])", "a", &e), "<absent>");
  EXPECT_EQ(e, ScanEnd::Malformed);
  EXPECT_EQ(scan1("", "a", &e), "<absent>");
  EXPECT_EQ(e, ScanEnd::Malformed);
}

TEST(RawScan, EscapedStoredKeysCompareDecoded) {
  EXPECT_EQ(scan1(R"({"a\"b":1})", "a\"b"), "1");
  EXPECT_EQ(scan1(R"({"\u0061":7})", "a"), "7");
}

TEST(RawScan, SeveralKeysInOnePass) {
  std::vector<std::string_view> keys = {"z", "a", "m"};
  std::vector<std::string_view> vals(3);
  EXPECT_EQ(scan_top_level_members(R"({"a":1,"m":{"z":0},"z":"x"})", keys, vals),
            ScanEnd::Complete);
  EXPECT_EQ(vals[0], "\"x\"");
  EXPECT_EQ(vals[1], "1");
  EXPECT_EQ(vals[2], R"({"z":0})");
}

}  // namespace
}  // namespace quvelon
