/*
 * Builds binary payloads and field tables byte by byte and checks what the readers make of them:
 * exact JSON for well-formed input, an empty optional or a failure state for damaged input. An
 * object stores field ids instead of names, so a payload is decoded together with a table whose
 * positions are those ids. The helpers compute correct checksums, so a refusal comes from the
 * damage a case puts in the body unless the case breaks the checksum or header itself. The last
 * tests load tables from a directory and read payloads through the engine.
 */
#include "storage/qvbin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "storage/qvbin_format.h"
#include "util/crc32.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Layout: one marker byte, four checksum bytes, then the body from index 5. The checksum covers
// the body alone.
std::string payload(std::string_view body) {
  std::string p(1, char(qvbin::kPayloadMarker));
  put_u32(p, crc32(body));
  p.append(body);
  return p;
}

// The count and the length-prefixed names form the checksummed body. Magic and version stay
// outside the checksum, so a test can change the version and leave the checksum valid.
std::string field_table_file(const std::vector<std::string>& names) {
  std::string body;
  put_varint(body, names.size());
  for (const auto& n : names) {
    put_varint(body, n.size());
    body += n;
  }
  std::string f(qvbin::kFieldTableMagic);
  put_u8(f, qvbin::kFieldTableVersion);
  put_u32(f, crc32(body));
  return f + body;
}

// A name's position becomes its field id: with {"a", "b"}, id 0 reads as a and id 1 as b.
FieldTable table_of(const std::vector<std::string>& names) {
  FieldTable t;
  for (const auto& n : names) t.add(n);
  return t;
}

// Taking int lets a case write values up to 255 without narrowing errors, and zero bytes are kept
// where a C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Qvbin, DecodesEveryTag) {
  const FieldTable t = table_of({"a", "b"});
  std::string dbl = bytes({4});
  put_f64(dbl, -1.5);
  // Tag 3 carries a zigzag varint: 0x03 gives -2 and 0x04 gives 2. Tag 5 carries a plain one. Nine
  // bytes of 0xFF fill 63 bits, so only the lowest bit of the tenth counts, and 0x01 and 0x7F
  // there both give the 64-bit maximum.
  const struct {
    std::string body;
    const char* json;
  } cases[] = {
      {bytes({0}), "null"},
      {bytes({1}), "false"},
      {bytes({2}), "true"},
      {bytes({3, 0x03}), "-2"},
      {bytes({3, 0x04}), "2"},
      {bytes({5, 0x02}), "2"},
      {dbl, "-1.5"},
      {bytes({6, 2, 'h', 'i'}), "\"hi\""},
      {bytes({7, 2, 0, 2}), "[null,true]"},
      {bytes({8, 2, 1, 5, 7, 0, 3, 1}), R"({"a":-1,"b":7})"},  // stored order b, a
      {bytes({8, 2, 0, 1, 0, 2}), R"({"a":true})"},           // a repeated id: the later wins
      {bytes({8, 0}), "{}"},
      {bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "18446744073709551615"},
      {bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "18446744073709551615"},
      {bytes({0, 9, 9}), "null"},  // bytes after the document are ignored
  };
  for (const auto& c : cases) {
    const auto v = qvbin_decode(payload(c.body), t);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(v->dump(), c.json);
  }
  // tag 3 with a non-negative value is the same unsigned number as tag 5
  EXPECT_EQ(*qvbin_decode(payload(bytes({3, 0x04})), t), *qvbin_decode(payload(bytes({5, 0x02})), t));
}

