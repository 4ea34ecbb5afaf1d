#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system/file_io.h"
#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

constexpr int kFormatVersion = 1;
constexpr int kMaxStateFileBytes = 50000;

RurereCrash_AppState g_state{};
char g_stateFilePath[1024];
double g_initTime = 0;
bool g_isEnabled = false;
// The process whose launch the state counts. A child of fork() inherits the
// state but is no launch of the app: its saves (its crash among them) would
// put its copy over what its parent saves.
std::atomic<pid_t> g_stateOwner{0};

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

// Every save writes a new file beside the state and renames it over the
// state, so that a kill or a power loss at any point leaves the old state or
// the new one, whole. The fatal path saves too: only system calls and
// caller-owned buffers here, no allocation, no stdio.
//
// The new file is ".<state name>.<saver's pid>.<save number>.tmp": hidden,
// owned by one process, and not the name of a save on this process that the
// fatal path interrupted.
constexpr char kTemporarySuffix[] = ".tmp";
constexpr auto kAbandonedAfter = std::chrono::minutes(10);
std::atomic<unsigned> g_saveNumber{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// The state's folder: the path up to its last "/", or "." for a bare name.
int folderOf(const char* path, char* buffer, std::size_t size) {
  const char* name = rurerecrashfu_lastPathEntry(path);
  if (name == path) return rurerecrash_format(buffer, size, ".");
  return rurerecrash_format(buffer, size, "%.*s", static_cast<int>(name - path - 1), path);
}

void temporaryPathFor(const char* path, char* buffer, std::size_t size) {
  const char* name = rurerecrashfu_lastPathEntry(path);
  rurerecrash_format(buffer, size, "%.*s.%s.%d.%u%s", static_cast<int>(name - path), path, name,
                     static_cast<int>(::getpid()), g_saveNumber.fetch_add(1), kTemporarySuffix);
}

int addToFile(const char* data, int length, void* userData) {
  auto* writer = static_cast<RurereCrashBufferedWriter*>(userData);
  return rurerecrashfu_writeBufferedWriter(writer, data, length)
             ? RurereCrashJSON_OK
             : RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
}

// Makes the rename durable; a failure only weakens that, the save stands.
void syncFolderOf(const char* path) {
  char folder[sizeof g_stateFilePath];
  folderOf(path, folder, sizeof folder);
  int fd;
  do {
    fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  platform::system::fsyncRetrying(fd);
  ::close(fd);
}

// Temporary files of saves cut short by a kill: their rename never came,
// so the state holds the save before them, and they are only removed. A
// file is left alone while its saver may still be at work: another live
// process, unless the file is older than any save takes (its pid was
// reused). This process has no save under way while it initialises.
void removeAbandonedTemporaryFiles(const char* path) {
  char folder[sizeof g_stateFilePath];
  folderOf(path, folder, sizeof folder);
  const std::string prefix = std::string(".") + rurerecrashfu_lastPathEntry(path) + ".";
  DIR* directory = ::opendir(folder);
  if (directory == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    pid_t saver = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), saver);
    if (parsed.ec != std::errc() || parsed.ptr == rest.data() + rest.size() || *parsed.ptr != '.' ||
        saver <= 0) {
      continue;
    }
    struct stat attributes {};
    if (::fstatat(::dirfd(directory), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(attributes.st_mode)) {
      continue;
    }
    const auto modified = std::chrono::system_clock::from_time_t(attributes.st_mtim.tv_sec);
    const bool saverIsGone = saver == ::getpid() || (::kill(saver, 0) != 0 && errno == ESRCH) ||
                             now - modified > kAbandonedAfter;
    if (saverIsGone) ::unlinkat(::dirfd(directory), entry->d_name, 0);
  }
  ::closedir(directory);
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
  g_stateOwner.store(::getpid());
  std::strncpy(g_stateFilePath, stateFilePath, sizeof g_stateFilePath - 1);
  g_stateFilePath[sizeof g_stateFilePath - 1] = '\0';
  g_state = RurereCrash_AppState{};
  removeAbandonedTemporaryFiles(g_stateFilePath);
  // A missing file is the first launch: all counters start at zero.
  if (::access(g_stateFilePath, R_OK) == 0) loadState(g_stateFilePath);
}

bool crashstate_save() {
  if (g_stateOwner.load() != ::getpid()) return false;
  char temporary[sizeof g_stateFilePath + 48];
  temporaryPathFor(g_stateFilePath, temporary, sizeof temporary);
  int fd;
  do {
    fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open file %s for writing: %s", temporary,
                          rurerecrash_strerror(errno));
    return false;
  }
  char buffer[512];
  RurereCrashBufferedWriter writer{buffer, static_cast<int>(sizeof buffer), 0, fd};
  RurereCrashJSONEncodeContext json;
  json_begin_encode(&json, true, addToFile, &writer);
  int result = encodeState(&json);
  if (result == RurereCrashJSON_OK && !rurerecrashfu_flushBufferedWriter(&writer)) {
    result = RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
  }
  if (result != RurereCrashJSON_OK) {
    ::close(fd);
    ::unlink(temporary);
    RURERECRASH_LOG_ERROR("%s: %s", g_stateFilePath, json_error_string(result));
    return false;
  }
  // The data reaches the disk before the name does: the rename never
  // points the state at a file still held only in memory.
  const bool synced = platform::system::fsyncRetrying(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed || ::rename(temporary, g_stateFilePath) != 0) {
    const int error = errno;
    ::unlink(temporary);
    RURERECRASH_LOG_ERROR("%s: %s", g_stateFilePath, rurerecrash_strerror(error));
    return false;
  }
  syncFolderOf(g_stateFilePath);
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
