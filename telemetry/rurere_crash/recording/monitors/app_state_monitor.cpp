#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

constexpr int kFormatVersion = 1;
constexpr int kMaxStateFileBytes = 50000;

RurereCrash_AppState g_state{};
char g_stateFilePath[1024];
double g_initTime = 0;
bool g_isEnabled = false;

double now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

double timeSinceTransition() {
  return now() - g_state.appStateTransitionTime;
}

// --- Reading ---------------------------------------------------------------

bool nameIs(const char* name, const char* expected) {
  return name != nullptr && std::strcmp(name, expected) == 0;
}

void storeNumber(const char* name, double value) {
  if (nameIs(name, "durationFromCrashStateInitToLastCrash")) {
    g_state.durationFromCrashStateInitToLastCrash = value;
  } else if (nameIs(name, "activeDurationSinceLastCrash")) {
    g_state.activeDurationSinceLastCrash = value;
  } else if (nameIs(name, "backgroundDurationSinceLastCrash")) {
    g_state.backgroundDurationSinceLastCrash = value;
  }
}

int onInteger(const char* name, std::int64_t value, void*) {
  if (nameIs(name, "version")) {
    if (value != kFormatVersion) {
      RURERECRASH_LOG_ERROR("Expected version 1 but got %lld", static_cast<long long>(value));
      return RurereCrashJSON_ERROR_INVALID_DATA;
    }
  } else if (nameIs(name, "launchesSinceLastCrash")) {
    g_state.launchesSinceLastCrash = static_cast<int>(value);
  } else if (nameIs(name, "sessionsSinceLastCrash")) {
    g_state.sessionsSinceLastCrash = static_cast<int>(value);
  } else {
    storeNumber(name, static_cast<double>(value));
  }
  return RurereCrashJSON_OK;
}

int onUnsigned(const char* name, std::uint64_t value, void* userData) {
  if (nameIs(name, "version")) {
    RURERECRASH_LOG_ERROR("Expected version 1 but got %lld", static_cast<long long>(value));
    return RurereCrashJSON_ERROR_INVALID_DATA;
  }
  (void)userData;
  storeNumber(name, static_cast<double>(value));
  return RurereCrashJSON_OK;
}

int onFloat(const char* name, double value, void*) {
  storeNumber(name, value);
  return RurereCrashJSON_OK;
}

int onBoolean(const char* name, bool value, void*) {
  if (nameIs(name, "crashedLastLaunch")) g_state.crashedLastLaunch = value;
  return RurereCrashJSON_OK;
}

int onIgnoredString(const char*, const char*, void*) {
  return RurereCrashJSON_OK;
}
int onIgnoredNull(const char*, void*) {
  return RurereCrashJSON_OK;
}
int onIgnoredContainer(const char*, void*) {
  return RurereCrashJSON_OK;
}
int onIgnoredEnd(void*) {
  return RurereCrashJSON_OK;
}

void loadState(const char* path) {
  std::unique_ptr<char[]> data;
  int length = 0;
  if (!rurerecrashfu_readEntireFile(path, &data, &length, kMaxStateFileBytes)) {
    RURERECRASH_LOG_ERROR("%s: Could not load file", path);
    return;
  }
  RurereCrashJSONDecodeCallbacks callbacks{};
  callbacks.onBooleanElement = onBoolean;
  callbacks.onFloatingPointElement = onFloat;
  callbacks.onIntegerElement = onInteger;
  callbacks.onUnsignedIntegerElement = onUnsigned;
  callbacks.onNullElement = onIgnoredNull;
  callbacks.onStringElement = onIgnoredString;
  callbacks.onBeginObject = onIgnoredContainer;
  callbacks.onBeginArray = onIgnoredContainer;
  callbacks.onEndContainer = onIgnoredEnd;
  callbacks.onEndData = onIgnoredEnd;
  char stringBuffer[1000];
  int errorOffset = 0;
  const int result = json_decode(data.get(), length, stringBuffer, sizeof stringBuffer, &callbacks,
                                 nullptr, &errorOffset);
  if (result != RurereCrashJSON_OK) {
    RURERECRASH_LOG_ERROR("%s, offset %d: %s", path, errorOffset, json_error_string(result));
  }
}

