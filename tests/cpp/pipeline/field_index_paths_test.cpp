// The field-index paths of the pipeline against the scan: the same steps over two databases
// with the same nodes, one with field indexes on (t, x) and (t, y), must keep the same ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "pipeline_fixture.h"
#include "scalar/value_order.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

// Values a field may hold; "" means the field is absent.
const std::vector<std::string> kMixed = {"",     "1",    "1.0", "2",     "-0.0", "0",  "3.5",
                                         "5",    "10",   "-4",  "null",  "true", "false",
                                         "\"a\"", "\"5\"", "[1]", "{\"k\":1}", "7"};
// Numbers or absent only, because keys_of below turns each present value into a double before
// comparing.
const std::vector<std::string> kNumeric = {"", "1", "1.0", "2", "-0.0", "0", "3.5", "5", "-4", "9"};

// Two databases filled from one random sequence, so that a difference in results can come only
// from the indexes. Ids are derived from the slug, so the same node has the same id in both and
// the lists compare directly.
struct Twin {
  Db plain, indexed;
  IdList ids;

  // The generator's raw output is reduced with a modulo instead of going through a distribution,
  // whose results may differ between standard libraries, so a seed names the same documents
  // everywhere. The field loop draws once for x and once for y, even when the value drawn means
  // absent.
  Twin(const std::vector<std::string>& values, unsigned seed, int n = 120) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
      std::string doc = "{";
      for (const char* f : {"x", "y"}) {
        const std::string& v = values[rng() % values.size()];
        if (v.empty()) continue;
        // The size is 1 while only the brace is there, so the comma comes only before a second
        // member, also when x was left out.
        if (doc.size() > 1) doc += ",";
        doc += std::string("\"") + f + "\":" + v;
      }
      doc += "}";
      // A second collection with the same fields, reached by traversal below.
      const char* c = i % 5 == 4 ? "u" : "t";
      ids.push_back(plain.put(c, "n" + std::to_string(i), doc));
      indexed.put(c, "n" + std::to_string(i), doc);
    }
    // Links each even node to its successor: 0 to 1, 2 to 3 and so on. Some edges cross
    // collections, such as t/n8 to u/n9, so a Forward from "t" also reaches nodes that the indexes
    // on "t" do not cover.
    for (int i = 0; i + 1 < n; i += 2) {
      for (Db* d : {&plain, &indexed})
        d->engine->link(std::string(i % 5 == 4 ? "u" : "t") + "/n" + std::to_string(i),
                        std::string((i + 1) % 5 == 4 ? "u" : "t") + "/n" + std::to_string(i + 1),
                        "e");
    }
    // Created after the puts, so the indexes have to be built from documents already stored.
    // Collection "u" gets none.
    indexed.engine->create_btree_index("t", "x");
    indexed.engine->create_btree_index("t", "y");
  }

  // Takes a copy and orders it by id, so that two results compare whatever order their rows came
  // in. Duplicates stay, so an id returned twice on one side only still shows up as a difference.
  static IdList sorted(IdList v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

JsonValue js(const char* text) { return json::parse(text); }

TEST(FieldIndexPaths, FiltersKeepTheIdsTheScanKeeps) {
  const uint64_t t = coll("t");
  const uint64_t e = node_id("e");
  (void)e;
  struct Case {
    const char* name;
    std::vector<Step> tail;
  };
  // Each tail is appended to a Collection step over "t". No expected ids are written down: the
  // database without indexes supplies them, so a new case needs only a name and its steps.
  const std::vector<Case> cases = {
      {"eq number", {step::WhereEq{"x", js("1")}}},
      {"eq zero finds -0", {step::WhereEq{"x", js("0")}}},
      {"eq string", {step::WhereEq{"x", js("\"a\"")}}},
      {"eq bool", {step::WhereEq{"x", js("true")}}},
      {"eq null", {step::WhereEq{"x", js("null")}}},
      {"eq array", {step::WhereEq{"x", js("[1]")}}},
      {"neq keeps absent", {step::WhereNeq{"x", js("1")}}},
      {"neq null", {step::WhereNeq{"x", js("null")}}},
      {"gt skips text and bool", {step::WhereGt{"x", 2}}},
      {"gte zero", {step::WhereGte{"x", 0}}},
      {"lt zero", {step::WhereLt{"x", 0}}},
      {"lte", {step::WhereLte{"x", 5}}},
      {"between", {step::WhereBetween{"x", 1, 5}}},
      {"between inverted", {step::WhereBetween{"x", 5, 1}}},
      {"gt nan", {step::WhereGt{"x", std::nan("")}}},
      {"in scalars", {step::WhereIn{"x", {js("1"), js("\"a\""), js("2")}}}},
      {"in with null", {step::WhereIn{"x", {js("null"), js("2")}}}},
      {"in with array", {step::WhereIn{"x", {js("[1]"), js("2")}}}},
      {"in empty", {step::WhereIn{"x", {}}}},
      {"two fields", {step::WhereGt{"x", 0}, step::WhereLt{"y", 5}}},
      {"partner", {step::WhereGt{"x", 1}, step::WhereLte{"x", 5}}},
      {"tightest of three", {step::WhereGt{"x", 5}, step::WhereGt{"y", -1}, step::WhereGt{"x", 2},
                             step::WhereLt{"y", 9}}},
      {"empty range pair", {step::WhereGt{"x", 9}, step::WhereLt{"x", 5}}},
      {"eq then range", {step::WhereEq{"y", js("2")}, step::WhereGt{"x", 0}}},
      {"unindexed then indexed", {step::WhereEq{"z", js("1")}, step::WhereEq{"x", js("2")}}},
      {"after traversal", {step::Forward{0}, step::WhereEq{"x", js("1")}, step::WhereGt{"y", 0}}},
      {"after a take", {step::Take{30}, step::WhereGt{"x", 1}}},
      {"under or", {step::WhereOr{{{step::WhereEq{"x", js("1")}}, {step::WhereGt{"y", 3}}}}}},
  };
  // Each seed gives another random set of documents, and all cases run over the same pair, since
  // running steps does not change it.
  for (unsigned seed : {1u, 2u, 3u}) {
    Twin tw(kMixed, seed);
    for (const Case& c : cases) {
      std::vector<Step> steps = {step::Collection{t}};
      steps.insert(steps.end(), c.tail.begin(), c.tail.end());
      IdList want = tw.plain.run(steps);
      IdList got = tw.indexed.run(steps);
      EXPECT_EQ(Twin::sorted(got), Twin::sorted(want)) << c.name << " seed " << seed;
    }
  }
}

// The field's value of a node as the sort sees it: absent as NaN is not used, so absent is
// marked apart. Numbers compare by value, so -0 and 0 are one key.
struct Key {
  bool present;
  double v;
  // The defaulted comparison uses == on the doubles, so -0.0 equals 0.0. Two absent keys are equal
  // because keys_of gives both the value 0.
  bool operator==(const Key&) const = default;
};

// Reads the values back from the stored documents in the order of the ids given, so the result
// shows the order a sort produced without relying on an index.
std::vector<Key> keys_of(const Db& db, const IdList& ids, const char* field) {
  std::vector<Key> out;
  for (uint64_t id : ids) {
    auto doc = db.engine->node_value(id);
    // A node without a value, or whose value is not an object, counts as having no field.
    const JsonValue* v = doc && doc->is_object() ? doc->find(field) : nullptr;
    out.push_back(v ? Key{true, number_as_f64(*v)} : Key{false, 0});
  }
  return out;
}

// Rows with equal keys, such as 1 and 1.0, may come in either order, so the order is compared by
// key and the ids as a sorted list. Where a Take cuts through a group of equal keys, both
// databases must still keep the same nodes of that group.
TEST(FieldIndexPaths, OrderByMatchesTheValueSortKeyForKey) {
  const uint64_t t = coll("t");
  struct Case {
    const char* name;
    std::vector<Step> tail;
  };
  const std::vector<Case> cases = {
      {"asc", {step::Sort{{{"x", true}}}}},
      {"desc", {step::Sort{{{"x", false}}}}},
      {"asc take", {step::Sort{{{"x", true}}}, step::Take{7}}},
      {"desc skip take", {step::Sort{{{"x", false}}}, step::Skip{5}, step::Take{10}}},
      {"select between", {step::Select{{"x"}}, step::Sort{{{"x", false}}}, step::Take{4}}},
      {"filtered then sorted", {step::WhereGt{"y", 0}, step::Sort{{{"x", true}}}, step::Take{6}}},
      {"filtered by eq", {step::WhereEq{"y", js("5")}, step::Sort{{{"x", false}}}}},
      {"traversal then sort", {step::Forward{0}, step::Sort{{{"x", true}}}}},
      {"take then sort", {step::Take{20}, step::Sort{{{"x", true}}}}},
  };
  for (unsigned seed : {4u, 5u}) {
    Twin tw(kNumeric, seed);
    for (const Case& c : cases) {
      std::vector<Step> steps = {step::Collection{t}};
      steps.insert(steps.end(), c.tail.begin(), c.tail.end());
      IdList want = tw.plain.run(steps);
      IdList got = tw.indexed.run(steps);
      EXPECT_EQ(Twin::sorted(got), Twin::sorted(want)) << c.name << " seed " << seed;
      // Checks the sequence itself, which the sorted comparison before it cannot see.
      EXPECT_EQ(keys_of(tw.indexed, got, "x"), keys_of(tw.plain, want, "x"))
          << c.name << " seed " << seed;
    }
  }
}

TEST(FieldIndexPaths, OrderedTopNShortcutKeepsNodesWhoseFieldTheIndexCannotHold) {
  Db db;
  db.put("t", "a", R"({"x":[1]})");
  db.put("t", "b", R"({"x":2})");
  db.put("t", "c", R"({"y":1})");
  db.engine->create_btree_index("t", "x");
  // The limit of 10 exceeds the three nodes, so none may be missing: neither a, whose x is an
  // array, nor c, which has no x. Ascending order puts the absent field first, then the number,
  // then the array.
  IdList all = db.run({step::Collection{coll("t")}, step::Sort{{{"x", true}}}, step::Take{10}});
  EXPECT_EQ(all, (IdList{id("t/c"), id("t/b"), id("t/a")}));
  // As the sort over the documents: an array sorts after every number, so first when
  // descending.
  IdList desc = db.run({step::Collection{coll("t")}, step::Sort{{{"x", false}}}, step::Take{2}});
  // Descending reverses the three to a, b, c, and the limit of 2 cuts off c.
  EXPECT_EQ(desc, (IdList{id("t/a"), id("t/b")}));
}

TEST(FieldIndexPaths, IndexFollowsWritesAfterItWasBuilt) {
  Db db;
  db.put("t", "a", R"({"x":1})");
  db.engine->create_btree_index("t", "x");
  db.put("t", "b", R"({"x":1})");
  // The same slug again, so this replaces the document: the index entry of a has to move from 1 to
  // 3.
  db.put("t", "a", R"({"x":3})");
  db.engine->remove("t/b");
  db.put("t", "c", R"({"x":1})");
  // Four nodes' worth of writes used the value 1 at some time, but only c still holds it. A
  // leftover entry for the old a or the removed b would appear here as an extra id.
  EXPECT_EQ(db.run({step::Collection{coll("t")}, step::WhereEq{"x", js("1")}}), (IdList{id("t/c")}));
  EXPECT_EQ(db.run({step::Collection{coll("t")}, step::WhereGt{"x", 2}}), (IdList{id("t/a")}));
}

}  // namespace
}  // namespace quvelon
