// The text forms of Hit and EdgeHit, checked without an interpreter.
#include "../../../wrappers/python/src/text_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quvelon::py {
namespace {

TEST(HitTextForm, PayloadIsCutToEightyBytesAtACharacterBoundary) {
  const std::string eighty(80, 'x');
  EXPECT_EQ(hit_text_form("a/1", eighty), "Hit(slug=\"a/1\", payload=" + eighty + ")");
  EXPECT_EQ(hit_text_form("a/1", eighty + "y"), "Hit(slug=\"a/1\", payload=" + eighty + ")");
  // A two-byte character across the cut is left out whole.
  const std::string cut_inside = std::string(79, 'x') + "\xc3\xa9" + "zz";
  EXPECT_EQ(hit_text_form("a/1", cut_inside),
            "Hit(slug=\"a/1\", payload=" + std::string(79, 'x') + ")");
  EXPECT_EQ(hit_text_form("a/1", std::nullopt), "Hit(slug=\"a/1\", payload=None)");
  EXPECT_EQ(hit_text_form("", std::string("{}")), "Hit(slug=\"\", payload={})");
}

TEST(HitTextForm, SlugIsQuotedWithEscapes) {
  const struct {
    std::string slug;
    const char* shown;
  } cases[] = {
      {"q\"u\\o", R"("q\"u\\o")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\xa0 \xc3\xa9", R"("\u{a0} é")"},           // no-break space escaped, é shown
      {"e\xcc\x81", R"("e\u{301}")"},                    // combining accent escaped
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u{200b}\u{feff}")"},  // format characters
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // an emoji shows as itself
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},            // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.slug);
    EXPECT_EQ(out, c.shown) << c.shown;
  }
}

TEST(EdgeHitTextForm, AbsentPartsShowAsNone) {
  EXPECT_EQ(edge_hit_text_form(std::nullopt, std::nullopt, std::nullopt),
            "EdgeHit(from=None, to=None, type=None)");
  EXPECT_EQ(edge_hit_text_form(std::string("a/1"), std::nullopt, std::string("k\"")),
            R"(EdgeHit(from=Some("a/1"), to=None, type=Some("k\"")))");
}

}  // namespace
}  // namespace quvelon::py
