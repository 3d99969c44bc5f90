#include "storage/edgestore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/seahash.h"

namespace quvelon {
namespace {

constexpr uint64_t A = 1, B = 2, C = 3;
const uint64_t T = edge_type_hash("T");
const uint64_t U = edge_type_hash("U");

json::Value J(std::string_view text) { return json::parse(text); }

// The attributes of the n-th out-entry of `from`, as compact text ("-" for none).
std::string attrs_of(const EdgeStore& s, uint64_t from, size_t n) {
  const EdgeStore::AdjList* list = s.out_list(from);
  if (list == nullptr || n >= list->size()) return "<no entry>";
  const AdjEntry& e = (*list)[n];
  std::optional<json::Value> v = s.slot_attributes(e.edge_type, e.slot);
  return v ? v->dump() : "-";
}

size_t list_size(const EdgeStore::AdjList* l) { return l == nullptr ? 0 : l->size(); }

TEST(EdgeStore, DuplicateEdgesAreListedAndRemovedTogether) {
  EdgeStore s;
  s.add_edge(A, B, T, "T");
  s.add_edge(A, B, T, "T");
  s.add_edge(A, B, U, "U");
  EXPECT_EQ(s.edge_count(), 3u);
  EXPECT_EQ(list_size(s.in_list(B)), 3u);

  EXPECT_EQ(s.remove_edge(A, B, edge_type_hash("V")), 0u);  // other type: nothing goes
  EXPECT_EQ(s.remove_edge(A, B, T), 2u);
  EXPECT_EQ(s.edge_count(), 1u);
  ASSERT_EQ(list_size(s.out_list(A)), 1u);
  EXPECT_EQ((*s.out_list(A))[0], (AdjEntry{B, U, kNoMetaSlot}));
  ASSERT_EQ(list_size(s.in_list(B)), 1u);
  EXPECT_EQ((*s.in_list(B))[0], (AdjEntry{A, U, kNoMetaSlot}));
  EXPECT_EQ(*s.type_name(T), "T");
}

TEST(EdgeStore, AttributesSplitIntoColumnsAndBagAndReadBackSorted) {
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"w":1.5,"ok":true,"tag":"x","n":3})"));
  EXPECT_EQ(attrs_of(s, A, 0), R"({"n":3,"ok":true,"tag":"x","w":1.5})");

  const uint32_t slot = (*s.out_list(A))[0].slot;
  EXPECT_EQ(*s.bag(slot), J(R"({"tag":"x"})"));  // only the string rides the bag
  ASSERT_NE(s.column(T, "w"), nullptr);
  EXPECT_TRUE(s.column(T, "ok")->is_bool);
  EXPECT_EQ(s.edge_meta_value(T, slot, "n"), J("3"));
  EXPECT_EQ(s.edge_meta_value(T, slot, "ok"), J("true"));
  EXPECT_EQ(s.edge_meta_value(T, slot, "tag"), J(R"("x")"));
  EXPECT_EQ(s.edge_meta_value(T, slot, "missing"), std::nullopt);
  EXPECT_EQ(s.edge_meta_value(T, slot | kPagedSlotBit, "n"), std::nullopt);
}

TEST(EdgeStore, NonObjectAndEmptyMetadataHaveNoAttributes) {
  EdgeStore s;
  for (const char* meta : {"{}", "null", "7", R"("s")", "[1,2]"}) {
    s.insert_edge(A, B, T, "T", J(meta));
  }
  EXPECT_EQ(s.slot_count(), 5u);
  EXPECT_EQ(*s.bag(0), J("null"));
  EXPECT_EQ(*s.bag(3), J(R"("s")"));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(attrs_of(s, A, i), "-") << i;
  EXPECT_EQ(s.column(T, "w"), nullptr);
}

// Each attribute must read back exactly as written, whatever kind the column
// of its name was given by an earlier edge.
TEST(EdgeStore, AttributesReadBackAsWrittenAcrossColumnKinds) {
  struct Case {
    const char* first;   // metadata of the edge that creates the column
    const char* second;  // metadata of the edge under test
    const char* want;    // its attributes as read back
  };
  const Case cases[] = {
      {R"({"f":false})", R"({"f":2})", R"({"f":2})"},
      {R"({"f":1})", R"({"f":true})", R"({"f":true})"},
      {R"({"f":1})", R"({"f":9007199254740993})", R"({"f":9007199254740993})"},
      {R"({"f":1})", R"({"f":-9007199254740993})", R"({"f":-9007199254740993})"},
      {R"({"f":1})", R"({"f":18446744073709551615})", R"({"f":18446744073709551615})"},
      {R"({"f":1})", R"({"f":9007199254740991})", R"({"f":9007199254740991})"},
      {R"({"f":1})", R"({"f":-4})", R"({"f":-4})"},
      {R"({"f":1})", R"({"f":2.5})", R"({"f":2.5})"},
      {R"({"f":1})", R"({"f":3.0})", R"({"f":3})"},  // an integral float reads as the integer
      {R"({"f":true})", R"({"f":false})", R"({"f":false})"},
      {R"({"f":9007199254740993})", R"({"f":7})", R"({"f":7})"},
  };
  for (const Case& c : cases) {
    EdgeStore s;
    s.insert_edge(A, B, T, "T", J(c.first));
    s.insert_edge(A, C, T, "T", J(c.second));
    EXPECT_EQ(attrs_of(s, A, 1), c.want) << c.first << " then " << c.second;
    const uint32_t slot = (*s.out_list(A))[1].slot;
    EXPECT_EQ(s.edge_meta_value(T, slot, "f"), J(c.want).get("f")) << c.second;
  }
}

