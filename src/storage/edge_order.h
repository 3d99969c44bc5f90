// One order in which to add a set of edges so that every source's out-list
// and every target's in-list come out in given orders.
//
// An edge store appends each new edge to the end of both of its lists, so a
// loader that adds edges source by source gets each out-list right but each
// in-list in source order. The order in which the edges were first linked
// satisfied both lists; any order that keeps every source's edges in their
// out-list order and every target's edges in their in-list order does too.
//
// `edges` are the edges in out-list order, grouped by source (the edges of one
// source contiguous). `in_lists` give, per target, the (source, type) of its
// edges in the wanted order; the n-th (source, type) pair of a target's list
// stands for the n-th edge from that source of that type to it (edges of one
// pair keep one order in both lists). Returns every index of `edges` once: an
// order satisfying both when one exists; constraints that name no edge, or
// that contradict each other (damaged input), are dropped, never failing.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quvelon {

struct EdgeEnds {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t type = 0;
};

struct InListOrder {
  uint64_t target = 0;
  std::vector<std::pair<uint64_t, uint64_t>> sources;  // (source, type), in order
};

std::vector<size_t> edge_insertion_order(std::span<const EdgeEnds> edges,
                                         std::span<const InListOrder> in_lists);

}  // namespace quvelon
