/*
 * Gathers running costs from getrusage and from /proc/self, each as a snapshot or a single figure.
 * Two ProcessUsage snapshots are subtracted to give a cost, and two ThreadTimes snapshots are
 * compared by thread id and then summed by name. Unreadable /proc entries yield empty or zero
 * results instead of errors.
 */
#include "bench/common/process_usage.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace pexamo::bench {

ProcessUsage ProcessUsage::now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    // Widened before multiplying; 2 s and 500 us give 2000500.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
  };
  return {std::chrono::steady_clock::now(), us(u.ru_utime) + us(u.ru_stime),
          u.ru_nvcsw + u.ru_nivcsw};
}

ProcessCost ProcessUsage::operator-(const ProcessUsage& before) const {
  return {std::chrono::duration<double>(wall - before.wall).count(),
          static_cast<double>(cpuUs - before.cpuUs) / 1e6,
          static_cast<double>(switches - before.switches)};
}

namespace {

// A file that cannot be opened gives an empty string, which ThreadTimes::now() relies on to notice
// a vanished thread.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

ThreadTimes ThreadTimes::now() {
  ThreadTimes times;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return times;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    const std::string stat = firstLine(dir + "/schedstat");
    if (stat.empty()) continue;  // the thread ended meanwhile
    // atoll stops at the first space, so just the leading schedstat field, the time on the
    // processor, is kept.
    times.threads[std::atoi(entry->d_name)] = {firstLine(dir + "/comm"), std::atoll(stat.c_str())};
  }
  closedir(tasks);
  return times;
}

// Walks the later snapshot, so a thread that ended before it contributes nothing.
std::map<std::string, double> ThreadTimes::since(const ThreadTimes& before) const {
  std::map<std::string, double> byName;
  for (const auto& [id, thread] : threads) {
    const auto earlier = before.threads.find(id);
    // The name must match as well as the id, since the kernel can reuse an id for a new thread.
    // With a match, 5000000 ns before and 8000000 ns now add 3000 us.
    const std::int64_t start =
        earlier != before.threads.end() && earlier->second.name == thread.name ? earlier->second.ns
                                                                               : 0;
    byName[thread.name] += static_cast<double>(thread.ns - start) / 1000.0;
  }
  return byName;
}

long procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 matches only at the line's start; atol then skips the padding and stops
    // at the unit.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

}  // namespace pexamo::bench
