/*
 * Keeps one process-wide copy of the settings, replaced whole and read by reference.
 */
#include "tool/run_settings.h"

namespace tool {
namespace {

RunSettings current;

}  // namespace

void configure_runs(const RunSettings& settings) noexcept { current = settings; }

const RunSettings& run_settings() noexcept { return current; }

}  // namespace tool
