// Arbitrary bytes through the crash report fixer and the app-state reader,
// the two readers of files a crashed process left behind. Neither may
// crash; a fixed report must be JSON that the fixer accepts again unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/report_fixer.h"

namespace {

std::string stateFilePath() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr ? base : "/tmp") + "/rurere-fuzz-crash-state-" +
         std::to_string(::getpid()) + ".json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto fixed = rurerecrashcrf_fixupCrashReport(input)) {
    const auto again = rurerecrashcrf_fixupCrashReport(*fixed);
    if (!again || *again != *fixed) std::abort();
  }

  static const std::string path = stateFilePath();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    crashstate_initialize(path.c_str());
    ::unlink(path.c_str());
  }
  return 0;
}