// --- Writing ---------------------------------------------------------------

// The file is rewritten in place and then cut to its new length: emptying
// it on open would make the file system write it back at close, which the
// crash path would wait for.
struct StateFileWriter {
  RurereCrashBufferedWriter buffered;
  off_t length;
};

int addToFile(const char* data, int length, void* userData) {
  auto* writer = static_cast<StateFileWriter*>(userData);
  if (!rurerecrashfu_writeBufferedWriter(&writer->buffered, data, length)) {
    return RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
  }
  writer->length += length;
  return RurereCrashJSON_OK;
}

int encodeState(RurereCrashJSONEncodeContext* json) {
  int result = json_begin_object(json, nullptr);
  if (result != RurereCrashJSON_OK) return result;
  if ((result = json_add_integer(json, "version", kFormatVersion)) != RurereCrashJSON_OK) {
    return result;
  }
  // The crash of this launch is what the next launch reads as the last one.
  if ((result = json_add_boolean(json, "crashedLastLaunch", g_state.crashedThisLaunch)) !=
      RurereCrashJSON_OK) {
    return result;
  }
  const double sinceInit = g_state.crashedThisLaunch ? now() - g_initTime : 0.0;
  if ((result = json_add_floating_point(json, "durationFromCrashStateInitToLastCrash",
                                        sinceInit)) != RurereCrashJSON_OK) {
    return result;
  }
  if ((result = json_add_floating_point(json, "activeDurationSinceLastCrash",
                                        g_state.activeDurationSinceLastCrash)) !=
      RurereCrashJSON_OK) {
    return result;
  }
  if ((result = json_add_floating_point(json, "backgroundDurationSinceLastCrash",
                                        g_state.backgroundDurationSinceLastCrash)) !=
      RurereCrashJSON_OK) {
    return result;
  }
  if ((result = json_add_integer(json, "launchesSinceLastCrash", g_state.launchesSinceLastCrash)) !=
      RurereCrashJSON_OK) {
    return result;
  }
  if ((result = json_add_integer(json, "sessionsSinceLastCrash", g_state.sessionsSinceLastCrash)) !=
      RurereCrashJSON_OK) {
    return result;
  }
  return json_end_encode(json);
}

// --- Monitor operations ----------------------------------------------------

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  g_isEnabled = isEnabled;
  if (!isEnabled) return;
  g_state.sessionsSinceLaunch = 1;
  g_state.activeDurationSinceLaunch = 0;
  g_state.backgroundDurationSinceLaunch = 0;
  if (g_state.crashedLastLaunch) {
    g_state.activeDurationSinceLastCrash = 0;
    g_state.backgroundDurationSinceLastCrash = 0;
    g_state.launchesSinceLastCrash = 1;
    g_state.sessionsSinceLastCrash = 1;
  } else {
    g_state.launchesSinceLastCrash++;
    g_state.sessionsSinceLastCrash++;
  }
  g_state.crashedThisLaunch = false;
  g_state.applicationIsInForeground = true;
  crashstate_save();
}

bool isEnabled() {
  return g_isEnabled;
}

void addContextualInfoToEvent(RurereCrash_MonitorContext* eventContext) {
  if (!g_isEnabled) return;
  auto& out = eventContext->AppState;
  out.activeDurationSinceLastCrash = g_state.activeDurationSinceLastCrash;
  out.backgroundDurationSinceLastCrash = g_state.backgroundDurationSinceLastCrash;
  out.launchesSinceLastCrash = g_state.launchesSinceLastCrash;
  out.sessionsSinceLastCrash = g_state.sessionsSinceLastCrash;
  out.activeDurationSinceLaunch = g_state.activeDurationSinceLaunch;
  out.backgroundDurationSinceLaunch = g_state.backgroundDurationSinceLaunch;
  out.sessionsSinceLaunch = g_state.sessionsSinceLaunch;
  out.crashedLastLaunch = g_state.crashedLastLaunch;
  out.crashedThisLaunch = g_state.crashedThisLaunch;
  out.appStateTransitionTime = g_state.appStateTransitionTime;
  out.applicationIsActive = g_state.applicationIsActive;
  out.applicationIsInForeground = g_state.applicationIsInForeground;
}

}  // namespace

