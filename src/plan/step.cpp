/*
 * Translates between step kinds and their names using a single array in enum order: one function
 * indexes it, the other scans it and turns the matching position back into a kind.
 */
#include "plan/step.h"

#include <cstddef>

namespace quvelon {

namespace {

// Position is the only link to StepKind. The array size catches surplus names, but a swapped pair
// still compiles and would mislabel both kinds in each direction.
constexpr std::string_view kStepNames[kStepKindCount] = {
    "One",          "Many",          "Collection",   "All",
    "Forward",      "Backward",      "Hops",         "HopsTyped",
    "Leaves",       "Roots",         "WhereEq",      "WhereNeq",
    "WhereGt",      "WhereLt",       "WhereGte",     "WhereLte",
    "WhereBetween", "WhereIn",       "ArrayContains", "Like",
    "StDWithin",    "StContainsPoint", "StWithin",   "StContains",
    "StIntersects", "StDistance",    "StLength",     "StPerimeter",
    "StArea",       "VectorNear",    "SearchFilter", "Bm25Filter",
    "ScoreProject", "WhereIsNull",   "WhereNot",     "WhereOr",
    "Intersect",    "Union",         "Subtract",     "GroupBy",
    "Having",       "Distinct",      "Sort",         "SortByVector",
    "SortByExpr",   "Skip",          "Take",         "Select",
};

}  // namespace

std::string_view step_kind_name(StepKind kind) noexcept {
  // Kind 47 gives "Select", while 48 or above gives an empty view.
  auto i = static_cast<size_t>(kind);
  return i < kStepKindCount ? kStepNames[i] : std::string_view();
}

std::optional<StepKind> step_kind_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kStepKindCount; ++i) {
    if (kStepNames[i] == name) return static_cast<StepKind>(i);
  }
  return std::nullopt;
}

}  // namespace quvelon
