// StoreView: everything a read query reads of one engine, and nothing that
// writes: the nodes and edges (EdgeSet, over NodeStore), the indexes
// (IndexSet), and the two settings that steer a query (scan threads, the
// general roads). The executors (match/, select/, pipeline/) take a
// `const StoreView&` and include this header, never the Engine's; an
// `Engine` is a StoreView, so the entries hand over the engine itself.
#pragma once

#include "engine/edge_set.h"
#include "engine/index_set.h"
#include "util/scan_parallelism.h"

namespace quvelon {

class StoreView : public EdgeSet, public IndexSet {
 public:
  // How many threads one query's scans may use (util/scan_parallelism.h): taken from the
  // environment when the engine is made; a remote engine's scans stay on the calling thread.
  const ScanParallelism& scan_parallelism() const { return scan_parallelism_; }
  void set_scan_parallelism(const ScanParallelism& p) { scan_parallelism_ = p; }

  // Whether every query takes the general road of its kind (plan/road.h): taken from the
  // environment (QUVELON_ROADS) when the engine is made.
  bool general_roads() const noexcept { return general_roads_; }
  void set_general_roads(bool on) noexcept { general_roads_ = on; }

 protected:
  StoreView();
  ~StoreView() = default;

  ScanParallelism scan_parallelism_;
  bool general_roads_ = false;
};

}  // namespace quvelon
