// Handlers of the index-backed steps whose subsystems are not built yet. Each index
// subsystem replaces its function here with a handler file of its own.
#include "query/step_run.h"

namespace quvelon {

void run_text_search_step(PipelineRun& run, size_t pos) {
  refuse_unsupported_step(run.steps[pos].kind());
}

}  // namespace quvelon
