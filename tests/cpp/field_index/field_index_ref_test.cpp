// The lookups through a FieldIndexRef answer alike for an in-memory index and
// for its file, and nothing for no index.
#include <gtest/gtest.h>

#include "field_index/field_index_ref.h"
#include "field_index/field_index_file.h"

namespace quvelon {
namespace {

using Ids = std::vector<uint64_t>;

// Nine ids under eight keys. The ids 6 and 5 go in under key 5 in falling order, so a lookup that
// sorted its ids would be noticed, and both zeros are present to show that they stay apart.
BtreeIndex sample() {
  BtreeIndex ix;
  ix.add_id(BtreeKey::null(), 1);
  ix.add_id(BtreeKey::boolean(true), 2);
  ix.add_id(BtreeKey::number(-0.0), 3);
  ix.add_id(BtreeKey::number(0.0), 4);
  ix.add_id(BtreeKey::number(5), 6);
  ix.add_id(BtreeKey::number(5), 5);
  ix.add_id(BtreeKey::number(7), 7);
  ix.add_id(BtreeKey::str("Z"), 8);
  ix.add_id(BtreeKey::str("a"), 9);
  return ix;
}

// The ids of a walk, in visiting order.
Ids walk(const FieldIndexRef& ref, bool descending, const KeyBound& from, size_t stop_after = 100) {
  Ids out;
  size_t lists = 0;
  // The visitor gets one key with its whole id list and returns false to end the walk. The count
  // rises before the comparison, so stop_after = 2 still takes in the second list.
  field_index_walk(ref, descending, from, [&](const BtreeKey&, const Ids& ids) {
    out.insert(out.end(), ids.begin(), ids.end());
    return ++lists < stop_after;
  });
  return out;
}

TEST(FieldIndexRef, MemoryAndFileAnswerAlike) {
  const BtreeIndex mem = sample();
  const auto file = FieldIndexFile::from_bytes(encode_field_index_file(mem));
  ASSERT_TRUE(file);
  // Both references point at indexes declared above them, which have to outlive them.
  const FieldIndexRef refs[] = {FieldIndexRef(mem), FieldIndexRef(*file)};
  EXPECT_EQ(refs[0].kind(), FieldIndexRef::Kind::Memory);
  EXPECT_EQ(refs[1].kind(), FieldIndexRef::Kind::File);
  const KeyBound five_in = KeyBound::included(BtreeKey::number(5));
  const KeyBound five_ex = KeyBound::excluded(BtreeKey::number(5));
  const KeyBound none = KeyBound::unbounded();
  for (const FieldIndexRef& ref : refs) {
    // Names the kind of index in a failure message, since both go through the same checks.
    SCOPED_TRACE(static_cast<int>(ref.kind()));
    EXPECT_EQ(field_index_query_eq(ref, BtreeKey::number(5))->ids(), (Ids{6, 5}));
    EXPECT_FALSE(field_index_query_eq(ref, BtreeKey::number(6)));
    EXPECT_EQ(field_index_query_eq(ref, BtreeKey::number(0.0))->ids(), (Ids{4}));
    // The range crosses kinds: above number 5 come 7 and then the strings, in byte order, so "Z"
    // is before "a".
    EXPECT_EQ(field_index_query_range(ref, five_ex, none), (Ids{7, 8, 9}));
    EXPECT_EQ(field_index_query_range(ref, five_ex, five_ex), Ids{});
    EXPECT_EQ(field_index_query_range(ref, KeyBound::included(BtreeKey::number(10)), five_in), Ids{});
    const auto desc = field_index_entries_ordered(ref, true);
    ASSERT_EQ(desc.size(), 8u);
    EXPECT_TRUE(btree_key_equal(desc.front().first, BtreeKey::str("a")));
    // Descending, the keys are "a", "Z", 7 and 5, so position 3 is key 5. Only the keys are
    // reversed; the list stays 6, 5.
    EXPECT_EQ(desc[3].second, (Ids{6, 5}));  // each list keeps its order

    // Walks: from a bound in either direction, from an absent key, and stopping early.
    EXPECT_EQ(walk(ref, false, five_in), (Ids{6, 5, 7, 8, 9}));
    EXPECT_EQ(walk(ref, false, five_ex), (Ids{7, 8, 9}));
    // The bound is where the walk starts, in its own direction: descending from 5 it goes down to
    // null, and an excluded bound skips only key 5 itself.
    EXPECT_EQ(walk(ref, true, five_in), (Ids{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(walk(ref, true, five_ex), (Ids{4, 3, 2, 1}));
    // Key 6 is absent, so the walk starts at its nearest neighbour in the walking direction: 5
    // going down, 7 going up.
    EXPECT_EQ(walk(ref, true, KeyBound::included(BtreeKey::number(6))), (Ids{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(walk(ref, false, KeyBound::excluded(BtreeKey::number(6))), (Ids{7, 8, 9}));
    EXPECT_EQ(walk(ref, true, none, 2), (Ids{9, 8}));
    EXPECT_EQ(walk(ref, false, none, 1), (Ids{1}));
    // Excluding the last key in the walking direction leaves nothing to visit, and the visitor is
    // not called.
    EXPECT_EQ(walk(ref, false, KeyBound::excluded(BtreeKey::str("a"))), Ids{});
    EXPECT_EQ(walk(ref, true, KeyBound::excluded(BtreeKey::null())), Ids{});
  }
  // The in-memory equality answer is the stored list itself, not a copy.
  EXPECT_EQ(&field_index_query_eq(refs[0], BtreeKey::number(5))->ids(),
            &mem.entries.at(BtreeKey::number(5)));
}

// A default reference is false and acts as an empty index, so callers can run lookups and walks
// without testing it first.
TEST(FieldIndexRef, NoIndexAnswersNothing) {
  const FieldIndexRef none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(field_index_query_eq(none, BtreeKey::null()));
  EXPECT_TRUE(field_index_query_range(none, KeyBound::unbounded(), KeyBound::unbounded()).empty());
  EXPECT_TRUE(field_index_entries_ordered(none, false).empty());
  EXPECT_TRUE(walk(none, false, KeyBound::unbounded()).empty());
}

}  // namespace
}  // namespace quvelon
