/*
 * Names, counts, reads and deletes crash report files in one directory. Each file name carries the
 * app name and the report's ID in hex, so the directory itself is the index and IDs are recovered
 * by parsing names. Initialization must come first: it sets the app name and path the other
 * functions build on, trims surplus files and seeds the ID counter. The mutex guards directory
 * scans and reads, while path building, ID allocation and single deletion take no lock.
 */
#include "telemetry/Sources/RurereCrash/Recording/report_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/Sources/RurereCrash/Recording/Tools/file_utils.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/format.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/logger.h"

namespace {

constexpr int kMaxReportBytes = 2000000;

std::mutex g_mutex;
// Written once by initialize (under the mutex) before the crash handler can
// run; plain buffers so the crash handler reads them without allocation.
char g_appName[RURERECRASH_MAX_PATH_LENGTH];
char g_reportsPath[RURERECRASH_MAX_PATH_LENGTH];
std::atomic<std::uint32_t> g_nextUniqueID{0};
std::atomic<int> g_maxReportCount{5};

// One file-name component: no "/", no NUL, not "." or "..".
void copySafeName(const char* appName, char* out, std::size_t size) {
  std::size_t length = 0;
  // The length test keeps one byte for the terminator, so long names are cut; "a/b" becomes "a_b".
  for (const char* c = appName; *c != '\0' && length + 1 < size; ++c) {
    out[length++] = *c == '/' ? '_' : *c;
  }
  out[length] = '\0';
  if (length == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
    std::strncpy(out, "_", size);
  }
}

void initializeIDs() {
  const time_t rawTime = ::time(nullptr);
  tm time{};
  ::gmtime_r(&rawTime, &time);
  std::uint32_t baseID = static_cast<std::uint32_t>(time.tm_sec) +
                         static_cast<std::uint32_t>(time.tm_min) * 61u +
                         static_cast<std::uint32_t>(time.tm_hour) * 61u * 60u +
                         static_cast<std::uint32_t>(time.tm_yday) * 61u * 60u * 24u +
                         static_cast<std::uint32_t>(time.tm_year) * 61u * 60u * 24u * 366u;
  baseID <<= 23;
  g_nextUniqueID.store(baseID);
}

// Reverses the naming of report_store_report_path: for app "demo",
// "demo-report-000000000000000a.json" gives 10. Parsing stops at the first character that isn't a
// hex digit, so the suffix isn't checked. A foreign name or an overflowing number gives 0, which
// the scans treat as no report.
std::int64_t idFromName(const char* name) {
  const std::size_t appLength = std::strlen(g_appName);
  if (std::strncmp(name, g_appName, appLength) != 0) return 0;
  const char* rest = name + appLength;
  static constexpr char kInfix[] = "-report-";
  if (std::strncmp(rest, kInfix, sizeof kInfix - 1) != 0) return 0;
  rest += sizeof kInfix - 1;
  std::uint64_t value = 0;
  const char* end = rest + std::strlen(rest);
  const auto parsed = std::from_chars(rest, end, value, 16);
  if (parsed.ec != std::errc() || parsed.ptr == rest) return 0;
  return static_cast<std::int64_t>(value);
}

int countLocked() {
  DIR* dir = ::opendir(g_reportsPath);
  if (dir == nullptr) {
    RURERECRASH_LOG_ERROR("Could not open directory %s", g_reportsPath);
    return 0;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // An attachments folder has the same prefix and hex ID as its report, so without this test it
    // would be counted as one.
    if (entry->d_type == DT_DIR) continue;
    // Some file systems don't fill in the type, so it is asked for separately.
    if (entry->d_type == DT_UNKNOWN) {
      std::string path = std::string(g_reportsPath) + "/" + entry->d_name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    }
    if (idFromName(entry->d_name) > 0) count++;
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
    const std::int64_t id = idFromName(entry->d_name);
    if (id > 0) reportIDs[found++] = id;
  }
  ::closedir(dir);
  // readdir promises no order, and pruning relies on the lowest IDs coming first.
  std::sort(reportIDs, reportIDs + found);
  return found;
}

void pruneLocked() {
  const int maxCount = g_maxReportCount.load();
  const int count = countLocked();
  if (count <= maxCount) return;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
  const int found = idsLocked(ids.data(), count);
  // With 7 IDs found and a limit of 5, indexes 0 and 1 are deleted. The call must not lock:
  // g_mutex is already held here and isn't recursive.
  for (int index = 0; index < found - maxCount; ++index) report_store_delete_report(ids[index]);
}

}  // namespace

void report_store_initialize(const char* appName, const char* reportsPath) {
  const std::lock_guard lock(g_mutex);
  copySafeName(appName, g_appName, sizeof g_appName);
  std::strncpy(g_reportsPath, reportsPath, sizeof g_reportsPath - 1);
  g_reportsPath[sizeof g_reportsPath - 1] = '\0';
  rurerecrashfu_makePath(g_reportsPath);
  // Needs the name and directory set above, since files are matched by prefix.
  pruneLocked();
  initializeIDs();
}

// pathBuffer must hold RURERECRASH_MAX_PATH_LENGTH bytes.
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
  // The slash test stops a sibling directory from matching: with "/r" as the store, "/r2/x" fails.
  // A mismatch leaves the ID at 0, and the buffer still gets the path for ID 0.
  if (std::strncmp(reportPath, g_reportsPath, directoryLength) == 0 &&
      reportPath[directoryLength] == '/') {
    reportID = idFromName(reportPath + directoryLength + 1);
  }
  report_store_attachments_path(reportID, pathBuffer);
}

// Reserves an ID and builds its path without creating a file. The atomic increment gives
// concurrent callers different IDs.
std::int64_t report_store_next_report_path(char* crashReportPathBuffer) {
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
  // Built with the length, so a NUL byte in the file doesn't cut the text.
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

// Takes effect at the next initialization, the only place that prunes, so set it before that call.
void report_store_set_max_report_count(int maxReportCount) {
  g_maxReportCount = maxReportCount;
}

std::int64_t report_store_report_id_from_filename(const char* filename) {
  return idFromName(filename);
}
