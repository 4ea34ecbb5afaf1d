#include "platform/system/process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/system/bundle.h"
#include "platform/system/file_io.h"
#include "platform/system/hardware.h"
#include "platform/system/text_util.h"

namespace platform::system {
namespace {

constexpr std::size_t kProcFileLimit = 64 * 1024;

}  // namespace

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

void installProcessDefaults() {
  ignoreSigpipe();
}

pid_t processId() {
  return ::getpid();
}

pid_t parentProcessId() {
  return ::getppid();
}

std::string processName() {
  // Set by the C library from argv[0] before main; never changed by thread names.
  const char* invoked = program_invocation_short_name;
  if (invoked != nullptr && invoked[0] != '\0') return invoked;
  return executablePath().filename().string();
}

std::chrono::system_clock::time_point processStartTime() {
  const auto stat = readWholeFile("/proc/self/stat", kProcFileLimit);
  if (!stat) return {};
  // The command name (field 2) is in parentheses and may itself hold spaces
  // and parentheses: the fields after it start behind the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 22 (starttime) is the 20th field after the command name.
  std::string_view field;
  for (int i = 0; i < 20; ++i) {
    rest = detail::trim(rest);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
      if (i != 19) return {};
    } else {
      rest.remove_prefix(end);
    }
  }
  const auto ticks = detail::parseUnsigned(field);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticksPerSecond <= 0) return {};
  const auto sinceBoot =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond)));
  return bootTime() + sinceBoot;
}

bool isDebuggerAttached() {
  const auto status = readWholeFile("/proc/self/status", kProcFileLimit);
  if (!status) return false;
  for (const auto line : detail::splitLines(*status)) {
    if (!line.starts_with("TracerPid:")) continue;
    const auto pid = detail::parseUnsigned(detail::trim(line.substr(10)));
    return pid && *pid != 0;
  }
  return false;
}

}  // namespace platform::system
