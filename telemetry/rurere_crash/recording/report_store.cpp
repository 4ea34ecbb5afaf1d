#include "telemetry/rurere_crash/recording/report_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

constexpr int kMaxReportBytes = 2000000;

std::mutex g_mutex;
// Written once by initialize (under the mutex) before the crash handler can
// run; plain buffers so the crash handler reads them without allocation.
char g_appName[RURERECRASH_MAX_PATH_LENGTH];
char g_reportsPath[RURERECRASH_MAX_PATH_LENGTH];
std::atomic<std::int64_t> g_nextUniqueID{0};
// The process the IDs were started for. A child of fork() inherits the
// parent's next ID: were it to go on from there, its reports and its
// siblings' would take the names the parent's next reports take.
std::atomic<pid_t> g_idsFor{0};
std::atomic<int> g_maxReportCount{5};

// One file-name component: no "/", no NUL, not "." or "..".
void copySafeName(const char* appName, char* out, std::size_t size) {
  std::size_t length = 0;
  for (const char* c = appName; *c != '\0' && length + 1 < size; ++c) {
    out[length++] = *c == '/' ? '_' : *c;
  }
  out[length] = '\0';
  if (length == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
    std::strncpy(out, "_", size);
  }
}

// IDs start at the wall clock in microseconds and grow by one per report:
// two processes started in the same second still begin apart, and a crash
// loop's launches each begin above the last one's reports.
void initializeIDs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t microseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  g_nextUniqueID.store(static_cast<std::int64_t>(microseconds & 0x7fffffffffffffffULL));
  g_idsFor.store(::getpid());
}

// The ID of "<app>-report-<16 hex digits>.json"; nothing for any other name
// (attachment directories, a recrash's ".old" copy, foreign files).
bool idFromName(const char* name, std::int64_t* id) {
  const std::size_t appLength = std::strlen(g_appName);
  if (std::strncmp(name, g_appName, appLength) != 0) return false;
  const char* rest = name + appLength;
  static constexpr char kInfix[] = "-report-";
  if (std::strncmp(rest, kInfix, sizeof kInfix - 1) != 0) return false;
  rest += sizeof kInfix - 1;
  constexpr std::size_t kDigits = 16;
  if (std::strlen(rest) != kDigits + 5 || std::strcmp(rest + kDigits, ".json") != 0) return false;
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(rest, rest + kDigits, value, 16);
  if (parsed.ec != std::errc() || parsed.ptr != rest + kDigits) return false;
  // The writer never goes past the positive range; a name beyond it is not
  // one of its reports.
  if (value > 0x7fffffffffffffffULL) return false;
  *id = static_cast<std::int64_t>(value);
  return true;
}

bool isDirectory(const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  const std::string path = std::string(g_reportsPath) + "/" + entry->d_name;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int countLocked() {
  DIR* dir = ::opendir(g_reportsPath);
  if (dir == nullptr) {
    RURERECRASH_LOG_ERROR("Could not open directory %s", g_reportsPath);
    return 0;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::int64_t id = 0;
    if (idFromName(entry->d_name, &id) && !isDirectory(entry)) count++;
  }
  ::closedir(dir);
  return count;
}

int idsLocked(std::int64_t* reportIDs, int capacity) {
  DIR* dir = ::opendir(g_reportsPath);
  if (dir == nullptr) {
    RURERECRASH_LOG_ERROR("Could not open directory %s", g_reportsPath);
    return 0;
  }
  int found = 0;
  while (found < capacity) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::int64_t id = 0;
    if (idFromName(entry->d_name, &id) && !isDirectory(entry)) reportIDs[found++] = id;
  }
  ::closedir(dir);
  std::sort(reportIDs, reportIDs + found);
  return found;
}

void pruneLocked() {
  const int maxCount = g_maxReportCount.load();
  const int count = countLocked();
  if (count <= maxCount) return;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
  const int found = idsLocked(ids.data(), count);
  for (int index = 0; index < found - maxCount; ++index) report_store_delete_report(ids[index]);
}

}  // namespace

void report_store_initialize(const char* appName, const char* reportsPath) {
  const std::lock_guard lock(g_mutex);
  copySafeName(appName, g_appName, sizeof g_appName);
  std::strncpy(g_reportsPath, reportsPath, sizeof g_reportsPath - 1);
  g_reportsPath[sizeof g_reportsPath - 1] = '\0';
  rurerecrashfu_makePath(g_reportsPath);
  pruneLocked();
  initializeIDs();
}

void report_store_report_path(std::int64_t reportID, char* pathBuffer) {
  rurerecrash_format(pathBuffer, RURERECRASH_MAX_PATH_LENGTH, "%s/%s-report-%016llx.json",
                     g_reportsPath, g_appName, static_cast<unsigned long long>(reportID));
}

void report_store_attachments_path(std::int64_t reportID, char* pathBuffer) {
  rurerecrash_format(pathBuffer, RURERECRASH_MAX_PATH_LENGTH, "%s/%s-report-%016llx-attachments",
                     g_reportsPath, g_appName, static_cast<unsigned long long>(reportID));
}

void report_store_attachments_path_for_report(const char* reportPath, char* pathBuffer) {
  std::int64_t reportID = 0;
  const std::size_t directoryLength = std::strlen(g_reportsPath);
  if (std::strncmp(reportPath, g_reportsPath, directoryLength) == 0 &&
      reportPath[directoryLength] == '/') {
    idFromName(reportPath + directoryLength + 1, &reportID);
  }
  report_store_attachments_path(reportID, pathBuffer);
}

std::int64_t report_store_next_report_path(char* crashReportPathBuffer) {
  // A child of fork() starts IDs of its own, from the time of its first
  // report (the clock and getpid are safe on the fatal path).
  pid_t owner = g_idsFor.load();
  if (owner != 0 && owner != ::getpid() && g_idsFor.compare_exchange_strong(owner, ::getpid())) {
    initializeIDs();
  }
  const std::int64_t reportID = g_nextUniqueID.fetch_add(1);
  report_store_report_path(reportID, crashReportPathBuffer);
  return reportID;
}

int report_store_report_count() {
  const std::lock_guard lock(g_mutex);
  return countLocked();
}

int report_store_report_ids(std::int64_t* reportIDs, int count) {
  const std::lock_guard lock(g_mutex);
  return idsLocked(reportIDs, count);
}

std::optional<std::string> report_store_read_report(std::int64_t reportID) {
  const std::lock_guard lock(g_mutex);
  char path[RURERECRASH_MAX_PATH_LENGTH];
  report_store_report_path(reportID, path);
  std::unique_ptr<char[]> data;
  int length = 0;
  if (!rurerecrashfu_readEntireFile(path, &data, &length, kMaxReportBytes)) return std::nullopt;
  return std::string(data.get(), static_cast<std::size_t>(length));
}

void report_store_delete_report(std::int64_t reportID) {
  char path[RURERECRASH_MAX_PATH_LENGTH];
  report_store_report_path(reportID, path);
  rurerecrashfu_removeFile(path, true);
}

void report_store_delete_all() {
  const std::lock_guard lock(g_mutex);
  rurerecrashfu_deleteContentsOfPath(g_reportsPath);
}

void report_store_set_max_report_count(int maxReportCount) {
  g_maxReportCount = maxReportCount;
}

std::int64_t report_store_report_id_from_filename(const char* filename) {
  std::int64_t id = 0;
  return idFromName(filename, &id) ? id : -1;
}