TEST(EdgeStore, KeyedInsertUpdatesFirstEdgeAndKeepsItsTarget) {
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"_key":"k","w":1,"x":true})"));
  s.insert_edge(A, C, T, "T", J(R"({"_key":"k","w":2,"note":"n"})"));
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(list_size(s.in_list(C)), 0u);
  EXPECT_EQ((*s.out_list(A))[0].neighbour, B);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"_key":"k","note":"n","w":2})");  // x cleared

  // A key that is not a string does not make the edge keyed.
  s.insert_edge(A, B, U, "U", J(R"({"_key":5})"));
  s.insert_edge(A, B, U, "U", J(R"({"_key":5})"));
  EXPECT_EQ(s.edge_count(), 3u);
}

TEST(EdgeStore, RemovingAnEdgeForgetsOnlyItsOwnKeyedSlot) {
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"_key":"kb","w":1})"));
  s.insert_edge(A, C, T, "T", J(R"({"_key":"kc","w":1})"));
  s.remove_edge(A, B, T);

  // kc still names the edge to C: this updates it in place.
  s.insert_edge(A, B, T, "T", J(R"({"_key":"kc","w":5})"));
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"_key":"kc","w":5})");
  EXPECT_EQ((*s.out_list(A))[0].neighbour, C);

  // kb went with its edge: this is a new edge, not a rewrite of a dead slot.
  const size_t slots = s.slot_count();
  s.insert_edge(A, B, T, "T", J(R"({"_key":"kb","w":9})"));
  EXPECT_EQ(s.edge_count(), 2u);
  EXPECT_EQ(s.slot_count(), slots + 1);
  EXPECT_EQ(attrs_of(s, A, 1), R"({"_key":"kb","w":9})");
}

TEST(EdgeStore, RemoveNodeDropsEdgesBothWaysAndTheirKeys) {
  EdgeStore s;
  s.add_edge(A, B, T, "T");
  s.insert_edge(A, B, U, "U", J(R"({"_key":"k"})"));
  s.add_edge(C, A, T, "T");
  s.add_edge(C, B, T, "T");
  s.add_edge(A, A, T, "T");  // self-loop
  EXPECT_EQ(s.edge_count(), 5u);

  EXPECT_EQ(s.remove_node(A), 4u);
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(s.out_list(A), nullptr);
  EXPECT_EQ(s.in_list(A), nullptr);
  EXPECT_EQ(list_size(s.in_list(B)), 1u);  // only C -> B is left
  ASSERT_EQ(list_size(s.out_list(C)), 1u);
  EXPECT_EQ((*s.out_list(C))[0].neighbour, B);

  // The keyed registration left with the edge: a new keyed write adds an edge.
  s.insert_edge(A, B, U, "U", J(R"({"_key":"k"})"));
  EXPECT_EQ(s.edge_count(), 2u);
  EXPECT_EQ(s.remove_node(A), 1u);
  EXPECT_EQ(s.remove_node(A), 0u);
}

TEST(EdgeStore, UpdateMovesAnAttributeBetweenColumnAndBag) {
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"w":1,"tag":"a"})"));
  s.add_edge(A, B, T, "T");  // no metadata: never selected
  const json::Value none = J("{}");

  EXPECT_EQ(s.update_edges(A, B, T, none, J(R"({"w":"x"})")), 1u);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"tag":"a","w":"x"})");
  EXPECT_EQ(s.update_edges(A, B, T, J(R"({"w":"x"})"), J(R"({"w":2,"tag":null})")), 1u);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"tag":null,"w":2})");
  const uint32_t slot = (*s.out_list(A))[0].slot;
  EXPECT_EQ(*s.bag(slot), J(R"({"tag":null})"));
  EXPECT_EQ(attrs_of(s, A, 1), "-");

  // Assigning into a column of the other kind lands in the bag and hides the cell.
  EXPECT_EQ(s.update_edges(A, B, T, none, J(R"({"w":true})")), 1u);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"tag":null,"w":true})");
  EXPECT_EQ(s.update_edges(A, C, T, none, J(R"({"w":1})")), 0u);
}

