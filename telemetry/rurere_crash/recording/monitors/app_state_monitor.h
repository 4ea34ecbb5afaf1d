// The app-state monitor: launch, session and active/background counters
// between crashes, kept in CrashState.json under the recorder's Data
// directory, and whether the previous launch crashed.
//
// initialize and the life-cycle notices run on one ordinary thread (the
// app's main thread); the crash notice and the contextual info run on the
// fatal path with every other thread suspended and only encode into a file
// (no allocation, no lock). Every notice does nothing while disabled.
#pragma once

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"

struct RurereCrash_AppState {
  double activeDurationSinceLastCrash;
  double backgroundDurationSinceLastCrash;
  int launchesSinceLastCrash;
  int sessionsSinceLastCrash;
  double activeDurationSinceLaunch;
  double backgroundDurationSinceLaunch;
  int sessionsSinceLaunch;
  bool crashedLastLaunch;
  double durationFromCrashStateInitToLastCrash;
  bool crashedThisLaunch;
  double appStateTransitionTime;
  bool applicationIsActive;
  bool applicationIsInForeground;
};

// Reads the state file (its last 50000 bytes) into a zeroed record, and
// removes the temporary files of saves whose process is gone.
void crashstate_initialize(const char* stateFilePath);
// Writes the state to a new file beside it and renames that over the state
// file, so that the file is always one save or the next, whole.
// Async-signal-safe. False (logged) when it cannot, and in a child of
// fork(), which leaves the state to the process that initialised it.
bool crashstate_save();

void crashstate_notify_app_active(bool isActive);
void crashstate_notify_app_in_foreground(bool isInForeground);
void crashstate_notify_app_terminate();
void crashstate_notify_app_crash();

const RurereCrash_AppState* crashstate_current();

const RurereCrashMonitorAPI* rurerecrashcm_appstate_getAPI();
