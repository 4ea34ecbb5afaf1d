// The system-info monitor: facts about the OS, the machine, the executable
// and the process, collected once at the first enable, and two live memory
// figures, added to every crash event's System section.
//
// Enabling runs on an ordinary thread (it allocates the texts, which live
// for the process). The contextual info runs on the fatal path: it copies
// pointers and reads the memory figures with sysinfo(2). Not in the
// registry's table: the crash wrapper enables it.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"

const RurereCrashMonitorAPI* rurerecrashcm_system_getAPI();

// Free physical memory in bytes (0 when it cannot be read).
std::uint64_t free_memory_size();
// Physical memory the process could use in bytes (0 when unknown).
std::uint64_t usable_memory_size();
bool is_simulator_build();

// The collected section (null texts before the first enable).
void rurerecrashcm_system_copy(RurereCrash_MonitorContext* eventContext);
