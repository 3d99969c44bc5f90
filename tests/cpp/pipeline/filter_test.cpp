/*
 * Pins down which documents each filter step keeps, with the expected survivors written out by
 * hand. Most tests build a Docs, which stores one node per JSON text, and call keep, which runs a
 * single filter over those nodes and translates the surviving ids back to positions in the list.
 * The others go to the engine directly: for a node that was never stored, for lists of 63 and 64
 * ids, and for payloads held in a file instead of memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pipeline/node_filter.h"
#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

JsonValue arr(std::initializer_list<JsonValue> v) { return JsonValue::array(json::Array(v)); }

// One node per document text, all in collection "t", in this order.
struct Docs {
  Db db;
  IdList ids;
  explicit Docs(std::initializer_list<const char*> texts) {
    int k = 0;
    // The counter gives keys n0, n1 and so on, so equal texts still become separate nodes.
    for (const char* t : texts) ids.push_back(db.put("t", "n" + std::to_string(k++), t));
  }
  // The positions (in the put order) of the nodes that pass.
  std::vector<int> keep(Step filter) const {
    // Starting from the ids instead of the collection fixes the input order to the put order.
    IdList out = db.run({step::Many{ids}, std::move(filter)});
    std::vector<int> pos;
    // Positions are collected in the order the ids came out, so comparing with an expected list
    // also checks that the filter kept the order and returned no id twice.
    for (uint64_t id : out)
      for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) pos.push_back(static_cast<int>(i));
    return pos;
  }
};

using V = std::vector<int>;

TEST(FieldFilter, EqualityComparesTopLevelNumbersByValueAndNestedOnesStrictly) {
  Docs d({R"({"x":1})", R"({"x":1.0})", R"({"x":"1"})", R"({"x":[1]})", R"({"x":[1.0]})",
          R"({"y":1})", R"({"x":null})", R"({"x" : 1e0 })"});
  // 1, 1.0 and 1e0 are one number at the top level, while the string "1" is not.
  EXPECT_EQ(d.keep(step::WhereEq{"x", JsonValue(1)}), (V{0, 1, 7}));
  // Inside an array the spelling counts: [1] matches but [1.0] does not.
  EXPECT_EQ(d.keep(step::WhereEq{"x", arr({JsonValue(1)})}), (V{3}));
  EXPECT_EQ(d.keep(step::WhereEq{"x", JsonValue("1")}), (V{2}));
  // Equality with null needs a null that is written out; position 5, which has no x, does not
  // match.
  EXPECT_EQ(d.keep(step::WhereEq{"x", JsonValue()}), (V{6}));
  // <> keeps documents without x, with null and with other kinds.
  EXPECT_EQ(d.keep(step::WhereNeq{"x", JsonValue(1)}), (V{2, 3, 4, 5, 6}));
}

TEST(FieldFilter, RangesInListsAndArrayContainment) {
  Docs d({R"({"x":3})", R"({"x":7})", R"({"x":"5"})", R"({"x":true})", R"({"x":-2.5})",
          R"({"x":5,"tags":["b","c","a"]})", R"({"tags":["a"]})", R"({"tags":"a"})"});
  // Both bounds are included, so 3 and 7 pass along with 5. The string "5" and true are not
  // numbers and fail.
  EXPECT_EQ(d.keep(step::WhereBetween{"x", 3, 7}), (V{0, 1, 5}));
  EXPECT_EQ(d.keep(step::WhereBetween{"x", 7, 3}), V{});
  EXPECT_EQ(d.keep(step::WhereGt{"x", 0}), (V{0, 1, 5}));
  EXPECT_EQ(d.keep(step::WhereLte{"x", -2.5}), (V{4}));
  EXPECT_EQ(d.keep(step::WhereGt{"x", std::nan("")}), V{});
  // The number 3.0 finds 3, and the string "5" finds only the string at position 2, not the number
  // 5 at position 5.
  EXPECT_EQ(d.keep(step::WhereIn{"x", {JsonValue(3.0), JsonValue("5")}}), (V{0, 2}));
  EXPECT_EQ(d.keep(step::WhereIn{"x", {}}), V{});
  // All listed elements must be present, in any order: ["b","c","a"] has both, ["a"] lacks "b".
  EXPECT_EQ(d.keep(step::ArrayContains{"tags", {JsonValue("a"), JsonValue("b")}}), (V{5}));
  // An empty list asks for nothing, so every array passes, but the string "a" and a missing field
  // still fail.
  EXPECT_EQ(d.keep(step::ArrayContains{"tags", {}}), (V{5, 6}));
}

TEST(FieldFilter, OnlyTopLevelMembersCountWhateverTheListLength) {
  // Nested members and key-like text inside strings must not be read as the field; a
  // repeated top-level key reads as its last occurrence, as the decoder reads it. The same
  // filter over 63 and over 64 ids gives the same survivors.
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    // With the filter x = 1, cases 1 and 3 pass. Case 0 has its 1 only in the nested object, and
    // case 2 only has text that looks like the member.
    switch (i % 4) {
      case 0: texts.push_back(R"({"o":{"x":1},"x":2})"); break;
      case 1: texts.push_back(R"({"x":1,"o":{"x":2}})"); break;
      case 2: texts.push_back(R"({"s":"\"x\":1","y":0})"); break;
      default: texts.push_back(R"({"x":2,"x":1})"); break;
    }
  }
  Db db;
  IdList ids;
  for (int i = 0; i < 64; ++i) ids.push_back(db.put("t", "n" + std::to_string(i), texts[i]));
  // The 64th id is at index 63, a case 3 document, so the longer list must give 32 survivors
  // against 31.
  for (size_t n : {63u, 64u}) {
    IdList list(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(n));
    IdList out = db.run({step::Many{list}, step::WhereEq{"x", JsonValue(1)}});
    IdList want;
    for (size_t i = 0; i < n; ++i)
      if (i % 4 == 1 || i % 4 == 3) want.push_back(ids[i]);
    EXPECT_EQ(out, want) << n << " ids";
  }
}

TEST(CompoundFilter, NullNotAndOr) {
  Docs d({R"({"x":1})", R"({"x":null})", R"({"y":2})", R"({"x":false})", R"({"x":"abc"})",
          R"({"x":1.0})"});
  // The flag negates the test. A missing x counts as null here, unlike in an equality with null.
  EXPECT_EQ(d.keep(step::WhereIsNull{"x", false}), (V{1, 2}));
  EXPECT_EQ(d.keep(step::WhereIsNull{"x", true}), (V{0, 3, 4, 5}));
  EXPECT_EQ(d.keep(step::WhereNot{Step(step::WhereEq{"x", JsonValue(1)})}), (V{1, 2, 3, 4}));
  EXPECT_EQ(d.keep(step::WhereNot{Step(step::WhereNeq{"x", JsonValue(1)})}), (V{0, 5}));
  EXPECT_EQ(d.keep(step::WhereNot{Step(step::WhereNot{Step(step::WhereEq{"x", JsonValue(1)})})}),
            (V{0, 5}));
  // No branch means nothing can match, whereas a single branch without conditions, as in the next
  // check, matches everything.
  EXPECT_EQ(d.keep(step::WhereOr{{}}), V{});
  EXPECT_EQ(d.keep(step::WhereOr{{Pipeline{}}}), (V{0, 1, 2, 3, 4, 5}));
  // The flag on Like negates it: "abc" passes because it does not match B%. Values that are not
  // strings fail even when negated, and position 2 passes only through the second branch.
  EXPECT_EQ(d.keep(step::WhereOr{{{step::Like{"x", "B%", true}}, {step::WhereEq{"y", JsonValue(2)}}}}),
            (V{2, 4}));
}

TEST(CompoundFilter, NodesWithoutPayloadFailAllButNeqAndIsNull) {
  Db db;
  // The id is computed from the slug alone; no such node was put.
  uint64_t ghost = id("t/ghost");
  EXPECT_TRUE(step_matches_node(*db.engine, ghost, step::WhereNeq{"x", JsonValue(1)}));
  EXPECT_TRUE(step_matches_node(*db.engine, ghost, step::WhereIsNull{"x", false}));
  EXPECT_FALSE(step_matches_node(*db.engine, ghost, step::WhereIsNull{"x", true}));
  EXPECT_FALSE(step_matches_node(*db.engine, ghost, step::WhereEq{"x", JsonValue()}));
}

TEST(FieldFilter, EscapedTextsCompareByTheirDecodedValue) {
  Docs d({R"({"x":"a\"b"})", R"({"x":"a\u0041"})", R"({"x\u0079":"q"})", R"({"x":"aA"})"});
  EXPECT_EQ(d.keep(step::WhereEq{"x", JsonValue("a\"b")}), (V{0}));
  EXPECT_EQ(d.keep(step::WhereEq{"x", JsonValue("aA")}), (V{1, 3}));
  EXPECT_EQ(d.keep(step::WhereEq{"xy", JsonValue("q")}), (V{2}));
  EXPECT_EQ(d.keep(step::Like{"x", "%A", false}), (V{1, 3}));
}

TEST(FieldFilter, PathKeysAndLikeReadNestedOrStringValues) {
  Docs d({R"({"a":{"b":"Hello"}})", R"({"a":{"b":5}})", R"({"a":"x"})", R"({"n":123})"});
  // The OBJ form compares b as the JSON number 5, and the TEXT form below compares it as the
  // string "5".
  EXPECT_EQ(d.keep(step::WhereEq{"__JP_OBJ__a__b", JsonValue(5)}), (V{1}));
  EXPECT_EQ(d.keep(step::WhereEq{"__JP_TEXT__a__b", JsonValue("5")}), (V{1}));
  EXPECT_EQ(d.keep(step::Like{"__JP_TEXT__a__b", "%ell%", false}), (V{0}));
  EXPECT_EQ(d.keep(step::Like{"n", "12%", false}), V{});  // a number is not a string
}

}  // namespace
}  // namespace quvelon

namespace quvelon {
namespace {

using namespace testing_pipeline;

TEST(FieldFilter, FileBackedStoreGivesTheSameAnswersAsMemory) {
  // Thousands of payloads read in batches and runs, some runs split by large payloads.
  auto dir = std::filesystem::temp_directory_path() / ("qv_pipeline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Db mem, file;
  // The store is set before the first put, so all payloads of this database go to the file.
  file.engine->set_payload_store(PayloadStore::open_file(dir / "payloads.bin"));
  IdList ids;
  for (int i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 1000, so 3000 rows hold each value from 0 to 999 exactly three
    // times.
    std::string text = "{\"v\":" + std::to_string((i * 7919) % 1000);
    if (i % 500 == 0) text += ",\"big\":\"" + std::string(20000, 'b') + "\"";
    // The nested v of -1 comes after the real one; reading it as the field would make every row
    // fail the filter.
    text += ",\"o\":{\"v\":-1}}";
    std::string key = "n" + std::to_string(i);
    ids.push_back(mem.put("t", key, text));
    file.put("t", key, text);
  }
  // Values 999 down to 967 fill 99 of the 100 places, so the last place goes to one of three rows
  // holding 966. Both stores must break that tie the same way.
  std::vector<Step> steps = {step::Many{ids}, step::WhereGt{"v", 500},
                             step::Sort{{{"v", false}}}, step::Take{100}};
  IdList want = mem.run(steps);
  EXPECT_EQ(want.size(), 100u);
  EXPECT_EQ(file.run(steps), want);
  // Destroys the engine first, so that the payload file is no longer in use when its directory is
  // deleted.
  file.engine.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quvelon
