/*
 * Reads typed records, enums, maps and tagged unions through tables that list the field or variant
 * names. The library matches a name or an array position to a table index and hands that index to
 * a callback, which must read the value from the Reader it is given. Most tests pass such a reader
 * to error_of, which turns the outcome into text, so that a table of inputs can be compared with
 * exact messages. Tagged records are read in two stages, and errors from the second stage carry no
 * position.
 */
#include "util/json/record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "util/json/writer.h"

namespace quvelon::json {
namespace {

// A small record in the shape of a stored edge: three texts and an optional
// JSON value.
struct Edge {
  std::string from, to, type;
  // Stays empty both when the field is left out and when it is null.
  std::optional<Value> meta;
};
// The order here fixes the index passed to the callback and the position in the array form. The
// first three fields are required. An Optional field may be left out of an object but not out of
// an array, where null has to hold its place.
constexpr FieldSpec kEdgeFields[] = {{"from"}, {"to"}, {"edge_type"}, {"meta", FieldMode::Optional}};

Edge read_edge(Reader& r) {
  Edge e;
  read_record(r, "struct SnapEdge", kEdgeFields, [&](Reader& r, size_t i) {
    switch (i) {
      case 0: e.from = r.read_string(); break;
      case 1: e.to = r.read_string(); break;
      case 2: e.type = r.read_string(); break;
      case 3:
        // read_null takes the value if it is null; otherwise the value is still unread and
        // read_value takes it.
        if (!r.read_null()) e.meta = r.read_value();
        break;
    }
  });
  return e;
}

// Numbers, a defaulted flag and a list left out when empty.
struct Num {
  // These initial values are what a caller sees for a Defaulted field that the text leaves out.
  uint32_t n = 0;
  double f = 0;
  bool flag = false;
  std::vector<float> v;
};
// Unlike an Optional field, a Defaulted one may also be missing from the end of an array, so
// "[1,2]" is a full record. An explicit null is refused, because the callback reads a plain
// boolean or sequence.
constexpr FieldSpec kNumFields[] = {
    {"n"}, {"f"}, {"flag", FieldMode::Defaulted}, {"v", FieldMode::Defaulted}};

Num read_num(Reader& r) {
  Num x;
  read_record(r, "struct Num", kNumFields, [&](Reader& r, size_t i) {
    switch (i) {
      case 0: x.n = r.read_u32(); break;
      case 1: x.f = r.read_f64(); break;
      case 2: x.flag = r.read_bool(); break;
      case 3: read_seq(r, [&](Reader& r) { x.v.push_back(r.read_f32()); }); break;
    }
  });
  return x;
}

// Runs a reader over a whole document and gives "ok" or the error's message. The value read is
// dropped, and the 0 only gives the callback a result to return. Going through read_document also
// means that anything but white space after the record is an error.
template <typename F>
std::string error_of(std::string_view text, F read) {
  try {
    read_document(text, [&](Reader& r) {
      read(r);
      return 0;
    });
  } catch (const Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(JsonRecord, ObjectAndArrayFormsWithTheirMessages) {
  // Unknown fields are skipped but their syntax is still checked, as the trailing comma inside x
  // shows. A repeated field is reported at the end of its second key, before its value is read: in
  // the third case that key ends at column 20. A missing field is reported at the closing brace,
  // but a short array at the last byte before its closing bracket.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"from":"a/b","to":"c/d","edge_type":"t"})", "ok"},
      {R"({"edge_type":"t","x":{"deep":[1,{"y":null}]},"to":"c/d","from":"a/b"})", "ok"},
      {R"({"from":"a/b","from":"c/d","to":"c/d","edge_type":"t"})", "duplicate field `from` at line 1 column 20"},
      {R"({"from":"a/b","edge_type":"t"})", "missing field `to` at line 1 column 30"},
      {R"({"from":"a/b","to":"c/d","edge_type":"t","x":[1,]})", "trailing comma at line 1 column 49"},
      {R"(["a/b","c/d"])", "invalid length 2, expected struct SnapEdge with 4 elements at line 1 column 12"},
      {R"(["a/b","c/d","t"])", "invalid length 3, expected struct SnapEdge with 4 elements at line 1 column 16"},
      {R"(["a/b","c/d","t",null])", "ok"},
      {R"(["a/b","c/d","t",null,1])", "trailing characters at line 1 column 23"},
      {R"(["a/b","c/d","t",null,])", "trailing comma at line 1 column 23"},
      {R"("a/b")", "invalid type: string \"a/b\", expected struct SnapEdge at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct SnapEdge at line 1 column 1"},
      {R"({"from":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"from\":\"a/b\",\"to\":\"c/d\",\"edge_type\":\"t\"}\n  ", "ok"},
      {"{\"from\":\"a/b\",\"to\":\"c/d\",\"edge_type\":\"t\"} x", "trailing characters at line 1 column 43"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_edge), c.result) << c.text;

  // The null satisfies the required length of four and still leaves meta empty.
  Reader r(R"(["a/b","c/d","t",null])");
  const Edge e = read_edge(r);
  EXPECT_EQ(e.type, "t");
  EXPECT_FALSE(e.meta.has_value());
}

TEST(JsonRecord, IntegerFloatAndDefaultedFields) {
  // Integer fields go by the form of the number as well as its value, so 1e2 is refused although
  // it equals 100. A number too large for 64 bits has already become a double and is reported as
  // floating point. A float field does accept an integer. Wrong scalars are reported at their last
  // byte, sequences and maps at their opening bracket.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"n":4294967295,"f":1})", "ok"},
      {R"({"n":4294967296,"f":1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"n":-1,"f":1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"n":1.5,"f":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"n":1e2,"f":1})", "invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
      {R"({"n":"7","f":1})", "invalid type: string \"7\", expected u32 at line 1 column 8"},
      {R"({"n":99999999999999999999,"f":1})",
       "invalid type: floating point `1e+20`, expected u32 at line 1 column 25"},
      {R"({"n":1,"f":null})", "invalid type: null, expected f64 at line 1 column 15"},
      {R"({"n":1,"f":true})", "invalid type: boolean `true`, expected f64 at line 1 column 15"},
      {R"({"n":1,"f":[]})", "invalid type: sequence, expected f64 at line 1 column 12"},
      {R"({"n":1,"f":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"n":1,"f":1,"v":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"n":1,"f":1,"v":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"n":1,"f":1,"v":[1,null]})", "invalid type: null, expected f32 at line 1 column 24"},
      {"[1]", "invalid length 1, expected struct Num with 4 elements at line 1 column 2"},
      {"[1,2]", "ok"},
      {"[1,2,true,[0.5]]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_num), c.result) << c.text;

  // The fields come in another order than in the table, and flag is left out. 1e39 is beyond the
  // largest float, about 3.4e38, and becomes infinity instead of an error.
  Reader r(R"({"f":3,"v":[1,1e39,-1e39,0.1],"n":7})");
  const Num x = read_num(r);
  EXPECT_EQ(x.n, 7u);
  EXPECT_EQ(x.f, 3.0);
  EXPECT_FALSE(x.flag);
  ASSERT_EQ(x.v.size(), 4u);
  EXPECT_EQ(x.v[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(x.v[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(x.v[3], 0.1f);
}

enum class Metric { Cosine, L2, Dot, L1 };
// Entries without a shape are unit variants. They are written as a bare string or as an object
// whose single member is null.
constexpr VariantSpec kMetric[] = {{"Cosine"}, {"L2"}, {"Dot"}, {"L1"}};

// An enum with data: a newtype, a tuple and a struct variant.
constexpr VariantSpec kShape[] = {{"Empty"},
                                  {"Id", VariantShape::Newtype},
                                  {"Pair", VariantShape::Tuple},
                                  {"Edge", VariantShape::Struct}};

// Gives the variant's name, a colon and its payload as text, so that one string shows both which
// variant was chosen and what its callback read. A unit variant leaves the payload empty.
std::string read_shape(Reader& r) {
  std::string got;
  const size_t v = read_enum(r, kShape, [&](Reader& r, size_t i) {
    if (i == 1) got = std::to_string(r.read_u64());
    // The two descriptions serve different errors: the first appears when the payload is no array,
    // the second, with the element count, when the array is too short. Each element adds its
    // number and a semicolon, so [1,2] gives "1;2;".
    if (i == 2)
      read_tuple(r, "tuple variant Shape::Pair", "tuple variant Shape::Pair with 2 elements", 2,
                 [&](Reader& r, size_t) { got += std::to_string(r.read_u32()) + ";"; });
    if (i == 3) got = read_edge(r).from;
  });
  return std::string(kShape[v].name) + ":" + got;
}

TEST(JsonRecord, ExternallyTaggedEnums) {
  const struct {
    const char* text;
    const char* result;
  } metric_cases[] = {
      {R"("Dot")", "ok"},
      {R"({"L1":null})", "ok"},
      {R"("cosine")", "unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 8"},
      {R"({"Cosine":0})", "invalid type: integer `0`, expected unit at line 1 column 11"},
      {"3", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"Dot":null,"L2":null})", "expected value at line 1 column 12"},
  };
  // Unit variants carry no payload, so the callback has nothing to read.
  auto read_metric = [](Reader& r) { return read_enum(r, kMetric, [](Reader&, size_t) {}); };
  for (const auto& c : metric_cases) EXPECT_EQ(error_of(c.text, read_metric), c.result) << c.text;

  EXPECT_EQ(read_document(R"({"Pair":[1,2]})", read_shape), "Pair:1;2;");
  EXPECT_EQ(read_document(R"({"Id":5})", read_shape), "Id:5");
  // The payload of a struct variant may take the array form, just like a record on its own.
  EXPECT_EQ(read_document(R"({"Edge":["a/b","c/d","t",null]})", read_shape), "Edge:a/b");
  EXPECT_EQ(read_document(R"("Empty")", read_shape), "Empty:");
  // A variant with data cannot be written as a bare string. The tuple's length is exact: one
  // element is too few, and a third counts as trailing characters.
  const struct {
    const char* text;
    const char* result;
  } shape_cases[] = {
      {R"("Pair")", "invalid type: unit variant, expected tuple variant at line 1 column 6"},
      {R"("Id")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {R"({"Pair":[1]})", "invalid length 1, expected tuple variant Shape::Pair with 2 elements at line 1 column 10"},
      {R"({"Pair":[1,2,3]})", "trailing characters at line 1 column 14"},
      {R"({"Pair":7})", "invalid type: integer `7`, expected tuple variant Shape::Pair at line 1 column 9"},
      {R"({"Nope":7})", "unknown variant `Nope`, expected one of `Empty`, `Id`, `Pair`, `Edge` at line 1 column 7"},
  };
  for (const auto& c : shape_cases) EXPECT_EQ(error_of(c.text, read_shape), c.result) << c.text;

  // The wording depends on the number of names: one stands alone, two are joined by "or", and the
  // four of the enums above are listed after "one of".
  constexpr std::string_view two[] = {"A", "B"};
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("x", std::span(two).first(1)), "unknown variant `x`, expected `A`");
}

TEST(JsonRecord, NestingCountsTheRecordBraceButNotSkippedValues) {
  auto doc = [](const char* key, int levels) {
    return std::string("{\"from\":\"a\",\"to\":\"b\",\"edge_type\":\"t\",\"") + key + "\":" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The record's own brace uses one of the 127 levels, which leaves 126 for meta. With 127 the
  // last opening bracket is one too many; 44 bytes stand before the first bracket, so it is at
  // column 44 + 127 = 171. An unknown field is skipped and not built, so 5000 levels pass.
  EXPECT_EQ(error_of(doc("meta", 126), read_edge), "ok");
  EXPECT_EQ(error_of(doc("meta", 127), read_edge), "recursion limit exceeded at line 1 column 171");
  EXPECT_EQ(error_of(doc("other", 5000), read_edge), "ok");
}

TEST(JsonRecord, MapsWithStringAndIntegerKeys) {
  std::vector<std::pair<std::string, uint32_t>> got;
  read_document(R"({"b":1,"a":2,"b":3})", [&](Reader& r) {
    // Repeated keys are passed on as they come, so b arrives twice and three pairs are collected.
    // A caller that wants unique keys has to deal with the repeats itself.
    read_map(r, [&](Reader& r, std::string k) { got.emplace_back(std::move(k), r.read_u32()); });
    return 0;
  });
  EXPECT_EQ(got.size(), 3u);

  std::vector<uint64_t> ids;
  // The callback must consume the value even when only the key matters, or the reader would not
  // stand at the next comma. The ids pile up over all calls, which is why they are compared right
  // after the first one.
  auto read_ids = [&](Reader& r) { read_int_map(r, [&](Reader& r, uint64_t k) { ids.push_back(k); r.skip_value(); }); };
  EXPECT_EQ(error_of(R"({"18446744073709551615":1, "0" : 2})", read_ids), "ok");
  EXPECT_EQ(ids, (std::vector<uint64_t>{UINT64_MAX, 0}));
  EXPECT_EQ(error_of(R"({"x":1})", read_ids),
            "invalid value: expected key to be a number in quotes at line 1 column 2");
  // The digits of a key are read as a number, after which the closing quote must follow. In "12x"
  // the x stands there instead, at column 5.
  EXPECT_EQ(error_of(R"({"12x":1})", read_ids), "expected `\"` at line 1 column 5");
  EXPECT_EQ(error_of(R"({"-1":1})", read_ids), "invalid value: integer `-1`, expected u64 at line 1 column 4");
  EXPECT_EQ(error_of(R"({1:1})", read_ids), "key must be a string at line 1 column 2");
  EXPECT_EQ(error_of("[]", read_ids), "invalid type: sequence, expected a map at line 1 column 1");
}

// The two-stage read of an internally tagged record.
constexpr std::string_view kOps[] = {"drop_column", "rename_table"};
constexpr FieldSpec kDropFields[] = {{"name"}, {"if_exists"}};
constexpr FieldSpec kRenameFields[] = {{"new_name"}};

std::string read_op(Reader& r) {
  // The first stage finds the tag and keeps the other content, since the tag may come after the
  // fields that depend on it. The variant is an index into kOps and decides which field table the
  // second stage uses.
  const TaggedContent c = read_tagged(r, "op", "internally tagged enum AlterTableOp", kOps);
  std::string out;
  if (c.variant == 0) {
    read_tagged_fields(c, "struct variant AlterTableOp::DropColumn", kDropFields, [&](Reader& r, size_t i) {
      // Fields arrive in the order of the text, so the name is put in front of whatever is there.
      // If if_exists came first, out already holds " if exists" and becomes "drop age if exists".
      if (i == 0) out.insert(0, "drop " + r.read_string());
      if (i == 1) out += r.read_bool() ? " if exists" : "";
    });
  } else {
    read_tagged_fields(c, "struct variant AlterTableOp::RenameTable", kRenameFields,
                       [&](Reader& r, size_t) { out = "rename " + r.read_string(); });
  }
  return out;
}

TEST(JsonRecord, InternallyTaggedRecordsReadInTwoStages) {
  // Faults in finding the tag still have a line and column, while faults in the fields are found
  // in the kept content and have none. In the array form the tag comes first and is not counted:
  // ["drop_column","age"] has length 1.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"op":"drop_column","name":"age","if_exists":false})", "drop age"},
      {R"({"if_exists":true,"ty":{"x":1},"name":"age","op":"drop_column"})", "drop age if exists"},
      {R"(["rename_table","people"])", "rename people"},
      {R"({"op":"drop_column","name":"age"})", "missing field `if_exists`"},
      {R"({"op":"drop_column","name":"a","name":"b","if_exists":true})", "duplicate field `name`"},
      {R"({"op":"drop_column","op":"x"})", "duplicate field `op` at line 1 column 24"},
      {R"({"name":"a"})", "missing field `op` at line 1 column 12"},
      {"[]", "missing field `op` at line 1 column 2"},
      {R"({"op":"Drop_column"})",
       "unknown variant `Drop_column`, expected `drop_column` or `rename_table` at line 1 column 19"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"(["drop_column","age"])", "invalid length 1, expected struct variant AlterTableOp::DropColumn with 2 elements"},
      {R"(["rename_table","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"op":"rename_table","new_name":5})", "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum AlterTableOp at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // Success and failure share one column of expected texts, so the result of read_op is kept
    // here, which error_of would drop.
    std::string got;
    try {
      got = read_document(c.text, read_op);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(JsonRecord, FileReaderGivesTheSameRecordsAndMessages) {
  std::string doc = "[";
  // Each record takes about 60 bytes, so the file comes to well over 100 KB and has to be read in
  // several pieces.
  for (int i = 0; i < 2000; ++i) doc += std::string(i ? "," : "") + R"({"from":"a/)" + std::to_string(i) + R"(","to":"c/d","edge_type":"t","meta":{"w":0.5}})";
  doc += "]";
  std::FILE* f = std::tmpfile();
  std::fwrite(doc.data(), 1, doc.size(), f);
  // The reader works on the descriptor, which does not see bytes still waiting in the stdio
  // buffer.
  std::fflush(f);
  ::lseek(fileno(f), 0, SEEK_SET);
  std::vector<Edge> edges = read_document_fd(fileno(f), [](Reader& r) {
    // Edge owns its strings, so the records stay valid once the reader and its input buffer are
    // gone.
    std::vector<Edge> out;
    read_seq(r, [&](Reader& r) { out.push_back(read_edge(r)); });
    return out;
  });
  ASSERT_EQ(edges.size(), 2000u);
  EXPECT_EQ(edges[1999].from, "a/1999");
  EXPECT_EQ(edges[1999].meta->get("w"), Value(0.5));
  std::fclose(f);
}

}  // namespace
}  // namespace quvelon::json

namespace quvelon::json {
namespace {

// An enum read from buffered content (inside an internally tagged record)
// gives the buffered forms of its messages, without position.
TEST(JsonRecord, EnumsInsideBufferedContent) {
  constexpr std::string_view kTags[] = {"alter"};
  constexpr FieldSpec kFields[] = {{"ty"}};
  auto read = [&](Reader& r) {
    const TaggedContent c = read_tagged(r, "op", "internally tagged enum Op", kTags);
    // Holds a value that is no variant index until the callback has read the enum.
    size_t v = kNoField;
    read_tagged_fields(c, "struct variant Op::Alter", kFields,
                       [&](Reader& r, size_t) { v = read_enum(r, kMetric, [](Reader&, size_t) {}); });
    return v;
  };
  // A value of the wrong kind is described as "expected string or map" here, where reading
  // directly from text says "expected value". An empty object and one with two members give the
  // same message, since an enum needs a single key.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"op":"alter","ty":"L2"})", "ok"},
      {R"({"ty":{"Dot":null},"op":"alter"})", "ok"},
      {R"({"op":"alter","ty":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"op":"alter","ty":[]})", "invalid type: sequence, expected string or map"},
      {R"({"op":"alter","ty":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"alter","ty":{"Dot":null,"L2":null}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"alter","ty":"l2"})", "unknown variant `l2`, expected one of `Cosine`, `L2`, `Dot`, `L1`"},
      {R"({"op":"alter","ty":{"Dot":1}})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read), c.result) << c.text;
}

}  // namespace
}  // namespace quvelon::json
