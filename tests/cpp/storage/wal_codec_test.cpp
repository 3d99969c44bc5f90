// The log entry codecs: binary and JSON round trips of every variant, the
// exact bytes of known entries and frames, and what each decoder refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"

namespace quvelon {
namespace {

// Turns raw bytes into uppercase pairs split by single spaces, so 0x2F 0x62 gives "2F 62" and
// empty input gives an empty string. The tests use it both to compare exact encodings and to label
// failing cases.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The element type must be unsigned: with a signed char, 0xFF would be negative and c >> 4 would
  // index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Builds a payload from numbers, which keeps zero bytes that a plain string literal would end at.
// Taking int lets callers write 0xFF without a narrowing error; the cast keeps the low eight bits.
std::string byte_string(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// One entry of every variant, texts chosen to need escapes in JSON.
std::vector<WalEntry> every_variant() {
  // Mixes a quote, a backslash, a tab, a bare control byte, a slash and two-byte UTF-8 letters.
  // The letter after \x01 must not be a hex digit, or the compiler would read it as part of the
  // escape.
  const std::string odd = "q\"b\\s\tt\x01u é/ü";
  // Besides the ordinary entries, the list holds edge values: the largest finite float, a vector
  // and a column list with no elements, empty strings, and the smallest int64_t. A new variant
  // must be added here to be covered by the round trip test.
  return {
      wal::Put{"cls/math", R"({"x":1,"s":"a\"b"})"},
      wal::Remove{"a/b"},
      wal::Link{"a/1", "b/2", "knows"},
      wal::LinkMeta{"a/1", "b/2", "knows", R"({"w":0.5})"},
      wal::Unlink{"a/1", "b/2", odd},
      wal::UnlinkWhere{"a/1", "b/2", "knows", R"({"w":1})"},
      wal::UpdateEdge{"a/1", "b/2", "knows", "{}", R"({"w":2})"},
      wal::CreateTable{"t", R"({"collection":"t","fields":[],"indexes":{}})"},
      wal::PutVector{"a/1", "emb", {1.0f, -0.0f, 0.25f, 3.4028235e38f, 1e-7f, 1500.0f}},
      wal::CreateIndex{"t", "btree", {"x", "y"}},
      wal::DropTable{"t"},
      wal::DropIndex{"t", "gin", "body"},
      wal::AlterTable{"t", R"({"op":"rename_table","new_name":"u"})"},
      wal::Update{"[]", R"([["x",1]])", -5},
      wal::TxnBegin{},
      wal::TxnEnd{},
      wal::Unknown{},
      wal::Put{odd, odd},
      wal::PutVector{"a/2", "e", {}},
      wal::CreateIndex{"t", "hash", {}},
      wal::Update{"", "", std::numeric_limits<int64_t>::min()},
  };
}

// Checks two things for each entry and encoding: decoding the encoded record gives back an equal
// entry, and the encoders that take the fields as separate arguments produce the identical bytes.
TEST(WalCodec, EveryVariantRoundTripsInBothEncodings) {
  for (const bool binary : {true, false}) {
    for (const WalEntry& e : every_variant()) {
      const std::string payload = encode_wal_entry(e, binary);
      SCOPED_TRACE((binary ? "binary " : "json ") + hex(payload.substr(0, 24)));
      EXPECT_EQ(decode_wal_record(payload, binary), e);
      // The borrowed-text encoders give the same bytes as the record encoder.
      std::string direct;
      // Picks the field-wise encoder by the entry's type. The chain is if constexpr because
      // members such as x.slug exist in only some of the types. Link and Unlink share one encoder
      // and are told apart by the kind passed in. Types that reach the last branch copy payload,
      // so the comparison below tests nothing further for them.
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, wal::Put>) encode_wal_put(direct, binary, x.slug, x.payload);
            else if constexpr (std::is_same_v<T, wal::Remove>) encode_wal_remove(direct, binary, x.slug);
            else if constexpr (std::is_same_v<T, wal::Link> || std::is_same_v<T, wal::Unlink>)
              encode_wal_edge(direct, binary, e.kind(), x.from, x.to, x.edge_type);
            else if constexpr (std::is_same_v<T, wal::LinkMeta>)
              encode_wal_link_meta(direct, binary, x.from, x.to, x.edge_type, x.meta);
            else if constexpr (std::is_same_v<T, wal::UnlinkWhere>)
              encode_wal_unlink_where(direct, binary, x.from, x.to, x.edge_type, x.props);
            else if constexpr (std::is_same_v<T, wal::UpdateEdge>)
              encode_wal_update_edge(direct, binary, x.from, x.to, x.edge_type, x.props, x.sets);
            else if constexpr (std::is_same_v<T, wal::PutVector>)
              encode_wal_put_vector(direct, binary, x.slug, x.field, x.data);
            else direct = payload;
          },
          e.base());
      EXPECT_EQ(direct, payload);
    }
  }
}

