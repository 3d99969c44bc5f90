#include "storage/edge_order.h"

#include <deque>
#include <tuple>

#include "absl/container/flat_hash_map.h"

namespace quvelon {

std::vector<size_t> edge_insertion_order(std::span<const EdgeEnds> edges,
                                         std::span<const InListOrder> in_lists) {
  const size_t n = edges.size();
  constexpr size_t kNone = SIZE_MAX;
  // Each edge waits for at most two others: the one before it in its source's
  // list and the one before it in its target's.
  std::vector<size_t> after_out(n, kNone), after_in(n, kNone);
  std::vector<uint8_t> waiting(n, 0);
  for (size_t k = 1; k < n; ++k)
    if (edges[k].from == edges[k - 1].from) after_out[k - 1] = k, waiting[k] = 1;

  using Key = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;  // from, to, type, occurrence
  absl::flat_hash_map<Key, size_t> edge_of;
  edge_of.reserve(n);
  {
    absl::flat_hash_map<std::tuple<uint64_t, uint64_t, uint64_t>, uint32_t> seen;
    for (size_t k = 0; k < n; ++k) {
      const EdgeEnds& e = edges[k];
      edge_of.try_emplace(Key{e.from, e.to, e.type, seen[{e.from, e.to, e.type}]++}, k);
    }
  }
  std::vector<uint8_t> placed(n, 0);  // named by an in-list already
  for (const InListOrder& list : in_lists) {
    absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint32_t> seen;
    size_t prev = kNone;
    for (const auto& [from, type] : list.sources) {
      const auto it = edge_of.find(Key{from, list.target, type, seen[{from, type}]++});
      if (it == edge_of.end() || placed[it->second]) continue;
      const size_t k = it->second;
      placed[k] = 1;
      if (prev != kNone) after_in[prev] = k, ++waiting[k];
      prev = k;
    }
  }

  std::vector<size_t> order;
  order.reserve(n);
  std::vector<uint8_t> done(n, 0);
  std::deque<size_t> ready;
  for (size_t k = 0; k < n; ++k)
    if (waiting[k] == 0) ready.push_back(k);
  auto release = [&](size_t k) {
    if (k != kNone && waiting[k] > 0 && --waiting[k] == 0) ready.push_back(k);
  };
  size_t next = 0;  // no edge before it is left
  while (order.size() < n) {
    if (ready.empty()) {
      // Constraints that contradict each other: the first edge left goes
      // next, its constraints dropped.
      while (done[next]) ++next;
      waiting[next] = 0;
      ready.push_back(next);
    }
    const size_t k = ready.front();
    ready.pop_front();
    if (done[k]) continue;
    done[k] = 1;
    order.push_back(k);
    release(after_out[k]);
    release(after_in[k]);
  }
  return order;
}

}  // namespace quvelon
