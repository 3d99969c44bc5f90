#include "util/scan_parallelism.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quvelon {
namespace {

// The decimal number the variable holds, or nothing when it is unset or holds anything else.
bool read_count(const char* name, size_t& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  size_t v = 0;
  auto [at, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || at != end) return false;
  out = v;
  return true;
}

}  // namespace

ScanParallelism scan_parallelism_from_environment() {
  ScanParallelism p;
  size_t v = 0;
  if (read_count("QUVELON_THREADS", v)) p.threads = v > 4096 ? 4096u : static_cast<unsigned>(v);
  if (read_count("QUVELON_PARALLEL_MIN", v)) p.min_ids = v;
  return p;
}

}  // namespace quvelon
