// The ordered byte map: exact, range and edit-distance lookups against a
// brute-force oracle, and damaged buffers that must read as "nothing".
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "util/byte_map.h"
#include "util/coding.h"
#include "util/roaring_bytes.h"

namespace quvelon {
namespace {

// Decodes keys to code points so that the oracle counts edits in characters: replacing é by b is
// one edit, although it changes two bytes to one.
std::u32string chars(std::string_view s) {
  // Test keys are ASCII or two-byte UTF-8 only.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else {
      // Joins 5 bits of the lead byte and 6 of the next: C3 A9 gives 0xC0 | 0x29 = 0xE9. A lead
      // byte must therefore have its second byte after it.
      out.push_back(((c & 0x1F) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3F));
      i += 2;
    }
  }
  return out;
}

// Keeps two rows of the usual edit-distance table. While row i is filled, prev[j] is the distance
// between the first i-1 characters of a and the first j of b.
uint32_t levenshtein(std::string_view a8, std::string_view b8) {
  const std::u32string a = chars(a8), b = chars(b8);
  std::vector<uint32_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
    std::swap(prev, cur);
  }
  // The last swap put the finished row into prev. For an empty a the loop does not run, and prev
  // still holds the first row, which gives the length of b.
  return prev[b.size()];
}

// Draws until n different keys exist, since the set drops repeats. Lengths run from 0 to 6, so the
// empty key can occur, and six letters allow 55987 keys in all; a larger n would never finish.
std::set<std::string> random_keys(std::mt19937& rng, size_t n) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "\xc3\xa9", "\xc3\xbc"};
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k;
    const size_t len = rng() % 7;
    for (size_t i = 0; i < len; ++i) k += alphabet[rng() % alphabet.size()];
    keys.insert(k);
  }
  return keys;
}

// Gives each key its rank as value. The set iterates in ascending byte order, which the builder
// requires.
std::string build(const std::set<std::string>& keys) {
  ByteMapBuilder b;
  uint64_t v = 0;
  for (const auto& k : keys) EXPECT_TRUE(b.insert(k, v++));
  return b.finish();
}

TEST(ByteMap, LookupsAgreeWithBruteForce) {
  std::mt19937 rng(7);
  const std::set<std::string> keys = random_keys(rng, 400);
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  const std::string bytes = build(keys);
  const auto map = ByteMap::open(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), keys.size());
  // Values are ranks, so the value of a key must be its index in sorted.
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(map->get(sorted[i]), i);
  EXPECT_FALSE(map->get("zz"));

  for (const std::string probe : {"", "a", "ab", "b\xc3\xa9", "dddddd", "c\xc3\xbc" "a"}) {
    std::vector<std::string> got;
    map->range_from(probe, [&](std::string_view k, uint64_t) {
      // Returning false ends the walk. The fifth key is stored before the test, so at most five
      // arrive, the same limit as in the oracle loop.
      got.emplace_back(k);
      return got.size() < 5;
    });
    std::vector<std::string> want;
    for (auto it = keys.lower_bound(probe); it != keys.end() && want.size() < 5; ++it) want.push_back(*it);
    EXPECT_EQ(got, want) << probe;

    for (uint32_t dist = 0; dist <= 3; ++dist) {
      std::vector<std::string> fuzzy, oracle;
      map->fuzzy(probe, dist, [&](std::string_view k, uint64_t v) {
        EXPECT_EQ(sorted[v], k);
        fuzzy.emplace_back(k);
      });
      for (const auto& k : sorted)
        if (levenshtein(k, probe) <= dist) oracle.push_back(k);
      // Compares the lists in order, so matches must arrive sorted by key and without repeats, not
      // just be the right set.
      EXPECT_EQ(fuzzy, oracle) << "probe '" << probe << "' distance " << dist;
    }
  }
}

TEST(ByteMap, BuilderRefusesKeysOutOfOrder) {
  ByteMapBuilder b;
  EXPECT_TRUE(b.insert("b", 1));
  EXPECT_FALSE(b.insert("b", 2));
  EXPECT_FALSE(b.insert("a", 2));
  EXPECT_TRUE(b.insert("ba", 2));
  // The refused inserts left no trace: just "b" and "ba" are counted.
  EXPECT_EQ(b.size(), 2u);
}

