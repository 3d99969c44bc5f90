// One result row of a query as the engine hands it to its caller: a node's full
// slug and id, or the empty slug and id 0 for a computed row (a group, the row of
// an aggregate query, an EXPLAIN row). An absent payload reaches Python as None.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/value.h"

namespace quvelon {

struct Hit {
  std::string slug;
  std::optional<JsonValue> payload;
  uint64_t node_id = 0;
};

}  // namespace quvelon
