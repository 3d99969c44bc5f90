/*
 * Checks the byte-level writers against ByteReader: varints, zigzag codes, fixed-width integers
 * and floats. Most tests write into a string and read it back, while malformed input is spelled
 * out byte by byte. A read that fails must leave both the cursor and the output variable as they
 * were, so a caller can tell a refusal from a partial read.
 */
#include "util/coding.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

namespace quvelon {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Nine 0xff bytes supply 63 one bits and ask for another byte, so `last` alone decides bit 63, any
// overflow and whether the encoding ends at ten bytes.
std::string ten_bytes_ending_in(int last) {
  std::string s(9, '\xff');
  s.push_back(static_cast<char>(last));
  return s;
}

TEST(Varint, DecodesValidAndRefusesMalformedEncodingsUnderEachRule) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Each byte carries seven bits, so the tenth starts at bit 63. With 0x02 its only set bit would
  // land on bit 64: strict refuses, lenient drops it and keeps the 63 ones, kMax >> 1. With 0x7f
  // the lowest bit fills bit 63 and the rest are dropped, giving kMax.
  const struct {
    const char* what;
    std::string in;
    bool ok;
    uint64_t value;
    bool lenient_ok;
    uint64_t lenient_value;
  } cases[] = {
      // what the strict rule answers, then what the lenient rule answers
      {"zero", bytes({0x00}), true, 0, true, 0},
      {"one byte max", bytes({0x7f}), true, 127, true, 127},
      {"two bytes", bytes({0x80, 0x01}), true, 128, true, 128},
      {"u32 max", bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), true, 0xffffffffULL, true, 0xffffffffULL},
      {"ten bytes, u64 max", ten_bytes_ending_in(0x01), true, kMax, true, kMax},
      {"ten bytes, 2^63", std::string(9, '\x80') + "\x01", true, 1ULL << 63, true, 1ULL << 63},
      {"empty", "", false, 0, false, 0},
      {"truncated", bytes({0x80}), false, 0, false, 0},
      {"truncated after nine", std::string(9, '\xff'), false, 0, false, 0},
      {"overlong zero", bytes({0x80, 0x00}), false, 0, true, 0},
      {"overlong 127", bytes({0xff, 0x00}), false, 0, true, 127},
      {"overlong ten bytes", ten_bytes_ending_in(0x00), false, 0, true, kMax >> 1},
      {"tenth byte carries bit 64", ten_bytes_ending_in(0x02), false, 0, true, kMax >> 1},
      {"tenth byte carries high bits", ten_bytes_ending_in(0x7f), false, 0, true, kMax},
      {"tenth byte continues", ten_bytes_ending_in(0x81), false, 0, false, 0},
      {"eleven bytes", std::string(10, '\xff') + "\x01", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    ByteReader r(c.in);
    // A sentinel that no case decodes to, so a write to the output on failure shows up.
    uint64_t v = 12345;
    EXPECT_EQ(r.varint(&v), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.what;
      EXPECT_TRUE(r.empty()) << c.what;
    } else {
      EXPECT_EQ(v, 12345u) << c.what << ": output written on failure";
      EXPECT_EQ(r.remaining(), c.in.size()) << c.what << ": cursor moved on failure";
    }
  }
  // Lenient accepts overlong forms and surplus high bits, but still refuses truncated input and a
  // tenth byte that asks for more. On success it consumes the whole encoding, on failure nothing.
  for (const auto& c : cases) {
    ByteReader r(c.in);
    uint64_t v = 12345;
    EXPECT_EQ(r.varint(&v, ByteReader::VarintRule::Lenient), c.lenient_ok) << c.what;
    EXPECT_EQ(v, c.lenient_ok ? c.lenient_value : 12345u) << c.what;
    EXPECT_EQ(r.remaining(), c.lenient_ok ? 0u : c.in.size()) << c.what;
  }
}

TEST(Varint, RoundTripsBoundaryValuesInShortestForm) {
  for (int bits = 0; bits <= 64; ++bits) {
    for (int delta : {-1, 0}) {
      // Shifting by 64 is undefined, hence the separate branch for the maximum. At bits 0 and
      // delta -1 the unsigned sum wraps to 0, which brings zero into the test.
      const uint64_t v = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                    : (uint64_t{1} << bits) + static_cast<uint64_t>(delta);
      std::string s;
      put_varint(s, v);
      // Zero has bit width 0 yet still takes a byte. For 127 the width is 7 and (7 + 6) / 7 is 1;
      // for 128 it is 8 and the result is 2.
      const size_t significant = v == 0 ? 1 : static_cast<size_t>(std::bit_width(v));
      EXPECT_EQ(s.size(), (significant + 6) / 7) << v;
      // The raw-memory writer and the length agree with the string writer.
      char raw[10];
      // Ten bytes are enough for `raw`, since 64 bits in groups of seven need ten groups.
      EXPECT_EQ(std::string_view(raw, write_varint(raw, v)), s) << v;
      EXPECT_EQ(varint_length(v), s.size()) << v;
      ByteReader r(s);
      uint64_t back = 0;
      ASSERT_TRUE(r.varint(&back)) << v;
      EXPECT_EQ(back, v);
      EXPECT_TRUE(r.empty());
    }
  }
}

