#include "bench/common/process_usage.h"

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

long procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

}  // namespace pexamo::bench
