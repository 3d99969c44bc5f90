/*
 * Checks UTF-8 validation, lossy repair and encoding against tables of byte sequences. Validation
 * and repair share the same view of what is malformed, and the repaired text is passed back to the
 * validator. The tables hold std::string inputs, so a NUL byte counts as content.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quvelon {
namespace {

// U+FFFD in UTF-8; a std::string so the tables can join copies with +.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  const struct {
    const char* what;
    std::string in;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "plain ascii text, longer than eight bytes", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated at end", "abc\xE2\x82", false},
      {"bad byte after a long ascii run", "0123456789abcdef\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.in), c.valid) << c.what;
  // The result is a byte count: the cut-off E2 82 is left out, giving 3, while the complete é
  // below counts as two bytes, giving 5.
  EXPECT_EQ(utf8_valid_prefix("abc\xE2\x82"), 3u);
  EXPECT_EQ(utf8_valid_prefix("caf\xC3\xA9"), 5u);
}

// One replacement covers the longest start of a sequence that could still have become valid. In
// the standard example F1 80 80, E1 80 and C2 give one each, while 80 BF gives two because neither
// byte can start a sequence. ED cannot be followed by A0, so a surrogate gives three.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // The worked example of the Unicode standard's U+FFFD practice.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
      {"truncated four-byte is one error", "\xF0\x9F\x98", kFFFD},
      {"truncated three-byte before ascii", "\xE2\x82x", kFFFD + "x"},
      {"overlong: each byte", "\xC0\xAF", kFFFD + kFFFD},
      {"surrogate: each byte", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF: each byte", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"invalid leads", "\xFF\xFEx", kFFFD + kFFFD + "x"},
      {"new lead interrupts", "\xE2\xF0\x9F\x98\x80", kFFFD + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.what;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in))) << c.what;
  }
}

// Surrogates and values above 0x10FFFF are replaced; U+FFFF is still encoded as three bytes. The
// other rows sit on both sides of each change in length.
TEST(Utf8, EncodesCodePointsAndReplacesNonCharacters) {
  const struct {
    char32_t cp;
    std::string out;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFFFD},
      {0xDFFF, kFFFD},
      {0x110000, kFFFD},
  };
  for (const auto& c : cases) {
    std::string s;
    append_utf8(s, c.cp);
    EXPECT_EQ(s, c.out) << static_cast<uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace quvelon