TEST(EdgeStore, ConditionalRemovalTakesOnlyMatchingEdges) {
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"w":1})"));
  s.insert_edge(A, B, T, "T", J(R"({"w":2})"));
  s.add_edge(A, B, T, "T");
  EXPECT_EQ(s.remove_edges_where(A, B, T, J(R"({"w":1.0})")), 1u);
  EXPECT_EQ(s.edge_count(), 2u);
  EXPECT_EQ(attrs_of(s, A, 0), R"({"w":2})");
  EXPECT_EQ(list_size(s.in_list(B)), 2u);
  EXPECT_EQ(s.remove_edges_where(A, B, T, J(R"({"w":7})")), 0u);
  EXPECT_EQ(s.remove_edges_where(A, B, T, J("{}")), 2u);  // no conditions: all of them
  EXPECT_EQ(s.edge_count(), 0u);
}

TEST(EdgeStore, ConditionEquality) {
  struct Case {
    const char* stored;
    const char* wanted;
    bool holds;
  };
  const Case cases[] = {
      {"3", "3.0", true},         {"-4", "-4.0", true},      {"true", "1", false},
      {"1", "true", false},       {R"("x")", R"("x")", true}, {"null", "null", true},
      {"[1]", "[1.0]", false},    {"[1]", "[1]", true},       {R"({"a":2})", R"({"a":2})", true},
      {"9007199254740993", "9007199254740992", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_condition_holds(J(c.stored), J(c.wanted)), c.holds) << c.stored << " vs " << c.wanted;
  }
  // Absent attributes never match, not even null.
  EdgeStore s;
  s.insert_edge(A, B, T, "T", J(R"({"ok":true})"));
  EXPECT_EQ(s.update_edges(A, B, T, J(R"({"tag":null})"), J(R"({"z":1})")), 0u);
  EXPECT_EQ(s.update_edges(A, B, T, J(R"({"ok":1})"), J(R"({"z":1})")), 0u);
  EXPECT_EQ(s.update_edges(A, B, T, J(R"({"ok":true})"), J(R"({"z":1})")), 1u);
}

TEST(EdgeStore, PagedPlacesFollowTheirEntriesThroughRemovalsAndLinks) {
  EdgeStore s;
  constexpr uint64_t D = 4, E = 5;
  s.add_edge(A, B, T, "T");  // no place given: after the paged entries
  s.add_edge(A, C, T, "T");  // the whole list was [p, C, p, p, D, B]
  s.add_edge(A, D, T, "T");
  s.place_among_paged(A, true, {{1, 1}, {2, 4}});
  const std::vector<AdjEntry> placed{{C, T, kNoMetaSlot}, {D, T, kNoMetaSlot}, {B, T, kNoMetaSlot}};
  EXPECT_EQ(*s.out_list(A), placed);
  EXPECT_EQ(*s.out_places(A), (std::vector<uint32_t>{1, 3, kAfterPaged}));
  EXPECT_EQ(s.out_places(B), nullptr);

  s.add_edge(A, E, T, "T");
  s.remove_edge(A, C, T);
  EXPECT_EQ(*s.out_places(A), (std::vector<uint32_t>{3, kAfterPaged, kAfterPaged}));
  s.remove_node(D);
  ASSERT_EQ(list_size(s.out_list(A)), 2u);
  EXPECT_EQ(*s.out_places(A), (std::vector<uint32_t>{kAfterPaged, kAfterPaged}));
  s.remove_node(A);
  EXPECT_EQ(s.out_places(A), nullptr);
}

TEST(EdgeStore, SlotSpaceExhaustionIsRefusedWithoutChange) {
  EdgeStore s;
  s.set_slot_limit_for_testing(2);
  s.insert_edge(A, B, T, "T", J(R"({"_key":"k","w":1})"));
  s.insert_edge(A, B, T, "T", J(R"({"w":2})"));
  EXPECT_THROW(s.insert_edge(A, C, U, "U", J(R"({"w":3})")), IoError);
  EXPECT_EQ(s.edge_count(), 2u);
  EXPECT_EQ(s.slot_count(), 2u);
  EXPECT_EQ(s.type_name(U), nullptr);
  EXPECT_EQ(s.column(U, "w"), nullptr);
  // Updating a keyed edge needs no new slot and still works.
  s.insert_edge(A, B, T, "T", J(R"({"_key":"k","w":4})"));
  EXPECT_EQ(attrs_of(s, A, 0), R"({"_key":"k","w":4})");
}

}  // namespace
}  // namespace quvelon