TEST(WalCodec, KnownBinaryPayloadsAndFrames) {
  const std::string remove = encode_wal_entry(wal::Remove{"a/b"}, true);
  // Tag 01, then the text length 3 as four little-endian bytes, then the characters of "a/b".
  EXPECT_EQ(hex(remove), "01 03 00 00 00 61 2F 62");
  std::string frame;
  append_wal_frame(frame, remove);
  // The frame puts eight bytes before the payload. The second four are its little-endian length: 1
  // tag byte + 4 length bytes + 3 characters = 8. A TxnBegin payload is the tag alone, so its
  // frame below carries length 1.
  EXPECT_EQ(hex(frame), "9C 33 2E 78 08 00 00 00 01 03 00 00 00 61 2F 62");

  std::string begin;
  append_wal_frame(begin, encode_wal_entry(wal::TxnBegin{}, true));
  EXPECT_EQ(hex(begin), "25 07 90 6C 01 00 00 00 0B");
  EXPECT_EQ(hex(encode_wal_entry(wal::TxnEnd{}, true)), "0C");
  EXPECT_EQ(hex(encode_wal_entry(wal::Unknown{}, true)), "FF");

  // A vector with no components still ends in its four-byte count of zero.
  const std::string empty_vec = encode_wal_entry(wal::PutVector{"a", "f", {}}, true);
  EXPECT_EQ(hex(empty_vec.substr(empty_vec.size() - 4)), "00 00 00 00");
  // 17 bytes: the tag 0D, two zero text lengths, and -2 as a little-endian two's complement
  // int64_t, hence FE followed by seven FF.
  EXPECT_EQ(hex(encode_wal_entry(wal::Update{"", "", -2}, true)),
            "0D 00 00 00 00 00 00 00 00 FE FF FF FF FF FF FF FF");
}

// Compares bits, since a NaN never equals itself and -0.0 equals 0.0; float equality could notice
// neither a changed NaN payload nor a lost sign.
TEST(WalCodec, BinaryVectorComponentsKeepTheirBitPatterns) {
  const float nan_payload = std::bit_cast<float>(0x7fc01234u);
  const wal::PutVector v{"a/1", "f",
                         {nan_payload, std::numeric_limits<float>::infinity(), -0.0f}};
  const WalEntry back = decode_wal_record(encode_wal_entry(v, true), true);
  // This reference points into back, so the decoded entry has to stay a named local while got is
  // read.
  const auto& got = std::get<wal::PutVector>(back).data;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(got[0]), 0x7fc01234u);
  EXPECT_TRUE(std::isinf(got[1]));
  EXPECT_EQ(std::bit_cast<uint32_t>(got[2]), 0x80000000u);
}

