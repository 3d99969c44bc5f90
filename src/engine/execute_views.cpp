// Materialized views: not built yet; both statements are refused.
#include "engine/execute.h"

namespace quvelon {

struct ViewMap {};
void ViewMapDeleter::operator()(ViewMap* v) const noexcept { delete v; }

uint64_t exec_create_view(Engine&, stmt::CreateMaterializedView) {
  throw EngineError::invalid_value("materialized views are not supported by this build");
}

uint64_t exec_refresh_view(Engine&, stmt::RefreshMaterializedView) {
  throw EngineError::invalid_value("materialized views are not supported by this build");
}

}  // namespace quvelon
