/*
 * Keeps one atomic on/off flag and hands out a static function table that sets and reads it, its
 * third slot null.
 */
#include "telemetry/Sources/RurereCrash/Recording/Monitors/ns_exception_monitor.h"

#include <atomic>

namespace {

std::atomic<bool> g_isEnabled{false};

void setEnabled(bool isEnabled) {
  g_isEnabled = isEnabled;
}
bool isEnabled() {
  return g_isEnabled;
}

}  // namespace

const RurereCrashMonitorAPI* rurerecrashcm_nsexception_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, nullptr};
  return &api;
}