TEST(Qvbin, RefusesDamagedPayloads) {
  const FieldTable t = table_of({"a"});
  // JSON has no form for NaN or infinity, so a correctly stored double is still refused when it is
  // not finite.
  std::string nan = bytes({4}), inf = bytes({4});
  put_f64(nan, std::nan(""));
  put_f64(inf, -INFINITY);
  const std::string refused[] = {
      bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}),  // 10th byte continues
      bytes({5, 0x80}),                                                        // varint runs out
      nan, inf,
      bytes({4, 0, 0}),                  // double cut short
      bytes({6, 5, 'a'}),                // string past the end
      bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // huge length
      bytes({6, 2, 0xC3, 0x28}),         // not UTF-8
      bytes({7, 0xFF, 0xFF, 0xFF, 0x0F}),  // count the bytes cannot hold
      bytes({7, 2, 0}),                  // an element missing
      bytes({8, 1, 1, 0}),               // field id beyond the table
      bytes({8, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 0}),  // id whose low 32 bits are 0 is fine... see below
      bytes({9}), bytes({255}),
      "",
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    // Entry 11 is the one accepted payload in the list. Its id is 0x10 shifted left by 28, which
    // is 2^32, so its low 32 bits are 0. Inserting an entry before it shifts this index and the
    // two uses below.
    if (i == 11) continue;
    EXPECT_EQ(qvbin_decode(payload(refused[i]), t), std::nullopt) << i;
  }
  // The id's low 32 bits select the field.
  EXPECT_EQ(qvbin_decode(payload(refused[11]), t)->dump(), R"({"a":null})");
  // An empty field table fails every non-empty object.
  EXPECT_EQ(qvbin_decode(payload(bytes({8, 1, 0, 0})), FieldTable()), std::nullopt);
  // With no entries there is no id to look up, so even an empty table suffices.
  EXPECT_EQ(qvbin_decode(payload(bytes({8, 0})), FieldTable())->dump(), "{}");

  // Checksum and header.
  std::string p = payload(bytes({6, 1, 'x'}));
  // Index 7 is the x: five header bytes, then the string tag and its length. The new body is still
  // a valid string, so only the stale checksum can refuse it.
  p[7] = 'y';
  EXPECT_EQ(qvbin_decode(p, t), std::nullopt);
  EXPECT_EQ(qvbin_decode(std::string_view(payload(bytes({0}))).substr(0, 4), t), std::nullopt);
}

TEST(Qvbin, NestingDeeperThanTheBoundIsRefused) {
  const FieldTable t;
  // Each level is an array of one element, and the innermost element is null, so depth counts the
  // arrays only.
  auto nested = [](int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += bytes({7, 1});
    body += bytes({0});
    return body;
  };
  EXPECT_TRUE(qvbin_decode(payload(nested(qvbin::kMaxDepth)), t));
  EXPECT_EQ(qvbin_decode(payload(nested(qvbin::kMaxDepth + 1)), t), std::nullopt);
  EXPECT_EQ(qvbin_decode(payload(nested(100000)), t), std::nullopt);
  // The skipper takes a bare body without marker or checksum, and must report excessive depth by
  // itself.
  const std::string deep = nested(100000);
  ByteReader in(deep);
  EXPECT_FALSE(qvbin_skip_value(in));
}

TEST(Qvbin, SingleFieldReadAgreesWithTheWholeDecode) {
  const FieldTable t = table_of({"a", "b", "c"});
  // entries: b=["x",{}], a=true, a=1: the later of the repeated ids wins, as in decode.
  const std::string body = bytes({8, 3, 1, 7, 2, 6, 1, 'x', 8, 0, 0, 2, 0, 3, 0x02});
  const std::string p = payload(body);
  EXPECT_EQ(qvbin_decode(p, t)->dump(), R"({"a":1,"b":["x",{}]})");
  // The first entry for a holds true, so a reader that stopped at the first match would disagree
  // with the decode.
  EXPECT_EQ(qvbin_extract_field(p, "a", t)->dump(), "1");
  EXPECT_EQ(qvbin_extract_field(p, "b", t)->dump(), R"(["x",{}])");
  EXPECT_TRUE(qvbin_decodes(p, t));
  using S = QvbinField::State;
  // Field c is in the table but not in this object, while zz is not in the table at all. Both are
  // Absent, which stays distinct from Undecodable.
  EXPECT_EQ(qvbin_read_field(p, "c", t).state, S::Absent);
  EXPECT_EQ(qvbin_read_field(p, "zz", t).state, S::Absent);
  EXPECT_EQ(qvbin_read_field(payload(bytes({7, 0})), "a", t).state, S::Absent);  // not an object

  // Payloads the whole decode refuses give no field at all, also when the wanted entry
  // comes before the fault.
  std::string nan_after = bytes({8, 2, 0, 2, 1, 4});
  // Completes the double of field b, low byte first: six zero bytes, then F8 and 7F, give
  // 0x7FF8000000000000, a quiet NaN.
  for (int i = 0; i < 6; ++i) nan_after += char(0);
  nan_after += char(0xF8);
  nan_after += char(0x7F);
  std::string bad_crc = p;
  bad_crc.back() ^= 1;
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"field id past the table", payload(bytes({8, 2, 0, 2, 9, 0}))},
      {"NaN in a later entry", payload(nan_after)},
      {"bad UTF-8 in a later entry", payload(bytes({8, 2, 0, 2, 1, 6, 1, 0xFF}))},
      {"unknown tag in a nested value", payload(bytes({8, 2, 0, 2, 1, 7, 1, 9}))},
      {"entry count past the bytes", payload(bytes({8, 5, 0, 2}))},
      {"checksum", bad_crc},
  };
  // In every case but the checksum one, field a is readable before the fault, so the single-field
  // reader has to check the rest of the payload before it answers.
  for (const auto& [what, q] : refused) {
    EXPECT_EQ(qvbin_decode(q, t), std::nullopt) << what;
    EXPECT_FALSE(qvbin_decodes(q, t)) << what;
    EXPECT_EQ(qvbin_read_field(q, "a", t).state, S::Undecodable) << what;
    EXPECT_EQ(qvbin_extract_field(q, "a", t), std::nullopt) << what;
  }
}

