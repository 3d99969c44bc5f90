/*
 * Builds B-tree indexes over documents already in an engine, then checks that later puts and
 * deletes update the same index. Documents are grouped by the hash of their collection name, and
 * an index is looked up by that hash and the field. The documents go in before the build, so the
 * first lookups test the build and the later ones the write path.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using Ids = std::vector<uint64_t>;

TEST(BtreeEngine, BuildAndWritePathUpkeep) {
  auto e = Engine::new_empty();
  const uint64_t a = e->put("u/a", R"({"_collection":"u","age":1})");
  const uint64_t b = e->put("u/b", R"({"_collection":"u","age":1.0})");
  const uint64_t c = e->put("u/c", R"({"_collection":"u"})");
  e->put("u/d", R"({"_collection":"u","age":[1]})");  // not indexed
  e->put("v/x", R"({"_collection":"v","age":1})");    // another collection
  const uint64_t cid = seahash("u");

  e->create_btree_index("nobody", "age");  // empty collection: empty index registered
  ASSERT_EQ(e->field_index_for(seahash("nobody"), "age").kind(), FieldIndexRef::Kind::Memory);
  e->create_btree_index("u", "age");
  e->create_btree_index("u", "age");  // rebuilt: still one index for the pair
  // This pointer is read again after each write below, so upkeep has to change the index in place
  // rather than replace it.
  const BtreeIndex* ix = e->field_index_for(cid, "age").memory();
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(*ix->query_eq(BtreeKey::number(1)), (Ids{a, b}));
  EXPECT_EQ(*ix->query_eq(BtreeKey::null()), (Ids{c}));
  // Two keys: number 1, shared by u/a and u/b, and null for u/c, which lacks the field.
  EXPECT_EQ(ix->entries.size(), 2u);

  e->put("u/a", R"({"_collection":"u","age":5})");
  EXPECT_EQ(*ix->query_eq(BtreeKey::number(1)), (Ids{b}));
  EXPECT_EQ(*ix->query_eq(BtreeKey::number(5)), (Ids{a}));
  e->delete_node("u/c");
  // u/c was the only id under null, so the key goes with it and the lookup gives nullptr, not an
  // empty list.
  EXPECT_EQ(ix->query_eq(BtreeKey::null()), nullptr);
  const uint64_t f = e->put("u/f", R"({"_collection":"u","age":5})");
  EXPECT_EQ(*ix->query_eq(BtreeKey::number(5)), (Ids{a, f}));
}

}  // namespace
}  // namespace quvelon
