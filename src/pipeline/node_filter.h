// Per-node evaluation of filter steps: the field predicates (`WhereEq` .. `ArrayContains`),
// `Like`, `WhereIsNull`, `WhereNot`, `WhereOr`, and the graph filters `Leaves` and `Roots`.
//
// A `NodeFilter` compiles one step once (the LIKE pattern, the nesting of `WhereNot` and
// `WhereOr`) and then tests nodes one at a time against a `NodeDoc`. Comparisons read the
// raw text of a top-level field where they can (numbers parsed in place, strings compared
// without unescaping when they hold no escape), so a scan allocates nothing per node in the
// common cases; every answer equals the one the decoded document gives.
//
// Rules per node (v is the field's value):
//   WhereEq       v present and equal to w (two numbers by f64, else strict JSON equality)
//   WhereNeq      v missing, the payload missing, or v not equal to w
//   WhereGt ..    v a number whose f64 compares with the bound (IEEE: a NaN bound fails all)
//   WhereBetween  v a number with lo <= v <= hi
//   WhereIn       v strictly equal to a listed value, or a number equal (f64) to a listed one
//   ArrayContains v an array holding every listed value (strict equality); [] holds for
//                 any array
//   Like          v a string the LIKE / ILIKE pattern accepts
//   WhereIsNull   (v missing or null) != negated; a missing payload counts as null
//   WhereNot      the inner step's answer inverted
//   WhereOr       some branch has all of its steps true; no branch: false; an empty
//                 branch: true
//   Leaves/Roots  the node has no out- / in-edge
// A node without a payload fails every test except `WhereNeq` and IS NULL.
//
// `WhereNot` and `WhereOr` may hold only the steps above. Any other step inside them (a
// spatial, search or vector step, a source, a sort) is refused with EngineError when the
// filter is compiled, as is nesting deeper than kMaxPipelineNesting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "access/node_doc.h"
#include "plan/step.h"
#include "text_index/like.h"

namespace quvelon {

class StoreView;

class NodeFilter {
 public:
  NodeFilter(const StoreView& engine, const Step& step);
  ~NodeFilter();
  NodeFilter(NodeFilter&&) noexcept;

  // True when node `id`, whose document `doc` holds, passes the step.
  bool matches(uint64_t id, NodeDoc& doc) const;

  struct Node;

 private:
  const StoreView& engine_;
  std::unique_ptr<Node> root_;
};

// Whether one node passes one filter step (reads and decodes its payload afresh).
bool step_matches_node(const StoreView& engine, uint64_t id, const Step& step);

}  // namespace quvelon
