// The rows of a read entry as the texts a caller sees: each hit's payload
// dumped as JSON, or "" for a hit without one.
#pragma once

#include <string>
#include <vector>

#include "select/select.h"
#include "util/json/value.h"

namespace quvelon {

inline std::vector<std::string> texts(const std::vector<Hit>& rows) {
  std::vector<std::string> out;
  for (const Hit& h : rows) out.push_back(h.payload ? h.payload->dump() : "");
  return out;
}

}  // namespace quvelon