void crashstate_initialize(const char* stateFilePath) {
  g_initTime = now();
  std::strncpy(g_stateFilePath, stateFilePath, sizeof g_stateFilePath - 1);
  g_stateFilePath[sizeof g_stateFilePath - 1] = '\0';
  g_state = RurereCrash_AppState{};
  // A missing file is the first launch: all counters start at zero.
  if (::access(g_stateFilePath, R_OK) == 0) loadState(g_stateFilePath);
}

bool crashstate_save() {
  int fd = -1;
  do {
    fd = ::open(g_stateFilePath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open file %s for writing: %s", g_stateFilePath,
                          rurerecrash_strerror(errno));
    return false;
  }
  char buffer[512];
  StateFileWriter writer{{buffer, static_cast<int>(sizeof buffer), 0, fd}, 0};
  RurereCrashJSONEncodeContext json;
  json_begin_encode(&json, true, addToFile, &writer);
  const int result = encodeState(&json);
  bool flushed = rurerecrashfu_flushBufferedWriter(&writer.buffered);
  {
    // Also after a failed encoding, so that no old tail stays behind.
    int cut;
    do {
      cut = ::ftruncate(fd, writer.length);
    } while (cut != 0 && errno == EINTR);
    flushed = flushed && cut == 0;
  }
  rurerecrashfu_closeBufferedWriter(&writer.buffered);
  if (result != RurereCrashJSON_OK || !flushed) {
    RURERECRASH_LOG_ERROR(
        "%s: %s", g_stateFilePath,
        json_error_string(result != RurereCrashJSON_OK ? result
                                                       : RurereCrashJSON_ERROR_CANNOT_ADD_DATA));
    return false;
  }
  return true;
}

void crashstate_notify_app_active(bool isActive) {
  if (!g_isEnabled) return;
  g_state.applicationIsActive = isActive;
  if (isActive) {
    g_state.appStateTransitionTime = now();
  } else {
    const double duration = timeSinceTransition();
    g_state.activeDurationSinceLaunch += duration;
    g_state.activeDurationSinceLastCrash += duration;
  }
}

void crashstate_notify_app_in_foreground(bool isInForeground) {
  if (!g_isEnabled) return;
  g_state.applicationIsInForeground = isInForeground;
  if (isInForeground) {
    const double duration = timeSinceTransition();
    g_state.backgroundDurationSinceLaunch += duration;
    g_state.backgroundDurationSinceLastCrash += duration;
    g_state.sessionsSinceLastCrash++;
    g_state.sessionsSinceLaunch++;
  } else {
    g_state.appStateTransitionTime = now();
    crashstate_save();
  }
}

void crashstate_notify_app_terminate() {
  if (!g_isEnabled) return;
  g_state.backgroundDurationSinceLastCrash += timeSinceTransition();
  crashstate_save();
}

void crashstate_notify_app_crash() {
  if (!g_isEnabled) return;
  // A second notice comes from a crash inside crash handling: the time up
  // to the crash is counted once, and the state is saved again in case the
  // first save was what failed.
  if (g_state.crashedThisLaunch) {
    crashstate_save();
    return;
  }
  const double duration = timeSinceTransition();
  if (g_state.applicationIsActive) {
    g_state.activeDurationSinceLaunch += duration;
    g_state.activeDurationSinceLastCrash += duration;
  } else if (!g_state.applicationIsInForeground) {
    g_state.backgroundDurationSinceLaunch += duration;
    g_state.backgroundDurationSinceLastCrash += duration;
  }
  g_state.crashedThisLaunch = true;
  crashstate_save();
}

const RurereCrash_AppState* crashstate_current() {
  return &g_state;
}

const RurereCrashMonitorAPI* rurerecrashcm_appstate_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, addContextualInfoToEvent};
  return &api;
}