// Non-negative v becomes 2v and negative v becomes -2v - 1, so the sign sits in the lowest bit and
// the two extremes take the two highest codes.
TEST(Zigzag, MapsSmallMagnitudesToSmallCodesAndRoundTrips) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t v;
    uint64_t code;
  } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {kMax, ~uint64_t{0} - 1}, {kMin, ~uint64_t{0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(zigzag_encode(c.v), c.code) << c.v;
    EXPECT_EQ(zigzag_decode(c.code), c.v) << c.v;
    std::string s;
    put_zigzag(s, c.v);
    ByteReader r(s);
    int64_t back = 0;
    ASSERT_TRUE(r.zigzag(&back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(FixedWidth, WritesLittleEndianAndReadsBack) {
  std::string s;
  put_u8(s, 0xab);
  put_u16(s, 0x0102);
  put_u32(s, 0x03040506);
  put_u64(s, 0x0708090a0b0c0d0eULL);
  put_i64(s, -2);
  put_f32(s, 1.5f);
  put_f64(s, -0.25);
  EXPECT_EQ(s.substr(0, 15), bytes({0xab, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c,
                                    0x0b, 0x0a, 0x09, 0x08, 0x07}));
  // The integers before this take 1 + 2 + 4 + 8 = 15 bytes with no padding. -2 is stored in two's
  // complement, and 1.5f follows at offset 23 as 0x3fc00000, low byte first.
  EXPECT_EQ(s.substr(15, 8), bytes({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(s.substr(23, 4), bytes({0x00, 0x00, 0xc0, 0x3f}));

  ByteReader r(s);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  int64_t e;
  float f;
  double g;
  // && evaluates left to right, so the reads follow the order of the writes; the reader must be
  // asked for the same widths in the same order.
  ASSERT_TRUE(r.u8(&a) && r.u16(&b) && r.u32(&c) && r.u64(&d) && r.i64(&e) && r.f32(&f) &&
              r.f64(&g));
  EXPECT_EQ(a, 0xab);
  EXPECT_EQ(b, 0x0102);
  EXPECT_EQ(c, 0x03040506u);
  EXPECT_EQ(d, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(e, -2);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(g, -0.25);
  EXPECT_TRUE(r.empty());
}

TEST(FixedWidth, NaNPayloadSurvivesTheRoundTrip) {
  const double nan = std::bit_cast<double>(0x7ff8000000000123ULL);
  std::string s;
  put_f64(s, nan);
  ByteReader r(s);
  double back;
  ASSERT_TRUE(r.f64(&back));
  // NaN never compares equal to itself, so the bit patterns are compared.
  EXPECT_EQ(std::bit_cast<uint64_t>(back), 0x7ff8000000000123ULL);
}

TEST(ByteReader, RefusesToReadPastTheEndAndKeepsItsPlace) {
  const std::string s = bytes({1, 2, 3});
  ByteReader r(s);
  uint32_t u32 = 7;
  // Four bytes are wanted and three are left; the read takes none of them.
  EXPECT_FALSE(r.u32(&u32));
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(r.remaining(), 3u);

  std::string_view view;
  EXPECT_FALSE(r.bytes(4, &view));
  EXPECT_FALSE(r.skip(4));
  // A length read from a file may be huge; it must not wrap the cursor.
  EXPECT_FALSE(r.bytes(std::numeric_limits<size_t>::max(), &view));
  EXPECT_FALSE(r.skip(std::numeric_limits<size_t>::max()));
  EXPECT_EQ(r.remaining(), 3u);

  ASSERT_TRUE(r.skip(1));
  ASSERT_TRUE(r.bytes(2, &view));
  EXPECT_EQ(view, bytes({2, 3}));
  // The view points into `s`, so it is valid only while that string lives unchanged.
  EXPECT_EQ(view.data(), s.data() + 1);  // borrowed, not copied
  EXPECT_TRUE(r.empty());
  uint8_t u8;
  EXPECT_FALSE(r.u8(&u8));

  ByteReader none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.u8(&u8));
}

}  // namespace
}  // namespace quvelon