TEST(Qvbin, FieldTableReaderChecksEveryPart) {
  const std::string good = field_table_file({"name", "age", "name"});
  const auto t = read_field_table(good);
  ASSERT_TRUE(t);
  // The repeated name keeps its own position. Dropping it would shift the ids of later names and
  // make stored payloads read under wrong fields.
  EXPECT_EQ(t->names.size(), 3u);
  EXPECT_EQ(t->ids.at("name"), 2u);  // the later position wins
  EXPECT_TRUE(read_field_table(field_table_file({}))->empty());

  std::string bad_crc = good;
  bad_crc.back() ^= 1;
  std::string bad_version = good;
  bad_version[4] = 2;
  // A header alone: magic, version and a checksum that is right for an empty body. It is refused
  // because the name count is missing, whereas a table with a stored count of 0 is valid.
  std::string nine(qvbin::kFieldTableMagic);
  put_u8(nine, 1);
  put_u32(nine, crc32(""));
  for (const std::string& f : {bad_crc, bad_version, good.substr(0, 8), nine,
                               field_table_file({"ok", std::string("\xff")})})
    EXPECT_EQ(read_field_table(f), std::nullopt);
}

TEST(Qvbin, DamagedFieldTableFallsBackToItsCopies) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_ft_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  EXPECT_TRUE(load_field_table(dir).empty());  // no copy at all
  std::string damaged = field_table_file({"zero"});
  // Index 10 is the length of the first name, after nine header bytes and the count. The flip
  // turns 4 into 0x44, which breaks the checksum too.
  damaged[10] ^= 0x40;
  write("field_table.bin", damaged);
  write("field_table.bin.2", field_table_file({"two"}));
  // The damaged main file and the absent first copy are both passed over. Once copy 1 exists it is
  // preferred to copy 2.
  EXPECT_EQ(load_field_table(dir).names, std::vector<std::string>{"two"});
  write("field_table.bin.1", field_table_file({"one"}));
  EXPECT_EQ(load_field_table(dir).names, std::vector<std::string>{"one"});
  std::filesystem::remove_all(dir);
}

TEST(Qvbin, EngineReadsBinaryPayloadsAsCompactText) {
  auto e = Engine::new_empty();
  // The table puts b before a, so the payload stores b first, yet both reads return the keys
  // sorted.
  e->set_field_table(table_of({"b", "a"}));
  const auto where = e->store_payload(payload(bytes({8, 2, 0, 6, 1, 'x', 1, 3, 0x01})));
  EXPECT_EQ(e->node_json(where.offset, where.length), R"({"a":-1,"b":"x"})");
  EXPECT_EQ(e->decode_payload(where.offset, where.length)->dump(), R"({"a":-1,"b":"x"})");
  std::string bad = payload(bytes({0}));
  // Byte 1 belongs to the checksum. Storing does not reject the damaged payload; the failure shows
  // when it is read.
  bad[1] ^= 1;
  const auto bad_where = e->store_payload(bad);
  EXPECT_EQ(e->node_json(bad_where.offset, bad_where.length), std::nullopt);
  EXPECT_EQ(e->decode_payload(bad_where.offset, bad_where.length), std::nullopt);
}

}  // namespace
}  // namespace quvelon
