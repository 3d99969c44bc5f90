/*
 * Pins down the JSON form of snapshots, manifests, B-tree key variants and column records,
 * covering both the bytes written and the texts accepted or refused. Records are built or parsed,
 * written back and compared as exact strings, so a change in key order, number format or omitted
 * field makes a test fail. Refusals are checked by their message: small helpers catch json::Error
 * and turn it into a string, one keeping the position and one dropping it. Tables of cases drive
 * the refusal tests, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "records/snapshot.h"
#include "util/json/error.h"

namespace quvelon {
namespace {

// Runs f and turns a json::Error into its what() text, which includes the position when the error
// has one. A call that succeeds gives "<no error>", so an input that is wrongly accepted shows up
// as a readable mismatch. Exceptions of other types pass through to the test framework.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string snapshot_error(std::string_view text) {
  return error_of([&] { parse_snapshot(text); });
}

// Reads `inner` as the only element of a list of the snapshot and returns the
// message without its position.
std::string element_error(std::string_view key, std::string_view inner) {
  // The surrounding snapshot is valid and has the required version, nodes and edges, so a failure
  // can come only from the element under test or from its key.
  const std::string text = "{\"version\":3,\"nodes\":[],\"edges\":[],\"" + std::string(key) + "\":[" +
                           std::string(inner) + "]}";
  try {
    parse_snapshot(text);
  } catch (const json::Error& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(SnapshotRecord, WritesTheDocumentedBytes) {
  Snapshot s;
  s.version = 3;
  // The three flags and the empty nodes and edges lists are written even at their defaults, while
  // the optional lists, unset here, leave no key at all.
  EXPECT_EQ(serialize_snapshot(s),
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[],"edges":[]})");
  // An engaged but empty list is written as [], unlike an unset one. The expected tail is 14
  // characters long, hence the size minus 14, and it shows that schemas stands last, right before
  // the closing brace.
  s.schemas.emplace();
  EXPECT_EQ(serialize_snapshot(s).substr(serialize_snapshot(s).size() - 14), R"(,"schemas":[]})");

  SnapNode n;
  n.slug = "cls/math";
  // The payload is parsed with _key first but written with _collection first, so the output does
  // not keep the order of the input.
  n.payload = json::parse(R"({"_key":"math","_collection":"cls"})");
  std::string out;
  serialize_snap_node(out, n);
  EXPECT_EQ(out, R"({"slug":"cls/math","payload":{"_collection":"cls","_key":"math"}})");

  // The three unset optionals of the edge are left out of the output instead of being written as
  // null.
  SnapEdge e{"cls/math", "cls/algebra", "requires", std::nullopt, std::nullopt, std::nullopt};
  out.clear();
  serialize_snap_edge(out, e);
  EXPECT_EQ(out, R"({"from":"cls/math","to":"cls/algebra","edge_type":"requires"})");

  SnapBtree b;
  b.collection_hash = 1234;
  b.field = "age";
  // One entry per key kind. Null is written as a bare string, the others as an object with a
  // single key, and the integer 30 comes out as 30.0 because number keys are written as floating
  // point.
  b.entries = {{BtreeKey::null(), {7}},
               {BtreeKey::boolean(false), {9}},
               {BtreeKey::number(30), {3, 5}},
               {BtreeKey::str("x"), {4}}};
  out.clear();
  serialize_snap_btree(out, b);
  EXPECT_EQ(out, R"({"collection_hash":1234,"field":"age","entries":[["Null",[7]],[{"Bool":false},[9]],)"
                 R"([{"Number":30.0},[3,5]],[{"Str":"x"},[4]]]})");

  // Elements are 32-bit floats and print in their shortest form: 0.1f gives 0.1, not the longer
  // digits of its value widened to double.
  SnapVector v{"docs/a", "emb", {0.1f, 1.0f, -2.5f}};
  out.clear();
  serialize_snap_vector(out, v);
  EXPECT_EQ(out, R"({"slug":"docs/a","field":"emb","data":[0.1,1.0,-2.5]})");

  // Only field, version and graph are set, so the expected ef_construction of 200 and the Cosine
  // metric come from the defaults of the struct, as does the outer m of 16.
  SnapHnsw h;
  h.field = "emb";
  h.version = 1;
  // Node 7 has one level that holds the neighbour 9. Node ids become quoted keys, since JSON
  // object keys are strings, while neighbours and the entry point pair stay numbers.
  h.graph = HnswGraph::from_nodes(16, 32, 0.36067376022224085, HnswNodes{{7, {{9}}}},
                                  std::make_pair(uint64_t{7}, uint64_t{0}));
  out.clear();
  serialize_snap_hnsw(out, h);
  EXPECT_EQ(out, R"({"field":"emb","version":1,"m":16,"ef_construction":200,"metric":"Cosine","graph":{"m":16,)"
                 R"("m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9]]},"entry_point":[7,0]}})");
}

TEST(SnapshotRecord, FullRecordRoundTripsByteForByte) {
  // The text must already be in the writer's own form, with its key order and with 1.0 rather than
  // 1, or the comparison fails even when reading is right. It holds edge values on purpose: the
  // largest u64 and u32, a negative zero, empty lists, and a null entry point, which is written
  // out rather than omitted.
  const std::string text =
      R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,)"
      R"("nodes":[{"slug":"a/b","payload":{"_collection":"a","_key":"b","n":[1,-2,0.5]},"payload_offset":18446744073709551615,)"
      R"("payload_len":4294967295,"collection":"a","spatial_meta":{"centroid_lat":1.0,"centroid_lon":2.0,)"
      R"("bbox_min_lat":-0.0,"bbox_min_lon":2.5,"bbox_max_lat":1.0,"bbox_max_lon":2.0}}],)"
      R"("edges":[{"from":"a/b","to":"a/c","edge_type":"t","meta":{"w":1.5}}],)"
      R"("schemas":[{"collection":"c","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":["title"],)"
      R"("bm25":[],"spatial":[],"build_versions":{"gin:title":3}}}],)"
      R"("vectors":[{"slug":"docs/a","field":"emb","data":[]}],)"
      R"("hnsw_indexes":[{"field":"emb","version":1,"m":8,"ef_construction":64,"metric":"Dot","graph":{"m":8,)"
      R"("m_max0":16,"level_mult":1.0,"nodes":{"18446744073709551615":[[],[]]},"entry_point":null}}],)"
      R"("btree_indexes":[{"collection_hash":1,"field":"f","entries":[[{"Number":-0.0},[2]],[{"Number":0.0},[]]]}]})";
  const Snapshot s = parse_snapshot(text);
  EXPECT_EQ(serialize_snapshot(s), text);
  // The largest u64 has no exact double, so this fails if the offset passes through floating point
  // on its way in.
  EXPECT_EQ(*s.nodes[0].payload_offset, UINT64_MAX);
  EXPECT_EQ(s.hnsw_indexes->at(0).metric, Metric::Dot);
  // The same limit for a node id, which arrives as a quoted object key and so has to be read as a
  // number from its text.
  EXPECT_TRUE(s.hnsw_indexes->at(0).graph.contains(UINT64_MAX));
}

TEST(SnapshotRecord, ReadsTheLenientForms) {
  // Defaults, null optionals, gin_indexes dropped, unknown keys skipped.
  Snapshot s = parse_snapshot(
      R"({"comment":"x","gin_indexes":{"anything":[1,2,3]},"version":3,"nodes":[],"edges":[],"schemas":null})");
  EXPECT_FALSE(s.is_disk_backed);
  EXPECT_FALSE(s.schemas.has_value());
  // A gin_indexes key is accepted on reading, whatever it holds, but is not written back, so such
  // a snapshot does not round-trip byte for byte.
  EXPECT_EQ(serialize_snapshot(s).find("gin"), std::string::npos);
  // Array forms: ten elements suffice; a SnapNode array needs all six.
  s = parse_snapshot(R"([3,false,false,false,[["a/b",null,null,null,null,null]],[],null,[],null,null] )");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_FALSE(s.nodes[0].payload.has_value());
  // The eighth element, vectors, is [] and reads as a present, empty list. The null elements
  // around it read as absent lists, so the two cases stay distinct.
  EXPECT_TRUE(s.vectors.has_value() && s.vectors->empty());
  // A SnapHnsw with only field and graph takes the defaults.
  s = parse_snapshot(R"({"version":3,"nodes":[],"edges":[],"hnsw_indexes":[{"field":"emb","graph":)"
                     R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{"5":[[1],[2]],"5":[[3]]}}}]})");
  // This reference points into s, so it must not be used once s is assigned again further down.
  const SnapHnsw& h = s.hnsw_indexes->at(0);
  EXPECT_EQ(h.version, 0u);
  EXPECT_EQ(h.m, 16u);
  EXPECT_EQ(h.ef_construction, 200u);
  EXPECT_EQ(h.metric, Metric::Cosine);
  EXPECT_FALSE(h.graph.entry_point.has_value());
  // The node key "5" occurs twice in the text. The later value replaces the earlier one whole,
  // leaving the single level [3]; the levels are not merged.
  EXPECT_EQ(h.graph.nodes().at(5), (HnswLevels{{3}}));
  // Btree keys in both enum forms, integers as numbers.
  s = parse_snapshot(R"({"version":3,"nodes":[],"edges":[],"btree_indexes":[[1,"f",)"
                     R"([[{"Null":null},[1,2]],[{"Number":1},[1]],[{"Str":""},[]]]]]})");
  std::string out;
  serialize_snap_btree(out, s.btree_indexes->at(0));
  // Whatever form was read, the writer uses one form: {"Null":null} returns as "Null" and the
  // number 1 as 1.0.
  EXPECT_EQ(out, R"({"collection_hash":1,"field":"f","entries":[["Null",[1,2]],[{"Number":1.0},[1]],[{"Str":""},[]]]})");
  // Metric in the object form of a unit variant.
  s = parse_snapshot(R"({"version":3,"nodes":[],"edges":[],"hnsw_indexes":[["e",1,2,3,{"L1":null},[1,2,0.5,{},null]]]})");
  EXPECT_EQ(s.hnsw_indexes->at(0).metric, Metric::L1);
}

TEST(SnapshotRecord, EdgePlacesAreKeysOfTheObjectFormOnly) {
  // The last two values are out_at and in_at. A place of 0 is still written, because it is
  // presence and not a nonzero value that decides whether the key appears.
  SnapEdge e{"a/1", "a/3", "k", std::nullopt, 2, 0};
  std::string out;
  serialize_snap_edge(out, e);
  EXPECT_EQ(out, R"({"from":"a/1","to":"a/3","edge_type":"k","out_at":2,"in_at":0})");
  // Puts the object form just written and an array-form edge into one list, to show that the form
  // is chosen per element.
  Snapshot s = parse_snapshot(R"({"version":3,"nodes":[],"edges":[)" + out + R"(,["a/1","a/2","k",null]]})");
  EXPECT_EQ(s.edges.at(0).out_at, 2u);
  EXPECT_EQ(s.edges.at(0).in_at, 0u);
  // An array edge has no element for the places, so they stay unset. In the length error below,
  // column 45 is the closing quote of "a/2", the last character before the inner bracket at column
  // 46.
  EXPECT_FALSE(s.edges.at(1).out_at.has_value());
  // The array form keeps its four elements and texts.
  EXPECT_EQ(snapshot_error(R"({"version":3,"nodes":[],"edges":[["a/1","a/2"]]})"),
            "invalid length 2, expected struct SnapEdge with 4 elements at line 1 column 45");
  // A fifth element is not read as out_at but refused. The cut at 19 characters keeps just the
  // words "trailing characters" and drops the position after them.
  EXPECT_EQ(snapshot_error(R"({"version":3,"nodes":[],"edges":[["a/1","a/2","k",null,1]]})").substr(0, 19),
            "trailing characters");
}

TEST(SnapshotRecord, RefusedBodies) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In array form, the length in the message is the index of the first required element that is
  // missing, not the size of the array: [3] has one element, the three flags take defaults, and
  // nodes at index 4 fails. A repeated gin_indexes is refused although its content is ignored.
  // 4294967296 is one above the u32 range, and a required list does not accept null as the
  // optional ones do.
  const Case cases[] = {
      {R"({"version":3,"nodes":[]})", "missing field `edges`"},
      {R"([3])", "invalid length 4, expected struct Snapshot with 11 elements"},
      {R"({"version":3,"nodes":[],"edges":[],"gin_indexes":1,"gin_indexes":2})",
       "duplicate field `gin_indexes`"},
      {R"({"version":3,"nodes":[{"payload":{}}],"edges":[]})", "missing field `slug`"},
      {R"({"version":3,"nodes":[["a/b"]],"edges":[]})",
       "invalid length 1, expected struct SnapNode with 6 elements"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_len":4294967296}],"edges":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_offset":-1}],"edges":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":3,"nodes":[],"edges":[]} {})", "trailing characters"},
      {R"({"version":3,"nodes":null,"edges":[]})", "invalid type: null, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct Snapshot"},
  };
  for (const Case& c : cases) {
    try {
      parse_snapshot(c.text);
      // Reached only when the parser accepts the text. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_TRUE(e.has_position());
    }
  }
  // The missing-field error stands at the end of the object.
  EXPECT_EQ(snapshot_error(R"({"version":3,"nodes":[]})"), "missing field `edges` at line 1 column 24");
}

TEST(SnapshotRecord, RefusedElements) {
  struct Case {
    const char* key;
    const char* text;
    const char* error;
  };
  // Values are checked as they are read, and missing fields only at the end of the object, so a
  // bad metric is reported although graph is missing too. Arrays and pairs that are too short give
  // an invalid length, too long ones give trailing characters. A graph array needs its entry
  // point, which the object form may leave out. Node keys must be plain u64 digits up to the
  // closing quote, and enum names are case-sensitive, with one key per object.
  const Case cases[] = {
      {"vectors", R"({"slug":"a","field":"e"})", "missing field `data`"},
      {"vectors", R"(["docs/a","emb"])", "invalid length 2, expected struct SnapVector with 3 elements"},
      {"vectors", R"({"slug":"a","field":"e","data":[null]})", "invalid type: null, expected f32"},
      {"hnsw_indexes", R"({"field":"e"})", "missing field `graph`"},
      {"hnsw_indexes", R"(["e",1,2,3,"L2"])", "invalid length 5, expected struct SnapHnsw with 6 elements"},
      {"hnsw_indexes", R"({"field":"e","metric":"cosine"})",
       "unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1`"},
      {"hnsw_indexes", R"({"field":"e","metric":{"L2":1}})", "invalid type: integer `1`, expected unit"},
      {"hnsw_indexes", R"({"field":"e","metric":2})", "expected value"},
      {"hnsw_indexes", R"({"field":"e","m":-1})", "invalid value: integer `-1`, expected usize"},
      {"hnsw_indexes", R"({"field":"e","graph":[16,32,0.5,{}]})",
       "invalid length 4, expected struct HnswGraph with 5 elements"},
      {"hnsw_indexes", R"({"field":"e","graph":{}})", "missing field `m`"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":null}})",
       "invalid type: null, expected f64"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":[]}})",
       "invalid type: sequence, expected a map"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{"x7":[]}}})",
       "invalid value: expected key to be a number in quotes"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{"-7":[]}}})",
       "invalid value: integer `-7`, expected u64"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{"7 ":[]}}})",
       "expected `\"`"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{},"entry_point":[7]}})",
       "invalid length 1, expected a tuple of size 2"},
      {"hnsw_indexes", R"({"field":"e","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{},"entry_point":[7,0,1]}})",
       "trailing characters"},
      {"btree_indexes", R"({"collection_hash":1,"field":"f"})", "missing field `entries`"},
      {"btree_indexes", R"([1,"f"])", "invalid length 2, expected struct SnapBtree with 3 elements"},
      {"btree_indexes", R"([1,"f",[{"Str":"a"}]])", "invalid type: map, expected a tuple of size 2"},
      {"btree_indexes", R"([1,"f",[[{"Str":"a"}]]])", "invalid length 1, expected a tuple of size 2"},
      {"btree_indexes", R"([1,"f",[[{"Str":"a"},[1],[2]]]])", "trailing characters"},
      {"btree_indexes", R"([1,"f",[["Bool",[]]]])", "invalid type: unit variant, expected newtype variant"},
      {"btree_indexes", R"([1,"f",[["null",[]]]])",
       "unknown variant `null`, expected one of `Null`, `Bool`, `Number`, `Str`"},
      {"btree_indexes", R"([1,"f",[[{"Null":0},[]]]])", "invalid type: integer `0`, expected unit"},
      {"btree_indexes", R"([1,"f",[[{"Bool":1},[]]]])", "invalid type: integer `1`, expected a boolean"},
      {"btree_indexes", R"([1,"f",[[{"Number":null},[]]]])", "invalid type: null, expected f64"},
      {"btree_indexes", R"([1,"f",[[{"Str":5},[]]]])", "invalid type: integer `5`, expected a string"},
      {"btree_indexes", R"([1,"f",[[{"Str":"a","Bool":true},[]]]])", "expected value"},
      {"btree_indexes", R"([1,"f",[[5,[]]]])", "expected value"},
      {"btree_indexes", R"([1,"f",[["Null",[-1]]]])", "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(element_error(c.key, c.text), c.error) << c.text;
}

TEST(ManifestRecord, ReadsAndRefuses) {
  // Covers several freedoms at once: keys out of order, an unknown etag key inside a segment and a
  // newline after the closing brace.
  const Manifest m = parse_manifest("{\"segments\":[{\"name\":\"payloads.bin\",\"size\":4096,\"crc32\":0,\"etag\":\"x\"}],"
                                    "\"created_unix\":0,\"version\":1,\"generation\":7}\n");
  EXPECT_EQ(m.generation, 7u);
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].size, 4096u);
  // A manifest of an older build reads as one whose payloads no compaction vouched for.
  EXPECT_FALSE(m.payloads_checked);
  // The array order is version, generation, segments, created_unix and then payloads_checked. Four
  // elements suffice, since the last one defaults to false.
  EXPECT_EQ(parse_manifest("[1,7,[],0]").version, 1u);
  EXPECT_TRUE(parse_manifest("[1,7,[],0,true]").payloads_checked);
  const std::pair<const char*, const char*> refused[] = {
      {"[1,7,[]]", "invalid length 3, expected struct Manifest with 5 elements"},
      {R"({"version":1,"generation":7,"segments":[]})", "missing field `created_unix`"},
      {R"({"version":1,"generation":7,"segments":[{"name":"a","size":1}],"created_unix":0})",
       "missing field `crc32`"},
      {R"({"version":1,"generation":7,"segments":[["a",1,4294967296]],"created_unix":0})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [text, error] : refused) {
    // The init capture copies the pointer out of the structured binding, because not every
    // compiler lets a lambda capture such a name directly.
    std::string got = error_of([t = text] { parse_manifest(t); });
    // The text from what() ends in a position, so only its beginning, as long as the expected
    // message, is compared.
    EXPECT_EQ(got.substr(0, std::string(error).size()), error) << text;
  }
}

TEST(BtreeKeyRecord, VariantNames) {
  // The number is the variant's place in the list Null, Bool, Number, Str, counted from zero.
  EXPECT_EQ(btree_key_variant_from_str("Str"), 3u);
  // The whole what() text is compared here, so an error from a bare name must carry no position.
  EXPECT_EQ(error_of([] { btree_key_variant_from_str("str"); }),
            "unknown variant `str`, expected one of `Null`, `Bool`, `Number`, `Str`");
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

// The buffered column records of an ALTER TABLE operation differ from the
// text form in one accepted shape and in some messages.
TEST(ColumnRecord, BufferedTypeFormsAndMessages) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A unit type such as Text may carry null or an empty object here, but not 1. A column array
  // needs no more than its first five elements, and one with nine is refused by its total length,
  // where the text form would report trailing characters.
  const Case cases[] = {
      {R"({"op":"alter_column_type","name":"a","ty":{"Text":{}}})", nullptr},
      {R"({"op":"alter_column_type","name":"a","ty":{"Text":null}})", nullptr},
      {R"({"op":"alter_column_type","name":"a","ty":{"Text":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":"alter_column_type","name":"a","ty":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"alter_column_type","name":"a","ty":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"op":"add_column","def":["a","Text",false,false,false,false,null,null,1]})",
       "invalid length 9, expected 8 elements in sequence"},
      {R"({"op":"add_column","def":["a",{"Text":{}},false,false,false]})", nullptr},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      parse_alter_table_op(c.text);
    } catch (const json::Error& e) {
      got = e.what();
    }
    // An empty string means that nothing was thrown. Because what() is compared in full, these
    // errors must come without a position.
    EXPECT_EQ(got, c.error ? c.error : "") << c.text;
  }
  // In a schema text the empty-object form is refused.
  std::string got;
  try {
    parse_table_schema(R"({"collection":"c","fields":[["a",{"Text":{}},false,false,false]],)"
                       R"("indexes":[[],[],[],[],[]]})");
  } catch (const json::Error& e) {
    got = e.message();
  }
  // If the schema were accepted, got would stay empty and this comparison would fail, so no
  // separate check for a missing exception is needed.
  EXPECT_EQ(got, "invalid type: map, expected unit");
}

}  // namespace
}  // namespace quvelon
