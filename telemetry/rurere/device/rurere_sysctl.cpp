/*
 * Supplies the timestamps that describe process startup. Two constructor functions write the load
 * times into one static struct before main, and getters return them without a lock because nothing
 * writes them later. Boot and process start times come from the recorder as timeval and are
 * converted.
 */
#include "telemetry/rurere/device/rurere_sysctl.h"

#include <sys/time.h>

#include "telemetry/rurere_crash/recording/tools/sysctl.h"

namespace rurere {
namespace {

struct LoadTimes {
  RurereDate moduleInitialization{};
  RurereDate runtimeInit{};
  std::uint64_t runtimeInitSystem = 0;
};

// Constant-initialised, so the initialisers below can write it before any
// dynamic initialisation of this file runs.
LoadTimes loadTimes;

// Lower constructor priorities run first, so 101 puts this time ahead of the one taken at 102.
__attribute__((constructor(101))) void recordModuleInitialization() {
  loadTimes.moduleInitialization = std::chrono::system_clock::now();
}

__attribute__((constructor(102))) void recordRuntimeInit() {
  loadTimes.runtimeInit = std::chrono::system_clock::now();
  // Read right after the wall clock, so that both values describe the same moment on two clocks.
  loadTimes.runtimeInitSystem = absolute_time_ns();
}

// Adds the two parts before converting to the clock's own unit, so the fraction survives: 10 s and
// 500000 µs become 10.5 s after the epoch.
RurereDate dateFrom(const timeval& value) {
  return RurereDate(std::chrono::duration_cast<RurereDate::duration>(
      std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec)));
}

}  // namespace

RurereDate RurereSysctl::runtimeInitTimestamp() const {
  return loadTimes.runtimeInit;
}

std::uint64_t RurereSysctl::runtimeInitSystemTimestamp() const {
  return loadTimes.runtimeInitSystem;
}

RurereDate RurereSysctl::moduleInitializationTimestamp() const {
  return loadTimes.moduleInitialization;
}

RurereDate RurereSysctl::systemBootTimestamp() const {
  return dateFrom(rurerecrashsysctl_timeval(1, 21));
}

RurereDate RurereSysctl::processStartTimestamp() const {
  return dateFrom(rurerecrashsysctl_currentProcessStartTime());
}

}  // namespace rurere
