/*
 * Pins how a pipeline builds its id list from sources, set steps, paging and filters, and which
 * plans it refuses. The tests put a few nodes into a Db, keep the returned ids and mostly compare
 * the result of db.run with a literal list, so order and duplicates count. One test drives
 * PipelineRun directly, because it has to look at the state between two steps.
 */
#include <gtest/gtest.h>

#include "util/error.h"
#include "pipeline/step_run.h"
#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

Pipeline many(std::vector<uint64_t> ids) { return {Step(step::Many{std::move(ids)})}; }

TEST(Pipeline, SetStepsKeepOrderAndDuplicates) {
  Db db;
  uint64_t a = db.put("t", "a", "{}"), b = db.put("t", "b", "{}"), c = db.put("t", "c", "{}");
  // Union compares the branch with the left list only: a is already there and is dropped, while
  // both copies of c are appended.
  EXPECT_EQ(db.run({step::Many{{a, b}}, step::Union{many({c, a, c})}}), (IdList{a, b, c, c}));
  // Intersect filters the left list, so its two copies of a survive although the branch names a
  // once.
  EXPECT_EQ(db.run({step::Many{{a, b, a}}, step::Intersect{many({a})}}), (IdList{a, a}));
  EXPECT_EQ(db.run({step::Many{{a, b}}, step::Intersect{{}}}), IdList{});
  EXPECT_EQ(db.run({step::Many{{a, b}}, step::Subtract{{}}}), (IdList{a, b}));
  EXPECT_EQ(db.run({step::Many{{a, b, c}}, step::Subtract{many({b})}}), (IdList{a, c}));
}

TEST(Pipeline, SourcesSkipTakeAndPassThroughSteps) {
  Db db;
  uint64_t a = db.put("t", "a", "{}"), b = db.put("t", "b", "{}"), c = db.put("t", "c", "{}");
  uint64_t ghost = id("t/ghost");
  EXPECT_EQ(db.run({}), IdList{});
  EXPECT_EQ(db.run({step::One{ghost}}), IdList{});
  // An id with no stored node is dropped, but the repeat of a stays.
  EXPECT_EQ(db.run({step::Many{{a, ghost, a}}}), (IdList{a, a}));
  EXPECT_EQ(db.run({step::Many{{a, b}}, step::Skip{2}}), IdList{});
  EXPECT_EQ(db.run({step::Many{{a, b, c}}, step::Skip{0}, step::Take{5}}), (IdList{a, b, c}));
  EXPECT_EQ(db.run({step::Many{{a, b, c}}, step::Skip{1}, step::Take{1}}), (IdList{b}));
  EXPECT_EQ(db.run({step::Many{{a, b, c}}, step::Take{0}}), IdList{});
  // None of these steps changes the id list here; even Distinct leaves the repeated a in place.
  EXPECT_EQ(db.run({step::Many{{a, a}}, step::GroupBy{{"x"}}, step::Having{{}}, step::Distinct{},
                    step::Select{{"x"}}}),
            (IdList{a, a}));
  // Only the size is checked, so the test does not depend on the order in which All lists nodes.
  auto all = db.run({step::All{}});
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(db.run({step::Collection{coll("t")}}), (IdList{a, b, c}));
  EXPECT_EQ(db.run({step::Collection{coll("nope")}}), IdList{});
}

TEST(Pipeline, AnEmptiedListStaysEmptyForStarterLikeSteps) {
  Db db;
  db.put("t", "a", R"({"x":1})");
  PipelineRun run(*db.engine, {}, 0);
  EXPECT_TRUE(run.begin_starter_like());  // nothing ran yet: select from the whole database
  std::vector<Step> steps = {step::Collection{coll("t")}, step::WhereEq{"x", JsonValue(9)}};
  PipelineRun after(*db.engine, steps, 0);
  // The index selects the step: 0 fills the list with node a, then 1 removes it because x is 1,
  // not 9.
  run_collection(after, 0);
  run_filter(after, 1);
  EXPECT_TRUE(after.list.empty());
  EXPECT_FALSE(after.begin_starter_like());  // emptied by a filter: stays empty
}

TEST(Pipeline, FiltersBeforeTheFirstSourceRunOnceItStarts) {
  Db db;
  uint64_t a = db.put("t", "a", R"({"x":1})");
  db.put("t", "b", R"({"x":2})");
  EXPECT_EQ(db.run({step::WhereEq{"x", JsonValue(1)}, step::Collection{coll("t")}}), IdList{a});
  // A pipeline that never starts stays empty.
  EXPECT_EQ(db.run({step::WhereNeq{"x", JsonValue(1)}}), IdList{});
}

TEST(Pipeline, UnsupportedAndTooDeepPlansAreRefused) {
  Db db;
  db.put("t", "a", "{}");
  EXPECT_THROW(db.run({step::All{}, step::WhereNot{Step(step::StDWithin{1, 2, 3})}}), EngineError);
  // Refused even when no node would reach it.
  EXPECT_THROW(db.run({step::Collection{coll("none")},
                       step::WhereOr{{{step::WhereEq{"x", JsonValue(1)}}, {step::All{}}}}}),
               EngineError);
  Pipeline deep = {step::All{}};
  // Each pass wraps the previous pipeline in one more Intersect, ending one level beyond
  // kMaxPipelineNesting.
  for (int i = 0; i < kMaxPipelineNesting + 1; ++i) deep = {step::All{}, step::Intersect{deep}};
  EXPECT_THROW(db.run(deep), EngineError);
  Step nots = step::WhereEq{"x", JsonValue(1)};
  // WhereNot nests single steps rather than pipelines, and the same bound has to stop it.
  for (int i = 0; i < kMaxPipelineNesting + 1; ++i) nots = step::WhereNot{nots};
  EXPECT_THROW(db.run({step::All{}, nots}), EngineError);
}

}  // namespace
}  // namespace quvelon
