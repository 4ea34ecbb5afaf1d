// The object-level exception monitor. This system has no object runtime
// whose exceptions reach an uncaught-exception handler, so the monitor only
// keeps its enabled flag: enabling it catches nothing, and the registry
// reports it as enabled so that masks behave the same everywhere.
#pragma once

#include "telemetry/Sources/RurereCrash/Recording/Monitors/monitor_context.h"

const RurereCrashMonitorAPI* rurerecrashcm_nsexception_getAPI();
