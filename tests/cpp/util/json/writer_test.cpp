/*
 * Exercises JSON output for single numbers and strings, for whole values through to_string, and
 * for objects assembled by ObjectWriter. The write functions append to a string the caller owns,
 * so pieces can be joined. Where text must survive a round trip, it goes back through parse and is
 * compared.
 */
#include "util/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quvelon::json {
namespace {

std::string f64(double d) {
  std::string s;
  write_f64(s, d);
  return s;
}
std::string f32(float f) {
  std::string s;
  write_f32(s, f);
  return s;
}

TEST(JsonWriter, F64IsShortestRoundTripWithFractionKept) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation gives way to an exponent between 1e15 and 1e16, and between 1e-5 and 1e-6.
  // Whole numbers keep .0 so they read back as doubles.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1 / std::log(16.0), "0.36067376022224085"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1500.0, "1500.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64(c.v), c.text);
    // NaN and the infinities became null, so there is no double to read back. The sign of -0.0
    // rests on the text check above, since -0.0 == 0.0.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(parse(f64(c.v)).as_f64(), c.v) << c.text;
    }
  }
}

TEST(JsonWriter, F32IsShortestForTheFloatNotTheWidenedDouble) {
  // Widening 0.1f first would expose digits such as 0.10000000149011612. The exponent limits
  // differ from those for doubles: 1e-6 stays plain, 1e13 does not.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.25f, "0.25"},
      {1500.0f, "1500.0"},
      {0.000001f, "0.000001"},
      {1e12f, "1000000000000.0"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e13f, "1e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.text);
}

TEST(JsonWriter, StringsUseTheExactEscapeSet) {
  std::string out;
  write_string(out, std::string("\t\"\x01\\/\x7f\b\f\n\r\x1f\xc3\xa9", 13));
  EXPECT_EQ(out, "\"\\t\\\"\\u0001\\\\/\x7f\\b\\f\\n\\r\\u001f\xc3\xa9\"");
}

TEST(JsonWriter, WriteReadWriteIsByteIdentical) {
  const char* corpus[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":-1.5,"e":"x\ty"},"f":18446744073709551615})",
      R"([0.36067376022224085,1e+300,-0.0,0.1,-9223372036854775808,"\u0001é/"])",
      R"({"":{},"\u0000":[],"z":[[[]]]})",
  };
  for (const char* text : corpus) {
    // Parsing may reorder keys and drop spacing, so the first output is the reference, not the
    // input.
    const std::string once = to_string(parse(text));
    EXPECT_EQ(to_string(parse(once)), once);
  }
  EXPECT_EQ(to_string(parse(R"( { "b" : 1 , "a" : [ 2 , 3.0 ] } )")), R"({"a":[2,3.0],"b":1})");
  EXPECT_EQ(to_string(parse("18446744073709551615")), "18446744073709551615");
}

TEST(JsonWriter, ObjectWriterSeparatesMembers) {
  std::string out;
  // Each value must be appended to the same string right after its key; end() closes the object.
  ObjectWriter w(out);
  w.key("from");
  write_string(out, "a/b");
  w.key("n");
  write_u64(out, 3);
  w.end();
  EXPECT_EQ(out, R"({"from":"a/b","n":3})");
}

}  // namespace
}  // namespace quvelon::json

namespace quvelon::json {
namespace {

// The word-at-a-time scans of the writer and the reader must flag every
// special byte wherever it falls in a word.
TEST(JsonWriter, EveryByteAtEveryOffsetEscapesAndReadsBack) {
  auto naive = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      static constexpr char kHex[] = "0123456789abcdef";
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\b') out += "\\b";
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\f') out += "\\f";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20) out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  for (int c = 0; c < 0x80; ++c) {
    for (size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = static_cast<char>(c);
      // The string has 19 bytes here, so é goes in at 10 and later positions shift by two. In
      // eight-byte words that makes two full words and a five-byte tail, with high-bit bytes in
      // the second word.
      s.insert(s.size() > 10 ? 10 : 0, "\xc3\xa9");
      std::string out;
      write_string(out, s);
      ASSERT_EQ(out, naive(s)) << c << " at " << at;
      ASSERT_EQ(parse(out).as_string(), s) << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quvelon::json
