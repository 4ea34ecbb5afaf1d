/*
 * Measures this process's memory and CPU use by parsing text files below a proc directory given at
 * construction. Small parsers extract single figures, and the public methods read the files,
 * combine the figures and report failures through an optional error pointer. CPU use is worked out
 * per thread from the ticks spent and the thread's age, then summed.
 */
#include "telemetry/rurere/device/system_wrapper.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <locale>
#include <sstream>
#include <vector>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/internal_util.h"

namespace rurere {
namespace {

// A null pointer means that the caller does not want the details; the return value still shows the
// failure.
void setError(std::optional<platform::Error>* error, std::string_view text, int errorNumber) {
  if (error != nullptr) {
    *error = error_with_kern_return(RurereError::kernel, text, errorNumber);
  }
}

// Finds a "key: number kB" line and returns bytes, so "VmSwap:   2048 kB" gives 2097152. The match
// must start a line, otherwise a key that is the tail of a longer one would be accepted.
std::optional<std::uint64_t> keyedKilobytes(const std::string& status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string::npos || (at != 0 && status[at - 1] != '\n')) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(status.data() + i, status.data() + status.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value * 1024;
}

// utime + stime and the start time (both in clock ticks) of a stat line;
// the fields after the command, which may hold spaces and parentheses.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cpuTicks(const std::string& stat) {
  // The command may itself contain ")", so the last one in the line marks its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) values.push_back(value);
  // After the command: state is field 3, utime 14, stime 15, starttime 22.
  if (values.size() < 20) return std::nullopt;
  auto number = [](const std::string& text) {
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  };
  // The list starts at field 3, so field n sits at index n - 3: 14 and 15 are at 11 and 12, and 22
  // is at 19. That is why at least 20 values are required.
  return std::pair{number(values[11]) + number(values[12]), number(values[19])};
}

}  // namespace

RurereSystemWrapper::RurereSystemWrapper()
    : RurereSystemWrapper(
          static_cast<float>(
              RurereDependencyContainer::sharedInstance()->processInfoWrapper()->processorCount()),
          "/proc") {}

RurereSystemWrapper::RurereSystemWrapper(float processorCount, std::string procDirectory)
    : processorCount_(processorCount), procDirectory_(std::move(procDirectory)) {}

std::uint64_t RurereSystemWrapper::memoryFootprintBytes(
    std::optional<platform::Error>* error) const {
  const auto status =
      detail::readWholeFile(std::filesystem::path(procDirectory_) / "self" / "status");
  if (!status) {
    // ENOENT stands in when errno is 0, so the error does not carry a success code.
    setError(error, "task_info reported an error.", errno != 0 ? errno : ENOENT);
    return 0;
  }
  // Anonymous memory leaves out file-backed pages, which the kernel can drop and read again. A
  // missing swap line counts as 0.
  if (const auto anonymous = keyedKilobytes(*status, "RssAnon:")) {
    return *anonymous + keyedKilobytes(*status, "VmSwap:").value_or(0);
  }
  // Kernels without the split figures give the whole resident size.
  return keyedKilobytes(*status, "VmRSS:").value_or(0);
}

std::optional<float> RurereSystemWrapper::cpuUsageWithError(
    std::optional<platform::Error>* error) const {
  const std::filesystem::path proc(procDirectory_);
  const auto uptimeText = detail::readWholeFile(proc / "uptime");
  // With an error_code the iterator reports a missing task directory here instead of throwing.
  std::error_code listError;
  std::filesystem::directory_iterator tasks(proc / "self" / "task", listError);
  if (listError || !uptimeText) {
    setError(error, "task_threads reported an error.", listError ? listError.value() : ENOENT);
    return std::nullopt;
  }
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double uptimeSeconds = 0;
  {
    std::istringstream in(*uptimeText);
    // The uptime is written with a decimal point, and a global locale with a decimal comma would
    // end the number there.
    in.imbue(std::locale::classic());
    in >> uptimeSeconds;
  }
  const double uptimeTicks = uptimeSeconds * ticksPerSecond;
  // A count of zero or less is replaced by 1 to keep the division below valid.
  const float processors = processorCount_ > 0 ? processorCount_ : 1.0F;
  float usage = 0;
  for (const auto& task : tasks) {
    const auto stat = detail::readWholeFile(task.path() / "stat");
    if (!stat) continue;  // the thread ended meanwhile
    const auto ticks = cpuTicks(*stat);
    if (!ticks) continue;
    const double alive = uptimeTicks - static_cast<double>(ticks->second);
    // The uptime was read before the threads, so a thread started since can have an age of zero or
    // less, which would give a meaningless ratio.
    if (alive <= 0) continue;
    // A thread that used 250 ticks in 1000 ticks of life scores 250, and with 4 processors it adds
    // 62.5 to the sum. The cap at 1000 absorbs rounding between the separately read figures.
    double threadUsage = 1000.0 * static_cast<double>(ticks->first) / alive;
    if (threadUsage > 1000.0) threadUsage = 1000.0;
    usage += static_cast<float>(threadUsage) / processors;
  }
  return usage;
}

std::uint64_t RurereSystemWrapper::cpuEnergyUsageWithError(
    std::optional<platform::Error>* error) const {
  setError(error, "Error with task_info(…TASK_POWER_INFO_V2…).", ENOSYS);
  return 0;
}

}  // namespace rurere
