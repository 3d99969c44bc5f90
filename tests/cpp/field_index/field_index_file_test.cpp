// Field index files: the byte layout of the worked example, lookups that
// agree with the in-memory index, file names, and files that are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/engine.h"
#include "field_index/field_index_file.h"
#include "util/coding.h"

namespace quvelon {
namespace {

// One key of each kind, with one list of two ids, so that key lengths and id offsets differ from
// entry to entry.
BtreeIndex example() {
  BtreeIndex ix;
  ix.entries[BtreeKey::null()] = {7};
  ix.entries[BtreeKey::boolean(false)] = {1, 2};
  ix.entries[BtreeKey::number(2.5)] = {3};
  ix.entries[BtreeKey::str("ab")] = {9};
  return ix;
}

// The 168 bytes add up as a 16-byte header, four 24-byte entries, 15 key bytes from offset 112,
// one padding byte, and five 8-byte ids from offset 128. The field name is written in hex, so any
// byte in it is fit for a file name.
TEST(FieldIndexFile, WorkedExampleLayout) {
  EXPECT_EQ(field_index_file_name(12, "name"), "fieldidx_12_6e616d65.bin");
  EXPECT_EQ(field_index_file_name(12, "\xc3\xa9"), "fieldidx_12_c3a9.bin");
  const std::string f = encode_field_index_file(example());
  ASSERT_EQ(f.size(), 168u);
  EXPECT_EQ(load_le<uint64_t>(f.data() + 8), 4u);
  const uint64_t key_offsets[] = {112, 113, 115, 124}, key_lens[] = {1, 2, 9, 3};
  const uint64_t ids_offsets[] = {128, 136, 152, 160}, counts[] = {1, 2, 1, 1};
  for (int i = 0; i < 4; ++i) {
    // An entry is packed without gaps: key offset (8 bytes), key length (4), ids offset (8), id
    // count (4). The ids offset therefore sits at 12, which is not a multiple of 8.
    const char* e = f.data() + 16 + 24 * i;
    EXPECT_EQ(load_le<uint64_t>(e), key_offsets[i]);
    EXPECT_EQ(load_le<uint32_t>(e + 8), key_lens[i]);
    EXPECT_EQ(load_le<uint64_t>(e + 12), ids_offsets[i]);
    EXPECT_EQ(load_le<uint32_t>(e + 20), counts[i]);
  }
  // The keys end at 112 + 15 = 127, so one zero byte brings the ids to a multiple of 8.
  EXPECT_EQ(f[127], '\0');  // P = 1
  EXPECT_EQ(encode_field_index_file(BtreeIndex{}).size(), 16u);
}

TEST(FieldIndexFile, LookupsAgreeWithTheMemoryIndex) {
  BtreeIndex ix;
  // A fixed seed gives the same index on each run, so a failure can be repeated.
  std::mt19937 rng(9);
  for (uint64_t id = 0; id < 300; ++id) {
    const int r = static_cast<int>(rng() % 40);
    // r from 0 to 2 gives null, 3 to 5 a boolean (true only for 4), 6 to 29 the numbers -9.5 to
    // 13.5, and 30 to 39 two-character strings from "_x" to "hx". With 300 ids over so few keys,
    // lists hold several ids.
    BtreeKey k = r < 3 ? BtreeKey::null() : r < 6 ? BtreeKey::boolean(r == 4)
               : r < 30 ? BtreeKey::number(r - 15.5) : BtreeKey::str(std::string(1, char('A' + r)) + "x");
    ix.add_id(k, id);
  }
  const auto file = FieldIndexFile::from_bytes(encode_field_index_file(ix));
  ASSERT_TRUE(file);
  // The probes mix keys the index can hold with absent ones below, between and above them. "a" is
  // a prefix of the possible key "ax" but not a key itself.
  const std::vector<BtreeKey> probes = {BtreeKey::null(), BtreeKey::boolean(true), BtreeKey::number(0.5),
                                        BtreeKey::number(-100), BtreeKey::number(1e9), BtreeKey::str("Zx"),
                                        BtreeKey::str("a"), BtreeKey::str("")};
  for (const BtreeKey& k : probes) {
    const auto* mem = ix.query_eq(k);
    const auto got = file->eq_ids(k);
    // Presence is compared first, so a key missing on one side only fails here instead of being
    // skipped by the check below.
    EXPECT_EQ(got.has_value(), mem != nullptr);
    if (mem && got) {
      EXPECT_EQ(*got, *mem);
    }
    // The pairs include equal and reversed ends, and an Unbounded end still carries a key. File
    // and memory must agree on these too.
    for (const BtreeKey& k2 : probes)
      for (const auto kl : {KeyBound::Kind::Included, KeyBound::Kind::Excluded, KeyBound::Kind::Unbounded})
        for (const auto ku : {KeyBound::Kind::Included, KeyBound::Kind::Excluded, KeyBound::Kind::Unbounded}) {
          const KeyBound lo{kl, k}, hi{ku, k2};
          EXPECT_EQ(file->range_ids(lo, hi), ix.query_range(lo, hi));
        }
  }
  for (const bool desc : {false, true}) {
    const auto a = file->all_ids_ordered(desc);
    const auto b = ix.entries_ordered(desc);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(btree_key_equal(a[i].first, b[i].first));
      EXPECT_EQ(a[i].second, b[i].second);
    }
  }
}

TEST(FieldIndexFile, KeyDecodingAndRefusedFiles) {
  EXPECT_EQ(field_key_from_typed("").kind(), BtreeKey::Kind::Null);
  // The first byte is the kind and the rest the value. Lengths are given explicitly because a
  // string built from a plain literal would stop at the first zero byte. A boolean without a value
  // byte reads as false, and a short number or an unknown kind reads as null.
  EXPECT_EQ(field_key_from_typed(std::string("\x01", 1)).v, BtreeKey::boolean(false).v);
  EXPECT_EQ(field_key_from_typed(std::string("\x01\x05", 2)).v, BtreeKey::boolean(true).v);
  EXPECT_EQ(field_key_from_typed(std::string("\x02\x00\x00", 3)).kind(), BtreeKey::Kind::Null);
  EXPECT_EQ(field_key_from_typed(std::string("\x09", 1)).kind(), BtreeKey::Kind::Null);
  // The literal is split because a hex escape takes as many hex digits as follow, so the a would
  // join \x03. The invalid UTF-8 byte 0xff decodes to the replacement character.
  EXPECT_EQ(field_key_from_typed("\x03" "a\xff").v, BtreeKey::str("a\xef\xbf\xbd").v);

  const std::string good = encode_field_index_file(example());
  // A file with no entries is valid and answers with nothing; it is not refused like the damaged
  // ones below.
  const auto empty = FieldIndexFile::from_bytes(encode_field_index_file(BtreeIndex{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->eq_ids(BtreeKey::null()));
  EXPECT_TRUE(empty->range_ids(KeyBound::unbounded(), KeyBound::unbounded()).empty());
  // One byte short of the 16-byte header.
  EXPECT_FALSE(FieldIndexFile::from_bytes(good.substr(0, 15)));
  std::string magic = good;
  magic[7] = 'x';
  EXPECT_FALSE(FieldIndexFile::from_bytes(magic));
  std::string count = good;
  count[8] = 5;  // one entry more than the table holds keys and ids for
  EXPECT_FALSE(FieldIndexFile::from_bytes(count));
  std::string ids = good;
  // This is the count of the fourth entry. Its ids start at 160, so two of them would end at 176
  // in a file of 168 bytes.
  ids[16 + 24 * 3 + 20] = 2;  // the last id list runs past the end
  EXPECT_FALSE(FieldIndexFile::from_bytes(ids));
  std::string key = good;
  // This is the low byte of the first key length: 112 + 100 = 212, again beyond 168.
  key[16 + 8] = 100;  // the first key runs past the end
  EXPECT_FALSE(FieldIndexFile::from_bytes(key));
}

TEST(FieldIndexFile, FileNamesParse) {
  using R = std::optional<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(parse_field_index_file_name("fieldidx_12_6e616d65.bin"), (R{{12, "name"}}));
  // A plus sign and upper-case hex digits are accepted, so more than one file name can stand for
  // the same collection and field.
  EXPECT_EQ(parse_field_index_file_name("fieldidx_+12_6E616D65.bin"), (R{{12, "name"}}));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_18446744073709551615_61.bin"), (R{{UINT64_MAX, "a"}}));
  // Refused are an odd number of hex digits, a non-digit, a missing separator or field, an id one
  // above the 64-bit maximum, a name that is not UTF-8, and a minus sign.
  for (const char* bad : {"fieldidx_12_6e616d6.bin", "fieldidx_x_6e61.bin", "fieldidx12_6e61.bin",
                          "fieldidx_18446744073709551616_61.bin", "fieldidx_1_ff.bin", "fieldidx_.bin",
                          "fieldidx_12_6g.bin", "fieldidx_-1_61.bin"})
    EXPECT_FALSE(parse_field_index_file_name(bad)) << bad;
}

TEST(FieldIndexFile, DirectoryRoundTrip) {
  // The process id keeps test runs at the same time out of each other's directory, and clearing it
  // first removes what an aborted run with the same id left behind.
  const auto dir = std::filesystem::temp_directory_path() / ("qv_fieldidx_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto engine = Engine::new_empty();
  engine->put("c/a", R"({"_collection":"c","_key":"a","n":2})");
  engine->put("c/b", R"({"_collection":"c","_key":"b","n":1})");
  engine->create_btree_index("c", "n");
  write_field_index_files(engine->field_indexes(), dir);
  std::ofstream(dir / "fieldidx_1_61.bin") << "QVFIDX";  // too short: skipped
  const auto opened = open_field_index_files(dir);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field, "n");
  // Key order, not insertion order: c/b has n = 1 and so comes before c/a with n = 2.
  EXPECT_EQ(opened[0].file.range_ids(KeyBound::unbounded(), KeyBound::unbounded()),
            (std::vector<uint64_t>{engine->id_of("c/b"), engine->id_of("c/a")}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quvelon
