/*
 * Checks the JSON parser from four sides: exact error messages with positions, number and string
 * decoding, nesting depth, and agreement between reading from memory and from a file descriptor.
 * Skipping a value is tested beside parsing it, because skipping has no depth limit but must still
 * refuse bad syntax. At the end a seeded generator builds random values, which are written to
 * text, parsed back and compared.
 */
#include "util/json/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/json/value.h"

namespace quvelon::json {
namespace {

// The fallback text matches none of the expected messages, so a faulty text that parses without an
// error fails its case.
std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonReader, SyntaxErrorsCarryMessageLineAndColumn) {
  // Columns count bytes from 1 and restart after a newline. At the end of input the column is the
  // number of bytes read on that line: "[1,2" gives 4, and an empty text gives 0. Otherwise it
  // usually names the offending byte, as in "[1 2]", where the 2 stands at column 4.
  const struct {
    std::string_view text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersKeepTheirForm) {
  // Integers stay exact as far as 64 bits reach and turn into doubles one step beyond.
  // 18446744073709551615 is still U64, while the next number is 2 to the power 64, which a double
  // holds exactly, so the equality below is sound.
  EXPECT_EQ(parse("18446744073709551615").kind(), Kind::U64);
  EXPECT_EQ(parse("18446744073709551615").as_u64(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808").as_i64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551616").as_f64(), 18446744073709551616.0);
  EXPECT_EQ(parse("-9223372036854775809").kind(), Kind::F64);
  // No integer type can hold a negative zero, so "-0" has to become a double to keep its sign. The
  // sign bit is tested because -0.0 == 0.0 is true.
  const Value negzero = parse("-0");
  ASSERT_TRUE(negzero.is_f64());
  EXPECT_TRUE(std::signbit(negzero.as_f64()));
  // Underflow quietly gives zero, whereas the overflowing 1e400 in the error table is refused.
  EXPECT_EQ(parse("1e-400").as_f64(), 0.0);
  EXPECT_EQ(parse("2.5E+2").as_f64(), 250.0);
  EXPECT_EQ(parse("0.1").as_f64(), 0.1);
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").as_string(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse("\"\xe2\x82\xac \xf0\x9f\x98\x80\"").as_string(), "\xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(parse(R"("\u0000")").as_string(), std::string(1, '\0'));
}

TEST(JsonReader, DepthLimitIs127LevelsForValuesButNotForSkipping) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(parse(nested(127)));
  // The 128th opening bracket is the one refused, hence column 128.
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  const std::string deep = nested(100000);
  Reader r(deep);
  EXPECT_NO_THROW(r.skip_value());
  EXPECT_NO_THROW(r.finish());
  // The brackets balance: 5000 open, one closes after the comma and 4999 follow. The trailing
  // comma is therefore the only fault, and skipping has to notice it at depth 5000.
  const std::string malformed = std::string(5000, '[') + "1,]" + std::string(4999, ']');
  Reader bad(malformed);
  EXPECT_THROW(bad.skip_value(), Error);
}

TEST(JsonReader, FileInputMatchesTextInputAcrossBufferBoundaries) {
  // Long strings, escapes and multi-byte characters straddle the 8 KiB window.
  std::string doc = "{\"k\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) doc += ",";
    // The padding of 0 to 36 bytes changes from record to record, so different parts of a record
    // fall on the buffer boundaries. The product needs 64 bits, as 2999 * 1234567 is 3702466433.
    doc += "{\"s\":\"x\\n\xc3\xa9\xf0\x9f\x98\x80" + std::string(i % 37, 'y') + "\",\"n\":" +
           std::to_string(int64_t{i} * 1234567) + ".25e-3,\"u\":\"\\u00e9\"}";
  }
  doc += "]}";
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(doc.data(), 1, doc.size(), f);
  // The parser reads the descriptor directly, so bytes still held in the stdio buffer must be
  // flushed first and the shared file offset set back to 0.
  std::fflush(f);
  ::lseek(fileno(f), 0, SEEK_SET);
  EXPECT_EQ(parse_file(fileno(f)), parse(doc));

  // A fault far into the file is reported at its line and column.
  std::string bad = std::string(20000, ' ') + "\n\n" + std::string(9000, ' ') + "[1,]";
  ::ftruncate(fileno(f), 0);
  ::lseek(fileno(f), 0, SEEK_SET);
  std::fwrite(bad.data(), 1, bad.size(), f);
  std::fflush(f);
  ::lseek(fileno(f), 0, SEEK_SET);
  try {
    parse_file(fileno(f));
    FAIL();
  } catch (const Error& e) {
    // The third line holds 9000 spaces and then "[1,]", whose closing bracket is the fourth byte,
    // giving column 9004.
    EXPECT_STREQ(e.what(), "trailing comma at line 3 column 9004");
  }
  std::fclose(f);
}

}  // namespace
}  // namespace quvelon::json

namespace quvelon::json {
namespace {

// Random documents: every kind, strings with escapes and multi-byte
// characters, doubles across the whole range (subnormals included).
struct Gen {
  // The xorshift state must not be zero, since zero would only produce zero again. The fixed start
  // makes each run build the same documents.
  uint64_t s = 0x2545F4914F6CDD1DULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::string str() {
    static const char* kPieces[] = {"a", "Z", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "{", "]"};
    std::string s;
    const int n = static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) s += kPieces[next() % 15];
    return s;
  }
  Value value(int depth) {
    // Containers are cases 6 and up, so below depth 4 only the six scalar kinds remain and the
    // recursion ends.
    switch (next() % (depth > 4 ? 6 : 8)) {
      case 0: return Value();
      case 1: return Value(next() % 2 == 0);
      case 2: return Value(next() >> (next() % 64));
      // The shift of at least 1 keeps the number within int64_t. Negating and subtracting 1 then
      // covers -1 down to INT64_MIN without overflow.
      case 3: return Value(-static_cast<int64_t>(next() >> (1 + next() % 63)) - 1);
      case 4: {
        double d;
        // Random bits can spell NaN or an infinity, which JSON cannot express, so those are drawn
        // again.
        do {
          const uint64_t bits = next();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return Value(d);
      }
      case 5: return Value(str());
      case 6: {
        Array a;
        const int n = static_cast<int>(next() % 5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        const int n = static_cast<int>(next() % 5);
        for (int i = 0; i < n; ++i) o.emplace_back(str(), value(depth + 1));
        return Value::object(std::move(o));
      }
    }
  }
};

TEST(JsonReader, RandomDocumentsRoundTripExactly) {
  Gen g;
  for (int i = 0; i < 3000; ++i) {
    const Value v = g.value(0);
    const std::string text = to_string(v);
    const Value back = parse(text);
    ASSERT_EQ(back, v) << text;
    // Writing the parsed value again must give identical text, which would also reveal a
    // difference that the comparison of values lets pass.
    ASSERT_EQ(to_string(back), text);
    Reader r(text);
    r.skip_value();
    r.finish();
  }
}

}  // namespace
}  // namespace quvelon::json