// JSON has no number form for NaN or the infinities, so the writer puts them in the array as
// strings and the reader turns those back into floats. The text "NaN" carries no payload bits, so
// isnan is all that can be checked here, unlike in the binary form.
TEST(WalCodec, JsonVectorWithNonFiniteComponentsReadsBack) {
  const wal::PutVector v{"a/1", "f",
                         {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 2.5f}};
  const std::string text = encode_wal_entry(v, false);
  EXPECT_EQ(text, R"({"op":"put_vector","slug":"a/1","field":"f","data":["NaN","inf","-inf",2.5]})");
  // Taken by value because the decoded entry is a temporary; a reference to its data would dangle
  // after this statement.
  const auto got = std::get<wal::PutVector>(decode_wal_record(text, false)).data;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(got[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(got[3], 2.5f);
}

// Separates input that decodes from input that is refused. A tag beyond the known ones, such as
// 0x10, becomes Unknown whatever follows it, and bytes after a complete entry are ignored, while
// an entry that ends early is an error.
TEST(WalCodec, BinaryDecodingOutcomes) {
  struct Case {
    std::string payload;
    std::optional<WalEntry> want;  // nothing: "bad binary WAL frame"
  };
  const std::string drop_table = encode_wal_entry(wal::DropTable{"c"}, true);
  std::string cut_put = encode_wal_entry(wal::Put{"a", "bcdef"}, true);
  cut_put.pop_back();
  // Among the refusals, the rows ending in four FF bytes claim 4294967295 elements with zero or
  // two bytes left, and the 0D row supplies seven of the eight bytes of now_ms.
  const Case cases[] = {
      {byte_string({0x10}), wal::Unknown{}},
      {byte_string({0xFF}), wal::Unknown{}},
      {byte_string({0xFF, 1, 2, 3}), wal::Unknown{}},
      {drop_table + "trailing", wal::DropTable{"c"}},
      {"", std::nullopt},
      {byte_string({0x00}), std::nullopt},
      {cut_put, std::nullopt},
      {byte_string({0x01, 2, 0, 0, 0, 0xC3, 0x28}), std::nullopt},  // not UTF-8
      {byte_string({0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {byte_string({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), std::nullopt},
      {byte_string({0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.payload));
    if (c.want) {
      EXPECT_EQ(decode_wal_record(c.payload, true), *c.want);
    } else {
      try {
        decode_wal_record(c.payload, true);
        ADD_FAILURE() << "decoded";
      } catch (const IoError& e) {
        // The text is the same for each cause, be it a cut entry, an excessive count or broken
        // UTF-8, so callers can't tell them apart by it.
        EXPECT_STREQ(e.what(), "bad binary WAL frame");
        EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      }
    }
  }
}

// Pins the exact text: op comes first, then the fields in a fixed order, without spaces.
TEST(WalCodec, JsonWriterForms) {
  EXPECT_EQ(encode_wal_entry(wal::Put{"cls/math", R"({"x":1})"}, false),
            R"({"op":"put","slug":"cls/math","payload":"{\"x\":1}"})");
  EXPECT_EQ(encode_wal_entry(wal::TxnBegin{}, false), R"({"op":"txn_begin"})");
  EXPECT_EQ(encode_wal_entry(wal::Unknown{}, false), R"({"op":"unknown"})");
  const std::string upd = encode_wal_entry(wal::Update{"[]", "[]", -5}, false);
  EXPECT_TRUE(upd.ends_with(R"(,"now_ms":-5})")) << upd;
  EXPECT_EQ(encode_wal_entry(wal::Put{"a", "q\"\\\t\x01\xC3\xA9/"}, false),
            "{\"op\":\"put\",\"slug\":\"a\",\"payload\":\"q\\\"\\\\\\t\\u0001\xC3\xA9/\"}");
  // Shows where the float form switches: 0.000001 stays plain, 1.5e-7 and 1e+13 use an exponent,
  // and zero keeps its ".0" so it still reads as a float.
  EXPECT_EQ(encode_wal_entry(wal::PutVector{"a", "f", {0.000001f, 1e13f, 1.5e-7f, 0.0f}}, false),
            R"({"op":"put_vector","slug":"a","field":"f","data":[0.000001,1e+13,1.5e-7,0.0]})");
}

// Fields may come in any order, or by position in an array that starts with the op. Unneeded
// object fields are skipped, nested values included, and an unrecognised op gives Unknown without
// its fields being type-checked, as with "PUT" and a numeric slug.
TEST(WalCodec, JsonReaderAcceptsEveryForm) {
  struct Case {
    std::string text;
    WalEntry want;
  };
  // The nested row has 126 brackets inside the entry's object, 127 levels in all and thus the
  // deepest accepted; the refusal test goes one further.
  const Case cases[] = {
      {R"({"op":"remove","slug":"a/b"})", wal::Remove{"a/b"}},
      {R"({"slug":"a/b","op":"remove"})", wal::Remove{"a/b"}},
      {R"(["remove","a/b"])", wal::Remove{"a/b"}},
      {R"({"op":"txn_begin","x":[1,2]})", wal::TxnBegin{}},
      {R"(["txn_end"])", wal::TxnEnd{}},
      {R"({"op":"unknown"})", wal::Unknown{}},
      {R"({"op":"PUT","slug":5,"x":{}})", wal::Unknown{}},
      {R"({"op":"drop_table","collection":"c","extra":{"n":[1]}})", wal::DropTable{"c"}},
      {R"({"op":"remove","slug":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       wal::Remove{"a"}},
      {R"({"op":"put_vector","slug":"a","field":"f","data":[1,2,3]})",
       wal::PutVector{"a", "f", {1.0f, 2.0f, 3.0f}}},
      {" \t\n{ \"op\" : \"remove\" , \"slug\" : \"a/b\" } \r\n", wal::Remove{"a/b"}},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-9223372036854775808})",
       wal::Update{"[]", "[]", std::numeric_limits<int64_t>::min()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_wal_record(c.text, false), c.want);
  }
}

// Arrays are stricter than objects: a surplus element is an error, and the reported length leaves
// out the op, so ["remove","a","b","c"] has length 3. A repeated field is refused even when both
// values agree, and now_ms is neither rounded from 1.5 nor wrapped from 9223372036854775808.
TEST(WalCodec, JsonReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;  // prefix of the error text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected internally tagged enum WalEntry"},
      {R"({"op":"remove"})", "missing field `slug`"},
      {R"({"slug":"a"})", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"op":"remove","slug":"a","slug":"b"})", "duplicate field `slug`"},
      {R"({"op":"remove","op":"remove","slug":"a"})", "duplicate field `op`"},
      {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"(["txn_end",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["put","a/b"])", "invalid length 1, expected struct variant WalEntry::Put with 2 elements"},
      {R"(["remove","a","b","c"])", "invalid length 3, expected 1 element in sequence"},
      {R"({"op":"remove","slug":1})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"put_vector","slug":"a","field":"f","data":[null]})",
       "invalid type: null, expected f32"},
      {R"({"op":"put_vector","slug":"a","field":"f","data":["x"]})",
       "invalid type: string \"x\", expected f32"},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"remove","slug":"a"}x)", "trailing characters"},
      {R"({"op":"remove","slug":"a)", "EOF while parsing a string"},
      // The entry's own object is the first of the 127 levels allowed.
      {R"({"op":"remove","slug":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      decode_wal_record(c.text, false);
      ADD_FAILURE() << "decoded";
    } catch (const IoError& e) {
      // Only the start is compared, so the reader may add details after it; an error text shorter
      // than the expected prefix still fails.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    }
  }
}

// Op names match case-sensitively, and a name not recognised maps to Unknown instead of raising an
// error.
TEST(WalCodec, OpNamesAndTags) {
  EXPECT_EQ(wal_kind_from_op("link_meta"), WalEntryKind::LinkMeta);
  EXPECT_EQ(wal_kind_from_op("unknown"), WalEntryKind::Unknown);
  EXPECT_EQ(wal_kind_from_op("Put"), WalEntryKind::Unknown);
  EXPECT_EQ(wal_op_name(WalEntryKind::UnlinkWhere), "unlink_where");
  EXPECT_EQ(wal_tag_of(WalEntryKind::UnlinkWhere), WalTag::UnlinkWhere);
  // Binary payloads begin with the tag, so renumbering one would make logs already written decode
  // as something else.
  EXPECT_EQ(static_cast<int>(wal_tag_of(WalEntryKind::UpdateEdge)), 15);
}

}  // namespace
}  // namespace quvelon