// Parts built side by side join into the map that one builder inserting
// every key makes; a part that does not sort after the keys so far is refused.
TEST(ByteMap, AppendedPartsEqualOneBuilder) {
  const std::vector<std::string> keys = {"a", "ab", "abc\x01", "b", "ba", "c\xc3\xa9", "d", "e", "ef"};
  ByteMapBuilder whole;
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(whole.insert(keys[i], 100 + i));
  const std::string want = whole.finish();
  ByteMapBuilder joined, empty;
  // The cuts make five parts, the first of them empty: keys 0-1, 2, 3-6 and 7-8 follow.
  const size_t cuts[] = {0, 0, 2, 3, 7, 9};
  for (size_t c = 0; c + 1 < std::size(cuts); ++c) {
    ByteMapBuilder part;
    for (size_t i = cuts[c]; i < cuts[c + 1]; ++i) part.insert(keys[i], i - cuts[c]);
    // The second argument is added to the values of the part. The part starting at key 3 holds 0
    // to 3 and is appended with 103, giving the 103 to 106 that the single builder stored.
    ASSERT_TRUE(joined.append(std::move(part), 100 + cuts[c]));
    EXPECT_EQ(part.size(), 0u);
  }
  EXPECT_TRUE(joined.append(std::move(empty), 5));
  EXPECT_EQ(joined.finish(), want);

  ByteMapBuilder a, late, tie;
  a.insert("m", 1);
  late.insert("l", 2);
  late.insert("z", 3);
  tie.insert("m", 4);
  // The part is refused whole because its first key "l" sorts before "m", although "z" alone would
  // fit. An equal first key is refused too, and the builder stays usable after both.
  EXPECT_FALSE(a.append(std::move(late), 0));
  EXPECT_FALSE(a.append(std::move(tie), 0));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.insert("n", 5));
}

TEST(ByteMap, DamagedBuffersNeverReadOutside) {
  std::mt19937 rng(11);
  const std::string good = build(random_keys(rng, 60));
  EXPECT_FALSE(ByteMap::open(""));
  // Eleven bytes are one short of the 12-byte header: four leading bytes, then the entry count in
  // bytes 4 to 11.
  EXPECT_FALSE(ByteMap::open(good.substr(0, 11)));
  EXPECT_FALSE(ByteMap::open("XXXX" + good.substr(4)));
  // An entry count larger than the buffer can hold is refused up front.
  std::string huge = good;
  for (int i = 4; i < 12; ++i) huge[i] = '\x7f';
  EXPECT_FALSE(ByteMap::open(huge));
  // Truncations and byte flips: whatever opens answers without faulting.
  for (int round = 0; round < 300; ++round) {
    std::string bad = good.substr(0, 12 + rng() % (good.size() - 12));
    // Odd rounds change one byte after the header instead of truncating. The XOR value is between
    // 1 and 255, never 0, so the byte really differs.
    if (round % 2) bad = good, bad[12 + rng() % (good.size() - 12)] ^= static_cast<char>(1 + rng() % 255);
    const auto map = ByteMap::open(bad);
    // A damaged buffer may still open, and its answers are then not checked; what counts is that
    // the three lookups return.
    if (!map) continue;
    (void)map->get("abc");
    map->range_from("b", [](std::string_view, uint64_t) { return true; });
    map->fuzzy("abcd", 2, [](std::string_view, uint64_t) {});
  }
}

TEST(RoaringBytes, ChecksStructureBeforeDecoding) {
  Roaring small;
  // 1 and 5 share the container with key 0, while 70000 is 65536 + 4464 and falls into the one
  // with key 1. The 5000 even numbers below exceed the 4096 values an array container holds, so
  // they form a bitset.
  small.addMany(3, std::vector<uint32_t>{1, 5, 70000}.data());
  Roaring dense;
  for (uint32_t i = 0; i < 5000; ++i) dense.add(i * 2);
  for (const Roaring* bm : {&small, &dense}) {
    std::string bytes;
    roaring_append_portable(bytes, *bm);
    const auto back = roaring_read_checked(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *bm);
    // Steps grow with the cut, so the header is tested densely and the long bitset with few cuts.
    // The extra byte below must fail as well: the data has to fill the buffer exactly.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 4)
      EXPECT_FALSE(roaring_read_checked(std::string_view(bytes).substr(0, cut))) << cut;
    EXPECT_FALSE(roaring_read_checked(bytes + "x"));
  }
  std::string bytes;
  roaring_append_portable(bytes, small);
  // Layout: cookie, size=2, two descriptors, two offsets, then the arrays.
  std::string unsorted = bytes;
  // Cookie and size take 8 bytes, descriptors 8 and offsets 8, so the first array starts at 24
  // with two bytes per value. Swapping the low bytes is enough, as the high ones are zero.
  std::swap(unsorted[24], unsorted[26]);  // values 1 and 5 of the first container
  EXPECT_FALSE(roaring_read_checked(unsorted));
  std::string keys_swapped = bytes;
  // Bytes 8 and 12 are the low bytes of the two container keys, so the keys now run 1, 0 instead
  // of ascending.
  std::swap(keys_swapped[8], keys_swapped[12]);
  EXPECT_FALSE(roaring_read_checked(keys_swapped));
  // A bitset whose stated cardinality is not its popcount.
  std::string wrong_card;
  roaring_append_portable(wrong_card, dense);
  // Byte 10 is the low byte of the cardinality, stored minus one: 4999 is 0x1387, and 0x87 + 1
  // makes it claim 5001 values without a carry.
  wrong_card[10] = static_cast<char>(wrong_card[10] + 1);
  EXPECT_FALSE(roaring_read_checked(wrong_card));
}

}  // namespace
}  // namespace quvelon
