// The one walk of a document's top-level members, seen through each reader
// that rides it.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/stamp.h"
#include "util/json/raw.h"
#include "util/json/rawscan.h"

namespace quvelon {
namespace {

// Every reader of top-level members rides the one walk: the member lookup, the
// field scanner of filters and the stamper's lookup agree on what a text holds
// and on which texts they cannot follow.
TEST(JsonRaw, MemberReadersAgreeOnEveryText) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;  // nullptr: absent or not followable
  };
  const Case cases[] = {
      {R"({"k":1})", "k", "1"},
      {R"( { "a" : [1,{"k":"]"}] , "k" : "x\"}" } )", "k", R"("x\"}")"},
      {R"({"k":{"k":2},"k":3})", "k", "3"},
      {R"({"a":{"k":2}})", "k", nullptr},
      {R"({"s":"\"k\":9"})", "k", nullptr},
      {R"({})", "k", nullptr},
      {R"({"k":1,"k")", "k", nullptr},
      {R"({"k":1)", "k", nullptr},
      {R"({"k":1,})", "k", nullptr},
      {R"({"k"::1})", "k", nullptr},
      {R"([{"k":1}])", "k", nullptr},
      {"", "k", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto member = json::find_member(c.text, c.key);
    std::string_view scanned;
    const ScanEnd end = scan_top_level_member(c.text, c.key, scanned);
    const auto stamped = find_top_level_value(c.text, c.key);
    if (c.value == nullptr) {
      EXPECT_FALSE(member.has_value());
      EXPECT_FALSE(end == ScanEnd::Complete && scanned.data() != nullptr);
      EXPECT_FALSE(stamped.has_value());
    } else {
      ASSERT_TRUE(member.has_value());
      EXPECT_EQ(member->value, c.value);
      EXPECT_EQ(end, ScanEnd::Complete);
      EXPECT_EQ(scanned, c.value);
      EXPECT_EQ(stamped, std::optional<std::string_view>(c.value));
    }
  }
}

}  // namespace
}  // namespace quvelon
