// One result row of a query as the engine hands it to its caller: a node's full
// slug and id, or the empty slug and id 0 for a computed row (a group, the row of
// an aggregate query, an EXPLAIN row). An absent payload reaches Python as None.
//
// `payload_text` is the compact JSON text of `payload` when the road that made the row
// wrote it already (for its own DISTINCT key), so that the caller need not write it again;
// empty when not written. Code that changes `payload` after the text was written clears it.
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
  std::string payload_text;
};

}  // namespace quvelon
