// The signal monitor: catches the fatal signals on an alternate stack,
// records the crashed thread from the signal's context, hands the event to
// the registry and raises the signal again for the previous handlers and
// the default action.
//
// Enabling and disabling run on an ordinary thread; the alternate stack is
// installed for the enabling thread only (threads others create get none,
// so a stack overflow there goes unreported). The handler allocates nothing
// and takes no lock. A fault inside the handler enters it again
// (SA_NODEFER), which the registry turns into a recrash report.
#pragma once

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"
#include "telemetry/rurere_crash/recording/monitors/signal_info.h"

const RurereCrashMonitorAPI* rurerecrashcm_signal_getAPI();
