// The record a detecting monitor fills for one fatal event and hands to the
// registry, and the operation record every monitor publishes.
//
// One static context lives in each monitor: nothing here is allocated on the
// fatal path. The record is plain data and is filled by one thread at a time
// (the crashing thread or an exception-handler thread, with every other
// thread suspended).
#pragma once

#include <cstdint>

struct RurereCrashMachineContext;
struct RurereCrashStackCursor;

using RurereCrashMonitorType = std::uint32_t;

constexpr RurereCrashMonitorType RurereCrashMonitorTypeNone = 0;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeMachException = 0x01;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeSignal = 0x02;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeCPPException = 0x04;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeNSException = 0x08;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeSystem = 0x40;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeApplicationState = 0x80;

constexpr RurereCrashMonitorType RurereCrashMonitorTypeAsyncSafe = 0x03;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeAsyncUnsafe = 0x8C;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeDebuggerUnsafe = 0x0F;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeDebuggerSafe = 0x80;
constexpr RurereCrashMonitorType RurereCrashMonitorTypeAll = 0x8F;

struct RurereCrash_MonitorContext {
  const char* eventID;
  bool requiresAsyncSafety;
  bool handlingCrash;
  bool crashedDuringCrashHandling;
  bool registersAreValid;
  bool isStackOverflow;
  const RurereCrashMachineContext* offendingMachineContext;
  std::uint64_t faultAddress;
  RurereCrashMonitorType crashType;
  const char* exceptionName;
  const char* crashReason;
  RurereCrashStackCursor* stackCursor;

  struct {
    int type;
    std::int64_t code;
    std::int64_t subcode;
  } mach;

  struct {
    const char* name;
    const char* userInfo;
  } NSException;

  struct {
    const char* name;
  } CPPException;

  struct {
    const void* userContext;
    int signum;
    int sigcode;
  } signal;

  // The last deallocated object-level exception; never set on this system,
  // where no such runtime exists.
  struct {
    std::uint64_t address;
    const char* name;
    const char* reason;
  } ZombieException;

  // The process name and the console log path, when known.
  const char* processName;
  const char* consoleLogPath;

  struct {
    double activeDurationSinceLastCrash;
    double backgroundDurationSinceLastCrash;
    int launchesSinceLastCrash;
    int sessionsSinceLastCrash;
    double activeDurationSinceLaunch;
    double backgroundDurationSinceLaunch;
    int sessionsSinceLaunch;
    bool crashedLastLaunch;
    bool crashedThisLaunch;
    double appStateTransitionTime;
    bool applicationIsActive;
    bool applicationIsInForeground;
  } AppState;

  struct {
    const char* systemName;
    const char* systemVersion;
    const char* machine;
    const char* model;
    const char* kernelVersion;
    const char* osVersion;
    bool isJailbroken;
    const char* bootTime;
    const char* appStartTime;
    const char* executablePath;
    const char* executableName;
    const char* bundleID;
    const char* bundleName;
    const char* bundleVersion;
    const char* bundleShortVersion;
    const char* appID;
    const char* cpuArchitecture;
    int cpuType;
    int cpuSubType;
    int binaryCPUType;
    int binaryCPUSubType;
    const char* processName;
    int processID;
    int parentProcessID;
    const char* deviceAppHash;
    const char* buildType;
    std::uint64_t memorySize;
    std::uint64_t freeMemory;
    std::uint64_t usableMemory;
  } System;
};

// A monitor's operations; any of them may be null.
struct RurereCrashMonitorAPI {
  void (*setEnabled)(bool isEnabled);
  bool (*isEnabled)();
  void (*addContextualInfoToEvent)(RurereCrash_MonitorContext* eventContext);
};
